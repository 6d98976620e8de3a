/*
 * Reads directories through a DIR stream that one FolderReader owns and closes, with failures
 * carried as errno values. Opening by path or by descriptor ends in the same kind of object, whose
 * next() is stepped until it gives an empty optional. The two list functions pass either kind of
 * opening to names_of, which drains the listing and drops the names gathered so far if a read
 * fails.
 */
#include "core/folder_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tova {

Result<FolderReader, int> FolderReader::open(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return err(errno);
  return FolderReader(dir);
}

Result<FolderReader, int> FolderReader::open_at(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return err(errno);
  auto reader = adopt(copy);
  // The duplicate shares the original's position, which an earlier listing may have moved.
  if (reader) ::rewinddir(reader->dir_);
  return reader;
}

Result<FolderReader, int> FolderReader::adopt(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor open, so it is closed here; errno is saved first
    // because close may overwrite it.
    const int e = errno;
    ::close(dir_fd);
    return err(e);
  }
  return FolderReader(dir);
}

FolderReader& FolderReader::operator=(FolderReader&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

FolderReader::~FolderReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

Result<std::optional<FolderEntry>, int> FolderReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so a
    // stale value would pass for an error.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return err(errno);
      return std::optional<FolderEntry>();
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<FolderEntry>(FolderEntry{name, entry->d_type});
  }
}

int FolderReader::fd() const { return ::dirfd(dir_); }

namespace {

Result<std::vector<std::string>, int> names_of(Result<FolderReader, int> opened) {
  if (!opened) return err(opened.error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = opened->next();
    if (!entry) return err(entry.error());
    if (!*entry) return names;
    names.emplace_back((*entry)->name);
  }
}

}  // namespace

Result<std::vector<std::string>, int> list_folder_names(const std::filesystem::path& folder) {
  return names_of(FolderReader::open(folder));
}

Result<std::vector<std::string>, int> list_folder_names_at(int dir_fd) { return names_of(FolderReader::open_at(dir_fd)); }

}  // namespace tova
