// File-system and digest helpers shared by the managed-asset code, the collector and the data
// directory move. Internal to the record store.
#pragma once

#include "core/text_util.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"

namespace tova::assets_fs {

namespace fs = std::filesystem;

// The text of a path with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(const fs::path& path);
std::string lossy_text(std::string_view bytes);

inline std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

// A file's modification time in milliseconds since the epoch; none before the epoch or when the
// count does not fit a signed 64-bit value.
std::optional<std::int64_t> mtime_ms(const struct stat& st);

// Size plus modification time in ms: what proves that a file did not change.
struct FileIdentity {
  std::int64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
  bool operator==(const FileIdentity&) const = default;
};
inline FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::int64_t>(st.st_size), mtime_ms(st)};
}

// SHA-256 (lower-case hex) and length of everything a descriptor reads from its position to the
// end, read in blocks of `block` bytes (1 MiB unless told; interrupted reads retried); a failed
// read's errno.
struct FdDigest {
  std::string sha256;
  std::uint64_t byte_count = 0;
};
Result<FdDigest, int> sha256_of_fd(int fd, std::size_t block = std::size_t{1} << 20);

// The storage code names the comparison here too.
using ::tova::ascii_lower;
using ::tova::equal_ignore_ascii_case;

// stat / lstat returning the errno on failure.
Result<struct stat, std::error_code> stat_path(const fs::path& path);
Result<struct stat, std::error_code> lstat_path(const fs::path& path);

// realpath(3).
Result<fs::path, std::error_code> canonical(const fs::path& path);

// Creates the folder and its missing parents, each new one 0700; an existing folder is fine and
// keeps its mode.
std::error_code create_directories_private(const fs::path& dir);
// Creates exactly this folder (0700), not its parents.
std::error_code create_directory_private(const fs::path& dir);

// Writes all of `size` bytes, retrying interrupted and short writes; false with errno set on a
// failure.
bool write_all(int fd, const void* data, std::size_t size);
// 64 hexadecimal digits of either case: the text form of a SHA-256.
bool is_sha256_hex(std::string_view text);

// fsync of an open descriptor, retried while interrupted.
int fsync_fd(int fd);
// Opens a folder read-only and flushes it to stable storage.
std::error_code fsync_directory(const fs::path& dir);

// Local date and time of a millisecond instant through strftime ("%3f" is not understood here;
// callers append milliseconds themselves).
std::string format_local_time(std::int64_t ms, const char* format);

// Deletes a tree without following links, ignoring every failure.
void remove_tree_quietly(const fs::path& path);

// The entry names of a folder, sorted; none when it cannot be opened, and those read before a
// failed read (the start-up tidying takes what it can list).
std::vector<std::string> sorted_entry_names(const fs::path& dir);

}  // namespace tova::assets_fs
