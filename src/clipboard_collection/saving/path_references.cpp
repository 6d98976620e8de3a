#include "clipboard_collection/saving/path_references.h"

#include <sys/stat.h>

#include <set>

#include "clipboard_collection/saving/collection_files.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "storage/assets_fs.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

Result<std::pair<CollectedRecords, std::uint64_t>, StorageError> save_collected_files(
    Storage& storage, const std::vector<std::string>& paths, PathReferenceSaveMode mode,
    const std::optional<ObservedApplication>& application) {
  using Out = std::pair<CollectedRecords, std::uint64_t>;
  if (paths.empty()) return err(StorageError::invalid_data("剪贴板文件清单为空"));
  TOVA_TRY(auto retention, load_retention_settings());
  const std::int64_t created_at = clock().now_ms();

  struct Pending {
    PathReferenceEntry row;
    std::optional<std::int64_t> modified_at_ms;
  };
  CollectedRecords records{CollectedRecordKind::PathReference, {}, {}};
  std::vector<Pending> pending;
  std::set<fs::path> seen;
  for (const auto& given : paths) {
    auto canon = assets_fs::canonical(given);
    if (!canon) return err(io_error_with_path("解析自动收集文件路径", given, canon.error()));
    if (!seen.insert(*canon).second) continue;
    auto meta = assets_fs::stat_path(*canon);
    if (!meta) return err(io_error_with_path("读取自动收集文件信息", *canon, meta.error()));
    // The reference keeps the path's own bytes (a name need not be UTF-8); only messages and JSON
    // show it lossily.
    const std::string canon_text = canon->native();
    if (!S_ISREG(meta->st_mode))
      return err(StorageError::invalid_data("剪贴板引用不是普通文件：" + assets_fs::lossy_text(*canon)));
    TOVA_TRY(auto existing, find_existing_path_reference(storage, *canon));
    if (existing) {
      records.ids.push_back(std::move(existing->ids.front()));
      records.paths.push_back(canon_text);
      continue;
    }
    if (!canon->has_filename()) return err(StorageError::invalid_data("剪贴板文件缺少文件名"));
    Pending p;
    p.row.id = collection_record_id("file");
    p.row.original_path = canon_text;
    p.row.filename = canon->filename().native();
    p.row.byte_size = static_cast<std::uint64_t>(meta->st_size);
    p.row.created_at_ms = created_at;
    p.modified_at_ms = assets_fs::mtime_ms(*meta);
    records.ids.push_back(p.row.id);
    records.paths.push_back(canon_text);
    pending.push_back(std::move(p));
  }

  TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    for (const auto& p : pending) {
      json::Object flags = mode == PathReferenceSaveMode::Collected ? collection_flags() : json::Object{};
      flags.set("sourceModifiedAtMs", p.modified_at_ms ? json::Value(*p.modified_at_ms) : json::Value(nullptr));
      TOVA_CHECK(insert_path_reference_row(conn, p.row, std::nullopt, p.modified_at_ms, flags));
      TOVA_CHECK(attach_source_application(conn, RecordKind::PathRef, p.row.id, application));
    }
    if (mode == PathReferenceSaveMode::Import) TOVA_CHECK(touch_path_reference_import_time(conn, records.ids));
    if (!pending.empty()) TOVA_CHECK(archive_records_past_retention(conn, retention, {}));
    return Unit{};
  }));
  return Out{std::move(records), pending.size()};
}

}  // namespace tova
