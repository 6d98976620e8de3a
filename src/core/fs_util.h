// File-system steps shared by every writer of the program's JSON and text files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/result.h"

namespace tova {

// The operating system's text for an errno value: its description, then " (os error N)".
std::string os_error_text(int error_number);

// The one check of a path handed in from outside (the window, the command line) before it is
// opened, read, written or examined: the window only ever sends absolute paths, and a relative one
// would name whatever lies in the folder the program happened to start in. Fails with
// "路径必须是绝对路径: " + path unless the path begins with "/" (an empty path fails too).
Status<> require_absolute_path(std::string_view path);

// Next value of the process-wide sequence used in temporary file names (starts at 0).
std::uint64_t next_atomic_write_sequence();

// A fresh temporary name for a sibling of the file `file_name`, in the form start-up tidying
// recognises: "." + file name + "." + pid + "." + next sequence + ".tmp".
std::string atomic_write_temporary_name(std::string_view file_name);

// Replaces `path` with `bytes` so that a reader sees either the old or the new content:
// creates missing parent folders (0700), writes a new temporary sibling named
// "." + file name + "." + pid + "." + sequence + ".tmp" (exclusive create, 0600), fsyncs it,
// renames it over `path` and fsyncs the folder. On failure the temporary file is removed, the
// target keeps its old content, and the error is the failing step's os_error_text.
// `fallback_name` stands in for the file name when `path` has none or it is not valid UTF-8.
Status<> atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::string_view fallback_name = "file");

// The permission bits of what atomic_write_file creates. The defaults are the program's own
// files; exports ask for 0666 (less the umask) and keep the mode of the file they replace.
struct AtomicWriteMode {
  mode_t file_mode = 0600;          // given to open(), so the umask applies
  bool keep_existing_mode = false;  // a replaced regular file's permission bits carry over
  // A file a person chose: whatever stands at the path and is not a regular file is refused
  // (non_regular_target_code's code) before anything is written and again before the rename.
  bool regular_target_only = false;
};

// What stands at `path` when a file a person chose would replace it: 0 when nothing does or a
// regular file does, or nothing can be looked at there (the write then fails on its own); EISDIR
// for a folder, ELOOP for a symbolic link (never followed), EEXIST for any other kind (a device,
// FIFO or socket).
int non_regular_target_error(const std::filesystem::path& path);
// The same for `name` in the folder open as `dir_fd`.
int non_regular_target_error_at(int dir_fd, const char* name);

// The refusal an export answers for such a target, a code the window words in its language:
// "export_target_folder" (EISDIR), "export_target_link" (ELOOP) or "export_target_special" (any
// other kind). Nothing has been written when an export answers one of them.
inline constexpr std::string_view kExportTargetFolder = "export_target_folder";
inline constexpr std::string_view kExportTargetLink = "export_target_link";
inline constexpr std::string_view kExportTargetSpecial = "export_target_special";
std::string non_regular_target_code(int error);
// Whether `text` is one of those three codes.
bool is_non_regular_target_code(std::string_view text);
Status<> atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::string_view fallback_name, const AtomicWriteMode& mode);

// The parts of a temporary name made by atomic_write_file (and the pointer writer, which names
// its temporary file the same way): "." + file name + "." + pid + "." + sequence + ".tmp", the
// numbers in decimal as printed (no sign, no leading zero, pid above 0). None for any other name;
// file_name points into `name`.
struct AtomicWriteTemporaryName {
  std::string_view file_name;
  long pid = 0;
  std::uint64_t sequence = 0;
};
std::optional<AtomicWriteTemporaryName> parse_atomic_write_temporary_name(std::string_view name);

// Parses a decimal number as the writers of temporary names print it: digits only, no leading
// zero (except "0" itself), within the type's range.
std::optional<std::uint64_t> parse_printed_decimal(std::string_view digits);

// Why read_file_bounded failed: an OS error (its errno), not a regular file (when one was asked
// for), or larger than the bound.
struct FileReadError {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  int os_code = 0;
};

// The whole content of a file of at most `max_bytes`. A larger one is refused from its size, or
// after reading one byte past the bound if it grew, so it never costs its size in memory. With
// `regular_only`, anything else (a FIFO included, which is not waited on) is NotRegular.
Result<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                                     bool regular_only);

// mkdir -p creating every missing folder with mode 0700; existing folders keep their mode.
// Returns 0 or the errno of the failing step (ENOTDIR when a component is not a folder).
int create_private_folders(const std::filesystem::path& dir);

// fsync, retried while interrupted. Returns 0 or the errno.
int fsync_retrying(int fd);

// Writes all of `size` bytes at `offset`, retrying interrupted and short writes. Returns 0 or the
// errno (EIO for a write that takes no bytes).
int pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);

// The last normal component of a "/"-separated path, as path libraries count it: empty and "."
// components are not names, and a path ending in ".." or holding no name has none.
std::optional<std::string_view> last_normal_path_component(std::string_view path);

// A file descriptor, closed on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A user's file opened for reading and what its handle says it is.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};
// Which step failed, with its errno.
struct OpenFailure {
  int code = 0;
  bool opening = true;  // false: the handle's metadata could not be read
};
// Opens `path` read-only without ever waiting (a FIFO or device put at the path is not waited on;
// the caller decides by `st` what to read), never as controlling terminal, closed on exec.
Result<OpenedFile, OpenFailure> open_without_waiting(const std::filesystem::path& path);

}  // namespace tova
