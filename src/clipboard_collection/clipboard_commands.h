// The UI's direct clipboard commands: writing a text or an image file, reading the image, text or
// file references that are on the clipboard now, and waiting for a screenshot tool's image. Each
// does its clipboard work in a blocking task through the clipboard runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_collection/clipboard_image.h"
#include "core/json_record.h"
#include "core/result.h"

namespace tova {

class CommandRegistry;
class StateRegistry;
class StorageState;

// The most of an image file the image copy reads (512 MiB).
inline constexpr std::uint64_t kCopyImageReadLimit = 536'870'912;
// The decoder limits of the image copy: the clipboard image limits of collection.
inline constexpr std::uint32_t kCopyImageMaxSide = 16'384;
inline constexpr std::uint64_t kCopyImageMaxAlloc = 134'217'728;

// Puts the text on the clipboard under the content write lock; false when the capture-id guard
// refused it.
Result<bool> write_clipboard_text_task(const StateRegistry& states, const std::string& text,
                                       const std::optional<std::string>& capture_id);

// Copies an image file (or the verified file of an `asset_files` row, which then wins over
// `path`) to the clipboard. `path` must be a file the UI may read (open_allowed_file); `storage`
// may be null (then only granted files are readable, and an asset key cannot be resolved).
Result<bool> copy_image_to_clipboard_task(const StateRegistry& states, const StorageState* storage,
                                          const std::string& path, const std::optional<std::string>& capture_id,
                                          std::optional<std::int64_t> asset_file_pk);

// Remembers the change count at which the screenshot capture `key` read its image, only while
// `key` is the pending screenshot capture (a table of 64 or more entries is emptied first).
void remember_capture_clipboard_sequence(std::string_view key, std::int64_t change_count);

// The screenshot flow's image read under the content write lock; with a key, the change count is
// remembered for the capture when it did not move during the read.
ClipboardImageResult read_clipboard_image_binary_task(const std::optional<std::string>& key);

// The clipboard's plain text, unchanged.
Result<std::string> read_clipboard_text_task();

struct ClipboardFilesResult {
  std::vector<std::string> paths;
  std::string revision;  // the change count the paths were read at, in decimal
  bool operator==(const ClipboardFilesResult&) const = default;
};
const json::Record<ClipboardFilesResult>& describe(json::Tag<ClipboardFilesResult>);

inline constexpr std::string_view kClipboardChangedWhileReadingFiles = "Clipboard changed while reading files";
// The file references with the change count they were read at; three attempts while the count
// moves during the read.
Result<ClipboardFilesResult> read_clipboard_files_task();

// Binds write_clipboard_text, copy_image_to_clipboard, read_clipboard_image_binary,
// read_clipboard_image, read_clipboard_text, read_clipboard_files, wait_for_clipboard_change,
// cancel_screenshot_wait and get_clipboard_sequence_number.
void register_clipboard_access_commands(CommandRegistry& registry);

}  // namespace tova
