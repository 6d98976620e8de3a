// The cleanup scan: the managed files that nothing uses any more, verified on disk, each listed
// once with a token binding it to the facts the user saw, plus the candidates that failed with
// their reasons. Every list, preview and delete call scans afresh; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/inventory.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

class StorageState;
class Storage;

inline constexpr std::size_t kCleanupSkippedLimit = 50;

struct CleanupFileItem {
  std::int64_t id = 0;
  std::string token;
  std::string name;
  std::string path;                // `location` as text, invalid UTF-8 replaced
  std::filesystem::path location;  // where the scan found the file: managed or quarantine place
  std::string kind;                // "image", "text" or "file"
  std::uint64_t size = 0;
  std::int64_t modified_at_ms = 0;
  bool retained = false;
  bool retry = false;
  std::string sha256;  // never sent to the UI
};

struct SkippedCleanupEntry {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::string reason;  // "missing", "changed", "unreadable", "identity_missing", "unsafe"
  std::optional<std::string> token;
  std::optional<std::string> clear_blocked_reason;  // "linked"
};

struct CleanupScan {
  std::vector<CleanupFileItem> items;
  std::uint64_t unavailable = 0;
  std::vector<SkippedCleanupEntry> skipped;
};

// The caller holds the storage state guard (shared for listing and preview, exclusive for deletion)
// and passes the Storage it guards. Fails as a whole only before any entry is examined: no storage
// root ("CLEANUP_STORAGE_UNAVAILABLE"), a root without canonical form, or the inventory read.
Result<CleanupScan, StorageError> scan_cleanup_files(Storage& storage);
// The token the UI sent must be the item's, and the file at the item's place must still be a
// regular file inside the data directory whose SHA-256 is the stored one ("CLEANUP_FILE_CHANGED").
Result<Unit, StorageError> verify_cleanup_selection(Storage& storage, const CleanupFileItem& item,
                                                    std::string_view token);
// "image", "text" or "file" by the extension of the path's last component (ASCII case ignored).
std::string_view cleanup_file_kind(const std::filesystem::path& path);
// SHA-256 over [comparable canonical root, id, managed path, byte size, sha256] as compact JSON, so
// it survives the collector moving the file to quarantine but not a change of any stored fact.
Result<std::string, StorageError> cleanup_file_token(const std::filesystem::path& canonical_root,
                                                     const CleanupEntry& entry);

}  // namespace tova
