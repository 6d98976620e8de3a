// The data directory of the open storage and its move to another place while the application
// runs: path checks, a verified copy in a staging folder beside the target, a consistent database
// snapshot, one publishing rename, the reopen, and the pointer switch; any failure puts the target
// back as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// The storage's data directory (the folder of its database file), or the error text.
Result<std::filesystem::path> current_data_directory(const StorageState& state);

// The top-level names that are the application's own in a data directory, lower-case. One list:
// subsystems that keep files of their own at the top of the data directory add their names here.
const std::vector<std::string_view>& application_data_dir_names();
bool is_application_data_dir_name(std::string_view name);  // ASCII case ignored

// ---------------------------------------------------------------------------------------------
// Path checks

enum class RelocationTargetState { Missing, Empty, ApplicationData };

// Whether a directory is at the path; a file or a link is refused.
Result<bool> check_target_data_dir(const std::filesystem::path& path);
// The real path of the existing part with the missing names appended.
Result<std::filesystem::path> canonicalize_maybe_missing(const std::filesystem::path& path);
struct RelocationPaths {
  std::filesystem::path current;  // canonical
  std::filesystem::path target;   // canonical
  bool same = false;
};
Result<RelocationPaths> check_relocation_paths(const std::filesystem::path& current,
                                               const std::filesystem::path& target);
Result<RelocationTargetState> check_relocation_target(const std::filesystem::path& canonical_target);
std::filesystem::path unique_sibling_path(const std::filesystem::path& dir, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Database snapshot

struct DatabaseBackup {
  std::filesystem::path path;
  std::uint64_t byte_size = 0;
};
// A consistent, verified copy of the open database through SQLite's online backup. The caller
// holds the storage (the move holds the state exclusively).
Result<DatabaseBackup, StorageError> backup_database_to(Storage& storage, const std::filesystem::path& target);

// ---------------------------------------------------------------------------------------------
// The move

struct RelocationResult {
  std::string current;
  std::optional<std::string> previous;
  std::optional<std::string> previous_target;
};
// The detailed reply of set_config_dir: current, previous, previousTarget (null when absent).
const json::Record<RelocationResult>& describe(json::Tag<RelocationResult>);
// A move killed halfway is tidied up by clean_interrupted_work (storage/interrupted_work.h) at the
// next start, and beside the target by the next move itself.
Result<RelocationResult> relocate_data_directory(const StorageState& state, std::string_view target_text);
// Where the move writes its line "previous target data preserved at {}": standard output unless a
// writer is installed (the headless bridge speaks JSON lines on standard output).
void set_relocation_output(std::function<void(std::string_view line)> writer);

// Test seam: the points between the steps of a move where a killed process leaves its work on
// disk. A hook that answers true stops the move there as a kill would: nothing is undone, and
// the move returns an error.
enum class RelocationStep {
  StagingCreated,   // the empty staging folder exists
  TreeCopied,       // the files are in the staging folder
  DatabaseCopied,   // the database snapshot is in the staging folder
  StagingSynced,    // the staging folder is on the device
  TargetCleared,    // an empty target removed, or one with application data set aside
  Published,        // the staging folder renamed to the target
  Reopened,         // the new database opened and checked; the pointer not yet switched
  PointerSwitched,  // the pointer names the target
  RollbackWithdrawn,  // undoing a publish: the target renamed back to the staging folder
};
void set_relocation_step_hook(std::function<bool(RelocationStep)> hook);

struct RelocationPreview {
  std::string path;
  bool same = false;
  bool contains_app_data = false;
};
// The reply of preview_config_dir: path, same, containsAppData.
const json::Record<RelocationPreview>& describe(json::Tag<RelocationPreview>);
Result<RelocationPreview> preview_data_directory(const StorageState& state, std::string_view target_text);

// Schema and integrity checks of a freshly opened storage.
Result<std::unique_ptr<Storage>, StorageError> verify_reopened_storage(std::unique_ptr<Storage> storage);

}  // namespace tova
