// File handling shared by the two diagnostics logs: per-run log file names, listing and pruning a
// log's files, and the private plain-file operations of the application error log (no symbolic
// link is ever followed, hard-linked files are refused, and a file is re-checked after opening).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_util.h"
#include "core/result.h"

namespace tova::diag {

namespace fs = std::filesystem;

// A failed file operation: the text, and the operating system's error number when it gave one.
struct IoError {
  std::string message;
  std::optional<int> os_code;
  bool missing() const;  // the OS said the entry does not exist
  static IoError from_errno(int code, std::string_view what);
  static IoError plain(std::string message) { return IoError{std::move(message), std::nullopt}; }
};

template <typename T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<Unit, IoError>;

// Folders and files the logs create: private to the user.
inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// ---------------------------------------------------------------------------------------------
// Naming and pruning

inline constexpr std::string_view kAppLogPrefix = "application-errors";
inline constexpr std::string_view kCaptureLogPrefix = "screenshot-capture";
inline constexpr std::uint64_t kAppLogByteBudget = 23'068'672;      // 22 MiB
inline constexpr std::uint64_t kCaptureLogByteBudget = 19'922'944;  // 19 MiB
inline constexpr std::size_t kMaxLogFilesKept = 255;

// The per-run file name of a log (the shell's timestamped name).
std::string make_log_file_name(std::string_view prefix);

// Whether name is prefix-<timestamp>-<pid>-<counter>.jsonl with a timestamp that survives a parse
// and reformat unchanged.
bool is_timestamped_log_name(std::string_view name, std::string_view prefix);

// The fixed names' paths (existing or not), then every timestamped file of the prefix, sorted. A
// missing folder gives an empty list.
IoResult<std::vector<fs::path>> list_timestamped_log_files(const fs::path& folder, std::string_view prefix,
                                                           const std::vector<std::string>& fixed_names);

// The oldest regular files to delete so that at most 255 files and at most `budget` bytes remain.
IoResult<std::vector<fs::path>> prune_log_files_to_size(const std::vector<fs::path>& paths, std::uint64_t budget);

// ---------------------------------------------------------------------------------------------
// Private plain-file operations (application error log)

inline constexpr std::string_view kNotPrivatePlainFile = "application diagnostic entry is not a private plain file";

enum class AppLogOpenMode { Read, Append, ReadWrite, CreateNew };

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A folder, given as a descriptor to resolve names against (AT_FDCWD for plain paths).
struct DirRef {
  int fd;  // AT_FDCWD or an open folder
};
DirRef cwd_dir();

IoStatus ensure_app_log_directory(const fs::path& folder, bool create);
IoResult<FileHandle> open_app_log_file(const fs::path& path, AppLogOpenMode mode);
IoStatus verify_app_log_file(const fs::path& path, const FileHandle& handle);
IoStatus remove_app_log_file(const fs::path& path, bool allow_link);
// Replaces destination through a temporary file beside it that is synchronised, verified and
// renamed; the folder is synchronised after the rename.
IoStatus write_private_file_atomically(const fs::path& destination, std::string_view bytes);

// The same operations relative to an open folder (names without "/").
IoResult<FileHandle> open_app_log_file_at(DirRef dir, const std::string& name, AppLogOpenMode mode);
IoStatus verify_app_log_file_at(DirRef dir, const std::string& name, const FileHandle& handle);
IoStatus remove_app_log_file_at(DirRef dir, const std::string& name, bool allow_link);
IoStatus write_private_file_atomically_at(DirRef dir, const std::string& name, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Small POSIX helpers

// Writes everything, resuming interrupted and partial writes.
IoStatus write_all(int fd, std::string_view bytes);
// fsync, retried when interrupted.
IoStatus full_sync(int fd);
// Opens `folder` and fsyncs it, so that a rename inside it survives a crash.
IoStatus sync_folder(const fs::path& folder);
// Creates folder and its missing parents with private permissions; an existing folder is fine.
IoStatus create_folder_all(const fs::path& folder);
// Path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_lossy_utf8(const fs::path& path);

// Where an export goes: an absolute path naming a ".jsonl" file (extension in any letter case),
// without ".." components. `parent` is the folder as written, without "." components.
struct ExportDestination {
  std::string parent;
  std::string name;
};
std::optional<ExportDestination> jsonl_export_destination(std::string_view path);

using tova::is_valid_utf8;

// Names the calling thread; Linux keeps the first 15 bytes of the name.
void name_this_thread(std::string_view name);

}  // namespace tova::diag
