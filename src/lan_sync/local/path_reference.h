// A path reference as LAN sync and device transfer read it for sending, and the file that stands
// for it: its own file while the file system knows it, else its backup copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/local/record_organization.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

struct SyncPathReference {
  std::int64_t key = 0;  // path_ref_pk
  std::string id;
  std::string original_path;
  // The backup copy's managed path, else its external path, else the row's backup_path.
  std::optional<std::string> backup_location;
  std::string filename;
  std::int64_t created_at_ms = 0;
  bool favorite = false;  // $.favoriteAtMs is an integer above 0
  // Received from a paired device: its stored paths are trusted only inside the data folder.
  bool lan_received = false;
  std::optional<RecordOrganizationPart> organization;
  bool operator==(const SyncPathReference&) const = default;
};

// One read by id on the caller's connection; nothing when no row has that id.
Result<std::optional<SyncPathReference>, StorageError> load_sync_path_reference(const db::Connection& conn,
                                                                                 std::string_view id);

// The original path when its status (following symbolic links, any kind of entry) can be read;
// else the backup location, unchanged when it begins with "/", else joined onto the data
// directory (not tested for existence); without a backup the invalid-data error
// "SYNC_FILE_UNAVAILABLE". A received reference's original path counts only while it resolves
// inside the data directory, and only a managed (relative, safe) backup counts for it. A store without a disk directory gives "局域网同步需要磁盘数据目录",
// a directory that cannot be made canonical the I/O error "解析同步数据目录".
Result<std::filesystem::path, StorageError> resolve_path_ref_sync_file(const Storage& storage,
                                                                       const SyncPathReference& reference);

// The canonical folder of the database file.
Result<std::filesystem::path, StorageError> sync_data_directory(const Storage& storage);

// The text a LAN caller passes on for a storage error: a LAN code carried as invalid data
// ("SYNC_" and upper-case letters or "_") shows as the bare code, any other error as its display
// text.
std::string lan_storage_error_text(const StorageError& error);

}  // namespace tova::lan_sync
