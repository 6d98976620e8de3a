/*
 * Finds the data directory, checks the pointer file that may name another one, and rewrites or
 * removes that pointer. Start-up checks and the switch are separate paths that share only the
 * pointer's location under the default directory. A switch validates its target first and touches
 * the pointer last, so a refused target leaves the old pointer in force. Nothing here takes the
 * mutex itself; callers hold it around their writes.
 */
#include "storage/config_dir_pointer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/user_folders.h"
#include "commands/shell_utils.h"
#include "storage/config_dir.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::string shown_path(const fs::path& p) { return p.string(); }

// The folder of a renamed or removed pointer, synced so the change survives a power loss. The
// pointer is already switched in this process when this runs, so a failure here is not turned
// into an error that would roll the move back under a pointer naming the new directory.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retrying(fd);
  ::close(fd);
}

// True only when both paths resolve, so a missing path never counts as equal. Resolving symlinks
// lets a link to the default directory match it although the texts differ.
bool same_canonical(const fs::path& a, const fs::path& b) {
  char* ra = ::realpath(a.c_str(), nullptr);
  char* rb = ::realpath(b.c_str(), nullptr);
  const bool same = ra && rb && std::string_view(ra) == std::string_view(rb);
  std::free(ra);
  std::free(rb);
  return same;
}

}  // namespace

std::mutex& config_write_lock() {
  // Built on the first call, which C++ makes thread-safe. It is not recursive, so a holder must
  // not call code that locks it again.
  static std::mutex m;
  return m;
}

Result<fs::path> ensure_config_dir() {
  fs::path dir = resolve_config_dir();
  if (dir.empty()) return err(std::string("无法确定用户主目录：HOME 未设置，账户也没有主目录"));
  if (int e = create_private_folders(dir)) return err(os_error_text(e));
  // The history must not land where others can write, and a folder we cannot write is reported
  // with its real cause before the database is opened there.
  if (auto checked = check_private_folder(dir); !checked)
    return err(fmt::format("数据目录不能使用：{}", checked.error()));
  // The permission bits can look right while writing is still impossible, as on a read-only mount;
  // access asks the system directly. X is needed to reach files inside the folder.
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return err(os_error_text(errno));
  return dir;
}

Status<> check_config_dir_pointer_readable() {
  // An override takes the pointer out of play, so a damaged one must not stop start-up then.
  if (config_dir_override()) return Unit{};
  const fs::path pointer = default_config_dir() / kConfigDirPointerName;
  auto fail = [&](std::string reason) -> Status<> {
    return err(fmt::format("无法读取配置目录指针：{}：{}", shown_path(pointer), reason));
  };
  int fd = ::open(pointer.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Unit{};
    return fail(os_error_text(errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, not per chunk: a three-byte character starting at offset 4095 has
  // one byte in the first read and two in the next.
  if (!is_valid_utf8(text)) return fail("内容不是有效的 UTF-8 文本");
  return Unit{};
}

Status<> write_pointer_file(const fs::path& pointer_path, std::string_view text) {
  const fs::path dir = pointer_path.parent_path();
  if (dir.empty()) return err(std::string("配置目录指针缺少父目录"));
  std::string name = pointer_path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = kConfigDirPointerName;
  // The temporary file sits in the pointer's own folder because rename is atomic only within one
  // file system. Process id and sequence number keep concurrent writers apart, and O_EXCL refuses
  // a name that already exists.
  const fs::path tmp =
      dir / fmt::format(".{}.{}.{}.tmp", name, static_cast<long>(::getpid()), next_atomic_write_sequence());

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(fmt::format("无法创建配置目录指针临时文件：{}：{}", shown_path(tmp), os_error_text(errno)));
  auto fail = [&](std::string message) -> Status<> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(std::move(message));
  };
  const char* p = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than asked: if 10 of 30 go out, p moves by 10 and the loop sends
  // the other 20.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("无法写入配置目录指针临时文件：{}：{}", shown_path(tmp), os_error_text(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Synced before the rename; otherwise a power loss could leave the new name on a file whose
  // contents never reached the disk.
  if (int e = fsync_retrying(fd))
    return fail(fmt::format("无法同步配置目录指针临时文件：{}：{}", shown_path(tmp), os_error_text(e)));
  ::close(fd);
  // Marks the descriptor as closed, so a failing rename makes fail unlink the file without closing
  // the same number twice.
  fd = -1;
  if (::rename(tmp.c_str(), pointer_path.c_str()) != 0)
    return fail(fmt::format("无法原子提交配置目录指针：{}：{}", shown_path(pointer_path), os_error_text(errno)));
  sync_folder(dir);
  return Unit{};
}

Status<> switch_config_dir_pointer(const fs::path& dir) {
  const fs::path dflt = default_config_dir();
  const fs::path pointer = dflt / kConfigDirPointerName;
  auto normalized = normalize_path_lexically(dir.native());
  if (!normalized) return err(std::move(normalized).error());
  const fs::path target(*normalized);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return err(fmt::format("配置目录尚未准备完成：{}：{}", shown_path(target), os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return err(fmt::format("配置目录目标不是目录：{}", shown_path(target)));
  auto normalized_default = normalize_path_lexically(dflt.native());
  if (!normalized_default) return err(std::move(normalized_default).error());
  const fs::path default_dir(*normalized_default);

  // The default directory is expressed by having no pointer. Text equality is tried first; the
  // canonical comparison catches symlinked spellings.
  if (target == default_dir || same_canonical(target, default_dir)) {
    if (::unlink(pointer.c_str()) != 0) {
      // A pointer that was already absent is the wanted state, and with no change there is nothing
      // to sync.
      if (errno != ENOENT)
        return err(fmt::format("无法移除配置目录指针：{}：{}", shown_path(pointer), os_error_text(errno)));
      return Unit{};
    }
    sync_folder(pointer.parent_path());
    return Unit{};
  }
  if (int e = create_private_folders(default_dir))
    return err(fmt::format("无法创建配置指针目录：{}：{}", shown_path(default_dir), os_error_text(e)));
  // Start-up rejects a pointer that is not UTF-8, so such a path is refused before it can be
  // written.
  if (!is_valid_utf8(*normalized)) return err(std::string("配置目录无法无损写入指针文件"));
  return write_pointer_file(pointer, *normalized);
}

}  // namespace tova
