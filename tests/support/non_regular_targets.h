// What a person may pick as an export's target that is no regular file: a FIFO, a symbolic link to
// a file, a folder holding a file, a socket, and /dev/full when this process may write it (as root).
// Each export must refuse them all and leave each as it was.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "support/scratch.h"

namespace tova::testing {

struct NonRegularTarget {
  std::string kind;
  std::filesystem::path path;
  int error = 0;  // non_regular_target_error's answer for it
  mode_t type = 0;  // S_IFMT of lstat
  std::string code;  // the refusal an export answers for it
};

inline mode_t non_regular_target_type(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// One of each kind in `dir`, named "<kind><extension>"; the link leads to dir/"linked.txt" holding
// "linked" and the folder holds "keep".
inline std::vector<NonRegularTarget> make_non_regular_targets(const std::filesystem::path& dir,
                                                              const std::string& extension) {
  namespace fs = std::filesystem;
  std::vector<NonRegularTarget> targets;
  auto add = [&](std::string kind, fs::path path, int error) {
    const mode_t type = non_regular_target_type(path);
    EXPECT_NE(type, 0u) << kind;
    const char* code = error == EISDIR ? "export_target_folder" : error == ELOOP ? "export_target_link" : "export_target_special";
    targets.push_back({std::move(kind), std::move(path), error, type, code});
  };
  const fs::path fifo = dir / ("fifo" + extension);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  add("fifo", fifo, EEXIST);

  write_file(dir / "linked.txt", "linked");
  const fs::path link = dir / ("link" + extension);
  fs::create_symlink(dir / "linked.txt", link);
  add("symlink to a file", link, ELOOP);

  const fs::path folder = dir / ("folder" + extension);
  fs::create_directory(folder);
  write_file(folder / "keep", "kept");
  add("directory", folder, EISDIR);

  const fs::path socket_path = dir / ("socket" + extension);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
  add("socket", socket_path, EEXIST);

  if (::access("/dev/full", W_OK) == 0 && ::geteuid() == 0) add("/dev/full", "/dev/full", EEXIST);
  return targets;
}

// The target as it was made: the same kind, the link to the same file with its content, the folder
// with its file.
inline void expect_non_regular_target_unchanged(const NonRegularTarget& target) {
  namespace fs = std::filesystem;
  EXPECT_EQ(non_regular_target_type(target.path), target.type) << target.kind;
  if (target.type == S_IFLNK) {
    EXPECT_EQ(fs::read_symlink(target.path).filename(), "linked.txt");
    EXPECT_EQ(read_file(target.path.parent_path() / "linked.txt"), "linked");
  }
  if (target.type == S_IFDIR) EXPECT_EQ(read_file(target.path / "keep"), "kept");
}

}  // namespace tova::testing
