// The cleanup inventory: every asset file with the facts cleanup decisions need, sorted into the
// files nothing may touch, the files that were released or set aside, and the files of annotation
// documents; and the on-disk check that a managed entry's file is really gone, which yields the
// entry token the UI hands back when it acts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/fs_util.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {

// An asset younger than this, or an image whose record was trashed more recently, stays in use.
inline constexpr std::int64_t kCleanupGraceMs = 5000;

struct GcQueueFacts {
  std::int64_t gc_pk = 0;
  std::string managed_path;
  std::string expected_sha256;
  std::uint64_t expected_byte_size = 0;
  std::int64_t eligible_at_ms = 0;
  std::string state;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::int64_t attempts = 0;
};

// One row of asset_files with its asset's creation time and its collector queue row.
struct CleanupEntry {
  std::int64_t asset_file_pk = 0;
  std::int64_t asset_pk = 0;
  std::string role;
  std::optional<std::string> managed_path;   // relative to the storage root
  std::optional<std::string> external_path;  // absolute
  std::optional<std::uint64_t> byte_size;    // a stored negative value reads as absent
  std::optional<std::string> sha256;
  std::int64_t created_at_ms = 0;   // of the asset
  std::int64_t modified_at_ms = 0;  // the file's, else the asset's creation time
  bool retained = false;
  std::optional<std::int64_t> retained_at_ms;
  std::optional<std::string> retained_reason;
  bool is_present = false;
  std::optional<std::string> quarantine_path;  // of the queue row
  bool retry = false;                          // the queue row is in state 'retry'
  std::optional<GcQueueFacts> queue;
};

struct CleanupInventory {
  std::vector<CleanupEntry> entries;  // asset_file_pk descending
  std::unordered_set<std::int64_t> in_use;
  std::unordered_set<std::int64_t> releasable;
  std::unordered_set<std::int64_t> annotation_files;
};

// Reads the inventory on the caller's connection (a read connection inside its transaction, or the
// writer inside a write transaction). `root` is the storage root as obtained; `now_ms` the caller's
// current time.
Result<CleanupInventory, StorageError> load_cleanup_inventory(const db::Connection& conn,
                                                              const std::filesystem::path& root, std::int64_t now_ms);

// The text under which two spellings of one file's path compare equal: the canonical path, else the
// canonical parent joined with the last name, else the path as given; invalid UTF-8 replaced.
std::string comparable_path(const std::filesystem::path& path);

// A successful missing-entry check: the entry token and the directories walked, kept open (the
// storage root first) until the caller has committed or rolled back its action.
struct MissingCheck {
  std::string token;  // 64 lowercase hexadecimal characters
  std::vector<UniqueFd> directories;
};

// Confirms that the entry's file is absent from its managed, trash and quarantine places. Errors:
// InvalidData with "CLEANUP_MISSING_PATH_UNSAFE", "CLEANUP_MISSING_ENTRY_CHANGED",
// "CLEANUP_MISSING_FILE_PRESENT" or "CLEANUP_MISSING_CHECK_FAILED"; the JSON error "path contains
// invalid UTF-8 characters".
Result<MissingCheck, StorageError> check_missing_entry(const std::filesystem::path& root, const CleanupEntry& entry);

// The storage root of an open store: the folder holding the database file, or InvalidData
// "CLEANUP_STORAGE_UNAVAILABLE" for an in-memory store or a path without a parent.
class Storage;
Result<std::filesystem::path, StorageError> cleanup_storage_root(const Storage& storage);

}  // namespace tova
