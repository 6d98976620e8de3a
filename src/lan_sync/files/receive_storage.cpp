/*
 * Deletes what a received file left on disk, unless the database names its target. The temporary
 * file goes first, then the target is judged in two rounds: outside any transaction, where its
 * content may be hashed, and again under SQLite's write lock just before removal. The identity
 * taken at first sight links the rounds, so a target replaced or altered in between is left alone.
 * Errors travel as code strings.
 */
#include "lan_sync/files/receive_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/crash_points.h"
#include "lan_sync/files/incoming_files.h"
#include "lan_sync/files/receive_spool.h"
#include "storage/db.h"

namespace tova::lan_sync {
namespace {

constexpr std::size_t kReceivedHashReadBytes = 524'288;

// Copies the code into an owned string, so the error does not depend on the lifetime of the view.
Err<std::string> storage_code(std::string_view text) { return err(std::string(text)); }

// The target's metadata without following links: none when it is gone.
Result<std::optional<struct stat>> examine_received_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>{};
    return storage_code(kSyncFileUnavailable);
  }
  // lstat reports a link itself, so a link at the target's name is refused here, not judged by
  // what it points to.
  if (!S_ISREG(st.st_mode)) return storage_code(kSyncFileNotRegular);
  return std::optional<struct stat>{st};
}

// Whether the target still holds exactly `size` bytes of content with digest `sha256`.
Status<> check_received_target_content(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256) {
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO with no writer;
  // O_NOFOLLOW makes it fail on a link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return storage_code(kSyncFileUnavailable);
  Sha256 digest;
  std::vector<char> buffer(kReceivedHashReadBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return storage_code(kSyncFileUnavailable);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Stops as soon as the file proves longer than expected, so a growing file cannot keep the
    // loop busy. With size 10, reading 12 bytes gives the changed code here, while ending at 8
    // gives the hash mismatch below.
    if (total > size) return storage_code(kSyncFileChanged);
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  if (total != size || hex_lower(digest.finish()) != sha256) return storage_code(kSyncFileHashMismatch);
  return ok_status();
}

// Steps 9 and 10 of the removal, inside the write transaction.
Status<> remove_received_target_locked(const db::Connection& conn, const IncomingFile& file, const ReceivedFileIdentity& seen) {
  TOVA_TRY(const bool referenced, managed_path_in_use(conn, file.target));
  if (referenced) return ok_status();
  TOVA_CHECK(check_receive_directory(file));
  struct stat st {};
  // A target that vanished since the first look is an error here, whereas one missing at the first
  // look counts as success.
  if (::lstat(file.target_path.c_str(), &st) != 0) return storage_code(kSyncFileUnavailable);
  if (!S_ISREG(st.st_mode)) return storage_code(kSyncFileNotRegular);
  if (file_identity_of(st) != seen) return storage_code(kSyncFileChanged);
  TOVA_CHECK(remove_regular_file(file.target_path));
  reached_crash_point(CrashPoint::ReceivedTargetRemoved);
  return ok_status();
}

}  // namespace

Result<std::unique_ptr<db::Connection>> open_receive_storage(const std::filesystem::path& database_path) {
  if (database_path.empty()) return storage_code(kSyncStorageUnavailable);
  auto conn = db::Connection::open(database_path.string(), db::Connection::OpenMode::ReadWrite);
  if (!conn) return storage_code(kSyncStorageUnavailable);
  if (!conn->set_busy_timeout_ms(kReceiveStorageBusyTimeoutMs)) return storage_code(kSyncStorageUnavailable);
  return std::make_unique<db::Connection>(std::move(conn).value());
}

// Compares the exact stored text, so pass the managed path (`target`), not the absolute
// `target_path`.
Result<bool> managed_path_in_use(const db::Connection& conn, std::string_view managed_path) {
  auto found = conn.query_i64("SELECT EXISTS(SELECT 1 FROM asset_files WHERE managed_path = ?1)",
                              {db::SqlValue(std::string(managed_path))});
  if (!found) return storage_code(kSyncStorageUnavailable);
  return *found != 0;
}

Status<> remove_unreferenced_received_file(const IncomingFile& file) {
  return remove_unreferenced_received_file(file, {});
}

Status<> remove_unreferenced_received_file(const IncomingFile& file, const std::function<void()>& before_lock) {
  TOVA_CHECK(check_receive_directory(file));
  // Done before the database is opened, so the temporary file goes even if the target has to stay.
  TOVA_CHECK(remove_regular_file(file.temporary_path));
  reached_crash_point(CrashPoint::ReceiveTemporaryRemoved);
  TOVA_TRY(const auto first_sight, examine_received_target(file.target_path));
  if (!first_sight) return ok_status();
  const ReceivedFileIdentity seen = file_identity_of(*first_sight);

  TOVA_TRY(const auto conn, open_receive_storage(file.database_path));
  TOVA_TRY(const bool referenced, managed_path_in_use(*conn, file.target));
  if (referenced) return ok_status();
  if (seen.size != file.entry.size) return storage_code(kSyncFileChanged);
  // A target still as committed is ours without reading it; anything else must prove its content.
  if (!file.committed_identity || *file.committed_identity != seen) {
    // Hashing happens before the write lock is taken, so reading a large file does not hold up
    // other writers.
    TOVA_CHECK(check_received_target_content(file.target_path, seen.size, file.entry.sha256));
  }

  if (before_lock) before_lock();
  // Takes the write lock at once instead of at a first write; if it cannot be had, the target
  // stays.
  if (!conn->execute_batch("BEGIN IMMEDIATE")) return storage_code(kSyncStorageUnavailable);
  // The transaction only holds the write lock so no writer can register the target while it is
  // removed; it never writes, so it always ends in ROLLBACK.
  Status<> removed = remove_received_target_locked(*conn, file, seen);
  (void)conn->execute_batch("ROLLBACK");
  return removed;
}

}  // namespace tova::lan_sync
