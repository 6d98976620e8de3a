#include "lan_sync/files/incoming_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/crash_points.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/files/receive_storage.h"

namespace tova::lan_sync {

ReceivedFileIdentity file_identity_of(const struct stat& st) {
  return ReceivedFileIdentity{
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified = FileModifiedTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
  };
}

Status<> remove_regular_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return err(std::string(kSyncFileNotRegular));
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Examined and removed through the folder's descriptor, so the entry looked at is the one
  // deleted and a final link is never followed.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return ok_status();
    return err(std::string(kSyncFileUnavailable));
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok_status();
    return err(std::string(kSyncFileUnavailable));
  }
  if (!S_ISREG(st.st_mode)) return err(std::string(kSyncFileNotRegular));
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return err(std::string(kSyncFileWriteFailed));
  return ok_status();
}

Status<> delete_incoming_file(IncomingFile& file) {
  if (::unlink(file.ledger_path.c_str()) != 0 && errno != ENOENT) return err(std::string(kSyncFileWriteFailed));
  // The deletion is made durable so a crash cannot bring back a ledger whose file is settled.
  if (UniqueFd spool(::open(file.ledger_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      spool.get() >= 0) {
    (void)fsync_retrying(spool.get());
  }
  reached_crash_point(CrashPoint::LedgerDeleted);
  file.ledger_file = UniqueFd();
  file.finished = true;
  return ok_status();
}

void abandon_incoming_file(IncomingFile& file) noexcept {
  if (file.finished) return;
  try {
    if (remove_unreferenced_received_file(file).ok()) (void)delete_incoming_file(file);
  } catch (...) {
  }
  // Whatever is left on disk is the launch recovery's; the lock goes with the descriptor.
  file.ledger_file = UniqueFd();
}

}  // namespace tova::lan_sync
