#include "lan_sync/local/path_reference.h"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "lan_sync/codes.h"
#include "storage/assets.h"
#include "storage/received_paths.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

const std::string& load_sync_path_reference_sql() {
  static const std::string sql =
      "SELECT p.path_ref_pk, p.id, p.original_path, COALESCE(f.managed_path, f.external_path, p.backup_path), "
      "p.filename, p.created_at_ms,\n"
      "         COALESCE(json_type(p.unknown_json, '$.favoriteAtMs') = 'integer' AND "
      "json_extract(p.unknown_json, '$.favoriteAtMs') > 0, 0), " +
      lan_received_path_reference_sql("p.") +
      "\n         FROM path_references p LEFT JOIN asset_files f ON f.asset_file_pk = p.backup_asset_file_pk "
      "WHERE p.id = ?1";
  return sql;
}

Result<SyncPathReference, StorageError> map_sync_path_reference_row(const db::Statement& row) {
  SyncPathReference ref;
  TOVA_TRY(ref.key, row.get_i64(0));
  TOVA_TRY(ref.id, row.get_text(1));
  TOVA_TRY(ref.original_path, row.get_text(2));
  TOVA_TRY(ref.backup_location, row.get_opt_text(3));
  TOVA_TRY(ref.filename, row.get_text(4));
  TOVA_TRY(ref.created_at_ms, row.get_i64(5));
  TOVA_TRY(const std::int64_t favorite, row.get_i64(6));
  ref.favorite = favorite != 0;
  TOVA_TRY(const std::int64_t received, row.get_i64(7));
  ref.lan_received = received != 0;
  return ref;
}

// Any kind of entry counts; a broken symbolic link does not.
bool path_reference_original_exists(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A received reference names its file inside the data directory, else its managed copy; nothing
// else it names is trusted.
Result<std::filesystem::path, StorageError> resolve_received_reference_file(const Storage& storage,
                                                                           const SyncPathReference& reference);

bool is_lan_error_code(std::string_view text) {
  if (text.size() <= 4 || !text.starts_with("SYNC_")) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace

Result<std::optional<SyncPathReference>, StorageError> load_sync_path_reference(const db::Connection& conn,
                                                                                 std::string_view id) {
  TOVA_TRY(auto found, conn.query_optional<SyncPathReference>(load_sync_path_reference_sql(),
                                                               {db::SqlValue(std::string(id))},
                                                               map_sync_path_reference_row));
  if (!found) return std::optional<SyncPathReference>{};
  TOVA_TRY(found->organization, read_record_organization(conn, OrganizedRecordKind::PathReference, found->id));
  return found;
}

Result<std::filesystem::path, StorageError> sync_data_directory(const Storage& storage) {
  const auto& database = storage.database_path();
  if (!database || !database->has_filename() || !database->has_parent_path())
    return err(StorageError::invalid_data("局域网同步需要磁盘数据目录"));
  const std::filesystem::path folder = database->parent_path();
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return err(io_error_with_path("解析同步数据目录", folder, ec));
  return canonical;
}

Result<std::filesystem::path, StorageError> resolve_path_ref_sync_file(const Storage& storage,
                                                                       const SyncPathReference& reference) {
  if (reference.lan_received) return resolve_received_reference_file(storage, reference);
  if (path_reference_original_exists(reference.original_path)) return std::filesystem::path(reference.original_path);
  if (!reference.backup_location) return err(coded_storage_error(kSyncFileUnavailable));
  const std::string& backup = *reference.backup_location;
  if (backup.starts_with('/')) return std::filesystem::path(backup);
  TOVA_TRY(auto folder, sync_data_directory(storage));
  return folder / backup;
}

namespace {

Result<std::filesystem::path, StorageError> resolve_received_reference_file(const Storage& storage,
                                                                           const SyncPathReference& reference) {
  TOVA_TRY(auto folder, sync_data_directory(storage));
  if (auto inside = received_original_within(folder, reference.original_path)) return std::move(*inside);
  if (reference.backup_location && !reference.backup_location->starts_with('/')) {
    if (auto managed = check_safe_managed_path(folder, *reference.backup_location)) return std::move(managed).value();
  }
  return err(coded_storage_error(kSyncFileUnavailable));
}

}  // namespace

std::string lan_storage_error_text(const StorageError& error) {
  if (const auto* invalid = error.as<StorageError::InvalidData>(); invalid && is_lan_error_code(invalid->message))
    return invalid->message;
  return error.display();
}

}  // namespace tova::lan_sync
