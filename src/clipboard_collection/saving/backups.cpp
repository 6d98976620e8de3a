#include "clipboard_collection/saving/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "clipboard_collection/saving/collection_files.h"
#include "core/clock.h"
#include "records/path_references/store.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

StorageError over_size() { return StorageError::invalid_data(kOverSizeMarker); }

std::error_code saved_errno_code(int e) { return std::error_code(e, std::system_category()); }

// Copies at most max_bytes + 1 bytes of `source` into the temporary file and flushes it; the
// number of bytes copied.
Result<std::uint64_t, StorageError> copy_into(const fs::path& source, CollectionTempFile& temp, std::uint64_t max_bytes,
                                              const fs::path& backup) {
  // Never waits in open: a FIFO or device put at the path after it was checked is refused by the
  // handle's metadata, unread.
  auto opened = open_without_waiting(source);
  if (!opened && opened.error().opening)
    return err(io_error_with_path("打开待备份文件", source, saved_errno_code(opened.error().code)));
  if (!opened || !S_ISREG(opened->st.st_mode)) return err(StorageError::invalid_data("待备份的引用不是普通文件"));
  const int in = opened->fd.get();
  std::uint64_t copied = 0;
  const std::uint64_t budget = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  char buffer[8192];
  std::optional<StorageError> failure;
  while (copied < budget) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, budget - copied));
    const ssize_t n = ::read(in, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = io_error_with_path("复制引用备份", backup, saved_errno_code(errno));
      break;
    }
    if (n == 0) break;
    const char* p = buffer;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && !failure) {
      const ssize_t w = ::write(temp.fd(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = io_error_with_path("复制引用备份", backup, saved_errno_code(errno));
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    if (failure) break;
    copied += static_cast<std::uint64_t>(n);
  }
  if (failure) return err(std::move(*failure));
  if (copied > max_bytes) return err(over_size());
  if (const int e = assets_fs::fsync_fd(temp.fd())) return err(io_error_with_path("保存引用备份", backup, saved_errno_code(e)));
  return copied;
}

struct StoredBackup {
  NewAsset occurrence;
  std::optional<std::int64_t> source_modified_at_ms;
};

// Steps of one entry that may leave a temporary file behind: the caller removes it on failure.
Result<fs::path, StorageError> copy_one(const ReferenceBackupPlanEntry& entry, std::uint64_t max_bytes,
                                        const fs::path& folder, const fs::path& backup) {
  TOVA_TRY(auto before, read_asset_file_checked(entry.source));
  if (static_cast<std::uint64_t>(before.byte_size) > max_bytes) return err(over_size());
  auto temp = create_collection_temp_file(folder);
  if (!temp) return err(io_error_with_path("创建引用备份临时文件", folder, temp.error()));
  auto body = [&]() -> Result<Unit, StorageError> {
    TOVA_CHECK(copy_into(entry.source, *temp, max_bytes, backup));
    TOVA_TRY(auto copy, read_asset_file_checked(temp->path()));
    TOVA_TRY(auto after, read_asset_file_checked(entry.source));
    if (copy.byte_size != before.byte_size || after.byte_size != before.byte_size || copy.sha256 != before.sha256 ||
        after.sha256 != before.sha256)
      return err(StorageError::integrity("文件在备份期间发生变化，请重新复制后再保存"));
    if (auto e = persist_collection_temp_file(*temp, backup)) return err(io_error_with_path("发布引用备份", backup, e));
    return Unit{};
  };
  auto done = body();
  temp->close();
  if (!done) {
    discard_temp_file(temp->path());
    return err(std::move(done).error());
  }
  return backup;
}

}  // namespace

std::string reference_backup_file_name(std::string_view filename) {
  std::string clean;
  for (char c : filename) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        break;
      default:
        clean += c;
    }
  }
  return collection_record_id("backup") + "_" + clean;
}

