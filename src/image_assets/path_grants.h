// Which files a path named by the UI may read. The web views name files by path; without a rule,
// any page script could read whatever the user can. A path is readable when the open file is a
// regular file whose real path (links resolved) lies in the data directory, is a registered
// asset's external file, a path reference's original or backup file, or was picked by the user in
// this run (PathGrants, filled by the desktop shell's dialogs and drops).
//
// The check opens the file once and judges the real path of the open descriptor, and callers read
// from that same descriptor, so a path swapped for a link after the check cannot redirect the read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tova {

class StorageState;

// The process-wide set of files the user picked in this run, kept as canonical real paths.
class PathGrants {
 public:
  static PathGrants& instance();

  // Grants the file at `path` (its real path, links resolved). False when it cannot be resolved.
  bool add(const std::filesystem::path& path);
  // Whether `real_path` (already canonical) was granted.
  bool contains(const std::filesystem::path& real_path) const;

  // Grants writing the file the user chose in a save dialog: its folder's real path and its name
  // (the file need not exist). False when the folder cannot be resolved.
  bool add_save_target(const std::filesystem::path& path);
  // Whether `target` (its folder already resolved) was chosen in a save dialog in this run.
  bool is_save_target(const std::filesystem::path& target) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
  std::set<std::string> save_targets_;
};

inline constexpr std::string_view kPathOutsideAllowedText = "path is outside the allowed folders";

struct PathAccessError {
  enum class Kind {
    NotFound,    // nothing at the path (os_code ENOENT)
    Io,          // the open or a status call failed (os_code)
    Outside,     // not in an allowed place
    NotRegular,  // allowed, but not a regular file (`is_directory` tells a folder apart)
    Storage,     // the record store could not be asked (`text` is its display text)
    Relative,    // not an absolute path: nothing was looked at (`text` is the refusal)
  };
  Kind kind = Kind::Outside;
  int os_code = 0;
  bool is_directory = false;
  std::string text;
};

// An allowed regular file, open for reading. Move-only; closes the descriptor.
class AllowedFile {
 public:
  AllowedFile() = default;
  AllowedFile(int fd, struct stat st, std::filesystem::path real_path)
      : fd_(fd), st_(st), real_path_(std::move(real_path)) {}
  ~AllowedFile();
  AllowedFile(AllowedFile&& o) noexcept;
  AllowedFile& operator=(AllowedFile&& o) noexcept;
  AllowedFile(const AllowedFile&) = delete;
  AllowedFile& operator=(const AllowedFile&) = delete;

  int fd() const { return fd_; }
  // The status of the open descriptor, taken when it was checked.
  const struct stat& status() const { return st_; }
  const std::filesystem::path& real_path() const { return real_path_; }

 private:
  int fd_ = -1;
  struct stat st_ {};
  std::filesystem::path real_path_;
};

// Opens `path` (as given; a path that is not absolute is refused before anything is looked at, as
// it would name a file in the working directory) and checks it against the allowed places.
// `state` may be null (no record store: only grants apply); a store without a disk file has no
// data directory. Takes the storage state's read side for a moment: do not call it while holding
// that lock. A path that cannot be opened for another reason than its absence is judged by its
// resolved name, so a file outside stays unread and unanswered.
Result<AllowedFile, PathAccessError> open_allowed_file(const StorageState* state, const std::filesystem::path& path);

// Whether a canonical real path (or the path as the UI gave it) is an allowed place. Exposed for
// callers that check a path they do not open here.
Result<bool, PathAccessError> is_allowed_path(const StorageState* state, const std::filesystem::path& real_path,
                                              const std::filesystem::path& as_given);

// The whole content of an open file, at most `max_bytes`; a larger file (also one that grows while
// read) gives nullopt. Read errors give their errno.
Result<std::optional<std::vector<std::uint8_t>>, int> read_open_file(int fd, std::uint64_t max_bytes);

}  // namespace tova
