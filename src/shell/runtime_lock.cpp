/*
 * Finds the lock folder and takes the single-instance lock with flock on an open descriptor.
 * acquire_runtime_lock prepares and checks the folder, opens the file, locks it and only then
 * rewrites its content, then hands the descriptor to a RuntimeProcessLock. The lock lasts as long
 * as that object, so the caller must keep it for the whole run. The kernel's lock decides who
 * holds it, not the file's presence or text.
 */
#include "shell/runtime_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/user_folders.h"
#include "commands/shell_utils.h"

namespace tova {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::optional<std::filesystem::path> lock_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value falls through to the home folder: "data" is ignored, "/data" is
  // used.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kApplicationIdentifier;
  if (auto home = user_home_folder()) return *home / ".local" / "share" / kApplicationIdentifier;
  return std::nullopt;
}

RuntimeProcessLock::~RuntimeProcessLock() {
  // Closing the descriptor releases the lock. The file stays on disk, and a leftover one does not
  // block the next start.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RuntimeProcessLock>, StorageError> acquire_runtime_lock(
    const std::filesystem::path& lock_file) {
  const std::filesystem::path parent = lock_file.parent_path();
  if (parent.empty())
    return err(StorageError::invalid_data("运行锁缺少父目录：" + lock_file.string()));
  if (int e = create_private_folders(parent))
    return err(io_error_with_path("创建 Tovaline 运行锁目录", parent,
                                  std::error_code(e, std::generic_category())));
  // Another user who planted the folder (or a link in it) must neither block the start nor make
  // us write through a link: the folder must be ours and closed to others, and the lock file is
  // never followed through a link.
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0)
    return err(io_error_with_path("检查 Tovaline 运行锁目录", parent, last_error()));
  // Mode 0755 passes; 0775 is refused for its group write bit. lstat reports a link as a link, so
  // S_ISDIR fails for it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return err(StorageError::invalid_data("Tovaline 运行锁目录不属于当前用户或可被其他用户写入：" +
                                          lossy_utf8(parent.string())));
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(io_error_with_path("打开 Tovaline 运行锁", lock_file, last_error()));
  auto fail = [&](const char* op) {
    // Taken before close, which may overwrite errno.
    std::error_code e = last_error();
    ::close(fd);
    return err(io_error_with_path(op, lock_file, e));
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return err(StorageError(StorageError::RuntimeAlreadyRunning{}));
    }
    return fail("获取 Tovaline 跨进程独占锁");
  }
  // Truncating waits until the lock is held, so a start that loses leaves the holder's lines
  // intact.
  if (::ftruncate(fd, 0) != 0) return fail("重置 Tovaline 运行锁");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string content = "pid=" + std::to_string(::getpid()) + "\nlocked_at_ms=" +
                              std::to_string(now < 0 ? 0 : now) + "\n";
  std::size_t done = 0;
  while (done < content.size()) {
    // A short write resumes where it stopped: after 10 of 40 bytes, the next call writes 30 at
    // offset 10.
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done,
                         static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("写入 Tovaline 运行锁");
    }
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail("同步 Tovaline 运行锁");
  }
  return std::make_unique<RuntimeProcessLock>(lock_file, fd);
}

}  // namespace tova
