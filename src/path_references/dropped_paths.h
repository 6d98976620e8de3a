// The paths of files dropped on a web view. The page knows only each file's name and size; the
// paths come from the URIs the page has, or else from the last drop the desktop shell kept, and
// every dropped file is paired with exactly one of them, so the page never receives a path that
// does not belong to what was dropped. Whatever cannot be paired with certainty is
// "path_drop_unavailable".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace tova {

class DropSource;

// Most files one drop may resolve.
inline constexpr std::size_t kMaxDroppedFiles = 100;

// One file as the page saw it in the drop.
struct DroppedFile {
  std::string name;  // the last path component
  std::uint64_t size = 0;
  bool operator==(const DroppedFile&) const = default;
};
const json::Record<DroppedFile>& describe(json::Tag<DroppedFile>);

// The candidate paths (bytes) paired with the dropped files, in the files' order: a candidate fits
// a file when it is a regular file (links followed) of the file's size whose last component, as
// text, equals the file's name. Every file must have exactly one fit among the candidates not yet
// paired, and there must be as many candidates as files (1 to 100); otherwise
// "path_drop_unavailable". Reads file metadata: run it off the UI thread.
Result<std::vector<std::string>> match_dropped_files(const std::vector<std::string>& candidates,
                                                     const std::vector<DroppedFile>& files);

// The body of `resolve_dropped_file_paths`: the candidates from `uris` when given (each must be a
// local file URI), else from the source's last drop (read_drag_pasteboard_paths), then paired.
// The paths come back as text (invalid UTF-8 replaced).
Result<std::vector<std::string>> resolve_dropped_file_paths(const std::vector<DroppedFile>& files,
                                                            const std::optional<std::vector<std::string>>& uris,
                                                            DropSource* source);

}  // namespace tova