Result<Unit, StorageError> store_reference_backups(const std::vector<ReferenceBackupPlanEntry>& plan,
                                                   std::uint64_t max_bytes, const fs::path& folder,
                                                   std::vector<fs::path>& published, Storage& storage,
                                                   CollectedRecords& records) {
  std::vector<StoredBackup> stored;
  for (const auto& entry : plan) {
    const fs::path backup = folder / reference_backup_file_name(entry.row.filename);
    TOVA_TRY(auto path, copy_one(entry, max_bytes, folder, backup));
    published.push_back(path);
    TOVA_TRY(auto described, read_managed_asset(storage, path, "path_reference_backup"));
    if (described.asset.files.empty() || !described.asset.files.front().managed_path)
      return err(StorageError::integrity("引用备份路径逃逸当前数据目录"));
    records.paths[entry.index] = assets_fs::lossy_text(path);
    StoredBackup s{std::move(described.asset), std::nullopt};
    if (auto meta = assets_fs::stat_path(entry.source)) s.source_modified_at_ms = assets_fs::mtime_ms(*meta);
    stored.push_back(std::move(s));
  }
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const auto& entry = plan[i];
      TOVA_TRY(auto registered, register_asset_occurrences(conn, stored[i].occurrence));
      if (registered.asset_file_pks.size() != 1)
        return err(StorageError::invalid_data(
            fmt::format("期望资源恰好注册一个文件，实际为 {} 个", registered.asset_file_pks.size())));
      const auto& size = stored[i].occurrence.files.front().byte_size;
      TOVA_TRY(auto changed,
               conn.execute("UPDATE path_references SET backup_asset_file_pk = ?2, backup_path = NULL,\n"
                            "byte_size = ?6,\n"
                            "unknown_json = json_set(unknown_json, '$.sourceModifiedAtMs', ?7)\n"
                            "WHERE id = ?1 AND original_path = ?3\n"
                            "AND backup_asset_file_pk IS ?4 AND backup_path IS ?5",
                            {SqlValue(entry.row.id), SqlValue(registered.asset_file_pks.front()),
                             SqlValue(entry.row.original_path),
                             entry.row.backup_asset_file_pk ? SqlValue(*entry.row.backup_asset_file_pk)
                                                            : SqlValue(nullptr),
                             entry.row.backup_path ? SqlValue(*entry.row.backup_path) : SqlValue(nullptr),
                             size ? SqlValue(static_cast<std::int64_t>(*size)) : SqlValue(nullptr),
                             stored[i].source_modified_at_ms ? SqlValue(*stored[i].source_modified_at_ms)
                                                             : SqlValue(nullptr)}));
      if (changed != 1) return err(StorageError::integrity("文件引用在备份期间被删除或修改"));
    }
    return Unit{};
  });
}

Result<CollectedRecords, StorageError> backup_referenced_file(Storage& storage, const CollectedRecords& records,
                                                              std::uint64_t max_bytes) {
  if (records.kind != CollectedRecordKind::PathReference)
    return err(StorageError::invalid_data("待备份的文件引用已不存在"));
  TOVA_TRY(bool intact, resolve_record_files(storage, records));
  if (!intact) return err(StorageError::invalid_data("待备份的文件引用已不存在"));

  CollectedRecords out = records;
  std::vector<ReferenceBackupPlanEntry> plan;
  for (std::size_t i = 0; i < out.ids.size(); ++i) {
    TOVA_TRY(auto row, load_path_reference(storage, out.ids[i]));
    if (!row) return err(StorageError::not_found("文件引用", out.ids[i]));
    TOVA_TRY(auto existing, resolve_path_reference_backup(storage, *row));
    if (existing && assets_fs::stat_path(*existing)) {
      out.paths[i] = assets_fs::lossy_text(*existing);
      continue;
    }
    const fs::path source(row->original_path);
    auto meta = assets_fs::stat_path(source);
    if (!meta) return err(io_error_with_path("读取待备份文件信息", source, meta.error()));
    if (!S_ISREG(meta->st_mode)) return err(StorageError::invalid_data("待备份的引用不是普通文件"));
    if (static_cast<std::uint64_t>(meta->st_size) > max_bytes) return err(over_size());
    plan.push_back(ReferenceBackupPlanEntry{std::move(*row), i, source});
  }
  if (plan.empty()) return out;

  TOVA_TRY(auto data_dir, require_data_dir(storage));
  const std::int64_t now = clock().now_ms();
  const fs::path folder = data_dir / "assets" / "path" / assets_fs::format_local_time(now, "%Y") /
                          assets_fs::format_local_time(now, "%m");
  TOVA_CHECK(ensure_collection_asset_dir(data_dir, folder));
  std::vector<fs::path> published;
  if (auto stored = store_reference_backups(plan, max_bytes, folder, published, storage, out); !stored) {
    StorageError error = std::move(stored).error();
    for (const auto& path : published) error = cleanup_new_files_on_error(path, std::move(error));
    return err(std::move(error));
  }
  return out;
}

}  // namespace tova
