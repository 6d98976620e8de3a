// Putting bytes on disk for the image commands and their neighbours: the atomic writer, the file
// name cleaner and the text-export command.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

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

// Drops the nine characters " * / : < > ? \ | and trims Unicode white space; never empty ("file").
std::string strip_unsafe_filename_chars(std::string_view name);

// Binds `write_file`.
void register_file_writing_commands(CommandRegistry& registry);

}  // namespace tova
