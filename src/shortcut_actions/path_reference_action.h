// The path-reference shortcut: every file the clipboard lists becomes a path reference (an
// existing reference of the same file is reused), optionally with a verified backup copy inside the
// data directory; a clipboard change already recorded gives its records again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "shortcut_actions/selection_capture.h"
#include "storage/errors.h"

namespace tova {

class Storage;
class StorageState;
struct LocalChangeFlag;

// The answer of the action. Its keys are snake_case on purpose: the front end reads them so.
struct PathReferenceShortcutResult {
  std::string kind = "path";  // "empty" when the clipboard lists no file
  std::vector<std::string> paths;
  std::uint64_t count = 0;
  bool has_backup = false;
  bool reused = false;
  std::vector<std::string> record_ids;
  bool operator==(const PathReferenceShortcutResult&) const = default;
};
const json::Record<PathReferenceShortcutResult>& describe(json::Tag<PathReferenceShortcutResult>);
PathReferenceShortcutResult empty_path_reference_result();

// The failure text of a task that ended abnormally.
inline constexpr const char* kPathReferenceTaskFailedPrefix = "file reference task failed: ";

// The whole action, in the calling (blocking) thread: locks, copy and clipboard checks, reuse or new
// references, backups, promotion, import time and the pending input. Events go out after every
// lock is released.
Result<PathReferenceShortcutResult, std::string> run_path_reference_shortcut(
    const StorageState& state, const std::optional<ShortcutContext>& context,
    const std::shared_ptr<LocalChangeFlag>& lan);

// Verified copies of `files` in the data directory's path month folder, one per file in order, each
// at most `limit` bytes; all or nothing.
Result<std::vector<std::filesystem::path>, std::string> backup_new_path_files(
    const std::vector<std::filesystem::path>& files, const std::filesystem::path& data_dir, std::uint64_t limit);

// Stamps the import time on the references in one write transaction.
Result<Unit, StorageError> touch_path_references_tx(Storage& storage, const std::vector<std::string>& ids);

}  // namespace tova
