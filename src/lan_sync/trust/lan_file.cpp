#include "lan_sync/trust/lan_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fs_util.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

namespace {

bool lan_file_write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Result<Unit, LanFileWriteFailure> replace_lan_file(const std::filesystem::path& path, std::string_view temporary_prefix,
                                                   std::string_view bytes) {
  auto suffix = new_random_hex_id();
  if (!suffix) return err(LanFileWriteFailure::Random);
  const std::filesystem::path dir = path.parent_path();
  const std::filesystem::path temporary = dir / (std::string(temporary_prefix) + *suffix + ".tmp");

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return err(LanFileWriteFailure::Io);  // nothing of ours to remove
  const bool written = lan_file_write_all(fd.get(), bytes) && fsync_retrying(fd.get()) == 0 &&
                       ::close(fd.release()) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    return err(LanFileWriteFailure::Io);
  }
  // The new content is in place; flushing the folder makes the move itself survive a crash, and
  // its failure does not undo the replacement.
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) fsync_retrying(folder.get());
  return Unit{};
}

}  // namespace tova::lan_sync
