#include "cleanup/delete_with_files.h"

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cleanup/clipboard_execute.h"
#include "cleanup/clipboard_replies.h"
#include "cleanup/write_frame.h"
#include "core/clock.h"
#include "core/text_util.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/record_removal.h"

namespace tova {

const json::Enum<HistoryKind>& describe(json::Tag<HistoryKind>) {
  static const auto& e = json::describe_enum<HistoryKind>(
      {{"ocr", HistoryKind::Ocr}, {"paste", HistoryKind::Paste}, {"path", HistoryKind::Path}});
  return e;
}

namespace {

using db::SqlValue;

struct KindTable {
  std::string_view table;
  std::string_view file_column;
  std::string_view extra_condition;
};

KindTable kind_table(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::Ocr:
      return {"ocr_records", "image_asset_file_pk", " AND deleted_at_ms IS NULL"};
    case HistoryKind::Paste:
      return {"paste_items", "asset_file_pk", ""};
    case HistoryKind::Path:
      return {"path_references", "backup_asset_file_pk", ""};
  }
  return {"ocr_records", "image_asset_file_pk", " AND deleted_at_ms IS NULL"};
}

bool setting_on(const AppSettings& settings, HistoryKind kind) {
  switch (kind) {
    case HistoryKind::Ocr:
      return settings.delete_ocr_files_immediately;
    case HistoryKind::Paste:
      return settings.delete_paste_files_immediately;
    case HistoryKind::Path:
      return settings.delete_path_files_immediately;
  }
  return false;
}

struct DeleteOutcome {
  std::vector<std::string> removed_ids;
  std::uint64_t kept_files = 0;
  std::vector<std::int64_t> queued;
};

StorageResult<DeleteOutcome> delete_in_transaction(const db::Connection& conn, const Storage& storage,
                                                   HistoryKind kind, const std::set<std::string>& ids,
                                                   std::int64_t now) {
  const RecordKind record_kind = kind == HistoryKind::Ocr     ? RecordKind::Ocr
                                 : kind == HistoryKind::Paste ? RecordKind::Paste
                                                              : RecordKind::PathRef;
  const KindTable t = kind_table(kind);
  const std::string select =
      fmt::format("SELECT {} FROM {} WHERE id = ?1{}", t.file_column, t.table, t.extra_condition);
  const std::string remove = fmt::format("DELETE FROM {} WHERE id = ?1{}", t.table, t.extra_condition);
  DeleteOutcome out;
  std::set<std::int64_t> release;
  std::set<std::int64_t> annotated;
  for (const auto& id : ids) {
    // The row's file column, itself optional: outer nullopt means no row.
    TOVA_TRY(auto row, conn.query_optional<std::optional<std::int64_t>>(
                           select, {SqlValue(id)}, [](const db::Statement& s) { return s.get_opt_i64(0); }));
    if (!row) continue;
    TOVA_CHECK(before_record_removed(conn, storage, record_kind, id));
    TOVA_TRY(std::int64_t changed, conn.execute(remove, {SqlValue(id)}));
    (void)changed;
    out.removed_ids.push_back(id);
    if (*row) {
      release.insert(**row);
      if (kind == HistoryKind::Ocr) annotated.insert(**row);
    }
  }
  for (const std::int64_t source : annotated) {
    TOVA_TRY(auto rendered, conn.query_optional<std::int64_t>(
                                "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
                                {SqlValue(source)}, [](const db::Statement& s) { return s.get_i64(0); }));
    TOVA_TRY(const bool removed, delete_annotations_for_asset(conn, source, now));
    if (removed && rendered) release.insert(*rendered);
  }
  for (const std::int64_t file : release) {
    TOVA_TRY(auto managed, conn.query_optional<std::optional<std::string>>(
                               "SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", {SqlValue(file)},
                               [](const db::Statement& s) { return s.get_opt_text(0); }));
    if (!managed) return err(StorageError(SqliteError::no_rows()));
    if (!*managed) {
      ++out.kept_files;
      continue;
    }
    TOVA_TRY(const std::int64_t references, count_asset_file_references(conn, file));
    if (references != 0) {
      ++out.kept_files;
      continue;
    }
    TOVA_TRY(const bool queued, enqueue_asset_file_gc(conn, file, now, now));
    if (queued)
      out.queued.push_back(file);
    else
      ++out.kept_files;
  }
  return out;
}

}  // namespace

Result<json::Value, std::string> delete_records_and_release_files(const StorageState& state, HistoryKind kind,
                                                                  const std::vector<std::string>& ids) {
  auto settings = current_settings();
  if (!settings) return err(std::move(settings).error());
  if (!setting_on(*settings, kind)) return err(std::string("该分类尚未开启立即删除文件"));

  return with_cleanup_write_guard(
      state, [&](const StorageWriteGuard& exclusive, Storage& storage) -> Result<json::Value, std::string> {
        bool valid = ids.size() <= kDeleteWithFilesIdLimit;
        for (std::size_t i = 0; valid && i < ids.size(); ++i) valid = !trim_white_space(ids[i]).empty();
        if (!valid)
          return err(StorageError::invalid_data("删除请求需包含有效 ID，单次最多 10000 条").display());
        const std::int64_t now = clock().now_ms();
        // Distinct ids, ascending by bytes; used untrimmed.
        const std::set<std::string> distinct(ids.begin(), ids.end());
        auto deleted = run_write_transaction(
            storage, [&](db::Connection& conn) { return delete_in_transaction(conn, storage, kind, distinct, now); });
        if (!deleted) return err(deleted.error().display());
        CleanupFileTally tally;
        tally.kept_files = deleted->kept_files;
        collect_clipboard_cleanup_files(exclusive, deleted->queued, tally);
        DeleteRecordsWithFilesAnswer answer;
        answer.removed_ids = std::move(deleted->removed_ids);
        answer.deleted_files = tally.deleted_files;
        answer.kept_files = tally.kept_files;
        answer.file_errors = std::move(tally.file_errors);
        return json::encode(answer);
      });
}

}  // namespace tova
