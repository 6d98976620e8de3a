// The one loop over a folder's entries: "." and ".." are left out, and a failed read is told
// apart from the end of the listing, so a caller never takes a half-read folder for a whole one.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tova {

// One entry as the listing gives it; `name` (its data NUL-terminated, for the *at calls) is valid
// until the next read.
struct FolderEntry {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;  // the d_type: DT_UNKNOWN where the file system does not say
};

// An open listing. Each step fails with its errno.
class FolderReader {
 public:
  // opendir(3) of `folder`.
  static Result<FolderReader, int> open(const std::filesystem::path& folder);
  // A listing of the folder open as `dir_fd`, from its first entry, through a duplicate of the
  // descriptor: `dir_fd` stays the caller's, open and usable.
  static Result<FolderReader, int> open_at(int dir_fd);
  // A listing that takes over `dir_fd` (closed with the listing, also when this fails).
  static Result<FolderReader, int> adopt(int dir_fd);

  FolderReader(FolderReader&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  FolderReader& operator=(FolderReader&& other) noexcept;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // The next entry; none at the end of the listing.
  Result<std::optional<FolderEntry>, int> next();
  // The listing's own descriptor, for the *at calls on its entries.
  int fd() const;

 private:
  explicit FolderReader(DIR* dir) : dir_(dir) {}
  DIR* dir_;
};

// Every name in `folder` (in listing order), or the errno of the failed open or read.
Result<std::vector<std::string>, int> list_folder_names(const std::filesystem::path& folder);
// The same for the folder open as `dir_fd`, which stays open (see FolderReader::open_at).
Result<std::vector<std::string>, int> list_folder_names_at(int dir_fd);

}  // namespace tova
