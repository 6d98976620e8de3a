// Putting bytes on disk for the image commands and their neighbours: the atomic writer, the program's
// own folders that exports keep out of, the file name cleaner and the text-export command.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/result.h"

namespace tova {

class CommandRegistry;

// Publishes `bytes` at `path` through a hidden temporary sibling and a rename, so a reader sees
// the old or the new content, never part of one. Creates missing parent folders. `mode` is the new
// file's permission bits (the program's own files: 0600; exports: 0666 less the umask). Errors are
// the failing step's I/O text ("{} (os error {})"), or "目标文件缺少父目录" for a path without a
// parent.
Status<> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               std::optional<mode_t> mode = std::nullopt);

// The mode of a user's export: 0666 less the umask. With an explicit mode, a file that is replaced
// keeps its own permission bits.
inline constexpr mode_t kExportFileMode = 0666;

// write_file_atomically for a file a person chose (the exports): mode kExportFileMode, and only
// nothing or a regular file at `path` is replaced. A folder, symbolic link, device, FIFO or socket
// there is refused with non_regular_target_code's code and left as it is.
Status<> write_chosen_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The program's own folders, which an export must never reach: the configuration directory in
// force, the default one that holds its pointer, and the open store's data directory when there is
// one (the same folder unless the data directory was moved during this run). Both the given and
// the canonical forms are kept, so a path is judged before and after its links are resolved. The
// caller reads the data directory under its own hold of the storage lock.
std::vector<std::filesystem::path> protected_folders(const std::optional<std::filesystem::path>& data_directory);
// Whether `target` is one of `roots` or lies below one, compared component by component.
bool inside_any(const std::filesystem::path& target, const std::vector<std::filesystem::path>& roots);

// Drops the nine characters " * / : < > ? \ | and trims Unicode white space; never empty ("file").
std::string strip_unsafe_filename_chars(std::string_view name);

// Binds `write_file`.
void register_file_writing_commands(CommandRegistry& registry);

}  // namespace tova
