/*
 * Copies a local file into the registry's LAN temporary directory, hashes it in the same pass and
 * serves prepared files back in chunks. prepare_transfer_file checks the source, reserves its size
 * in the registry and runs stage_outgoing_file, which copies, compares and publishes under the
 * digest. The reservation is taken before the first byte is written and handed back if any later
 * step fails. The registry is the shared state: its stop flag ends a running copy, and
 * read_sync_file_chunk looks prepared files up in it.
 */
#include "lan_sync/files/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/transfer_images.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/session_tables.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/session/storage_session.h"
#include "storage/assets_fs.h"

namespace tova::lan_sync {
namespace {

Err<std::string> staging_code(std::string_view text) { return err(std::string(text)); }

// The caller's check runs first, so its text is the one returned when the registry has been
// stopped as well.
Status<> staging_cancelled(const StagingCancelCheck& cancel, const ReceiveRegistry& registry) {
  if (cancel) TOVA_CHECK(cancel());
  if (registry.files.stopped.load(std::memory_order_acquire)) return staging_code(kSyncStopped);
  return ok_status();
}

StagingSourceStamp staging_stamp_of(const struct stat& st) {
  return StagingSourceStamp{.size = static_cast<std::uint64_t>(st.st_size),
                            .has_mtime = true,
                            .mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                            .mtime_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Two stamps without a time count as equal, but a stamp with a time never equals one without.
// Nanoseconds count: 100 s + 5 ns and 100 s + 6 ns differ.
bool same_mtime(const StagingSourceStamp& a, const StagingSourceStamp& b) {
  if (a.has_mtime != b.has_mtime) return false;
  return !a.has_mtime || (a.mtime_seconds == b.mtime_seconds && a.mtime_nanoseconds == b.mtime_nanoseconds);
}

// Reads up to `size` bytes, retrying interruptions; -1 on a read error.
ssize_t staging_read(int fd, std::uint8_t* buffer, std::size_t size) {
  // A return of 0 means end of file and is passed on like any other count; errno is looked at only
  // after a negative result.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

// The counter is what makes the stem unique within a process, since the clock can repeat or step
// back; relaxed order is enough because the atomic increment alone hands out distinct values.
// Process 4211 might get "4211-1700000000000000000-0" first, and its next stem ends in "-1".
std::string unique_temp_stem() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::to_string(::getpid()) + "-" + std::to_string(nanoseconds < 0 ? 0 : nanoseconds) + "-" +
         std::to_string(sequence);
}

Result<SyncFile> stage_outgoing_file(const std::filesystem::path& staging_path, SyncFile description, int source_fd,
                                     const StagingSourceStamp& first, const StagingProgress& progress,
                                     const StagingCancelCheck& cancel, ReceiveRegistry& registry,
                                     std::string_view owner) {
  // O_EXCL makes an existing entry at this path a failure instead of something to overwrite.
  UniqueFd staged(::open(staging_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (staged.get() < 0) return staging_code(kSyncFileWriteFailed);
  // One buffer for the whole copy, and the digest taken on the way: the source is read once.
  std::vector<std::uint8_t> buffer(kMaxFileChunkBytes);
  Sha256 hash;
  const std::uint64_t size = description.size;
  std::uint64_t copied = 0;
  // Reported before any read, so an empty file still produces one progress call.
  if (progress) progress(0, size);
  for (;;) {
    // Also runs before the read that finds the end. With full reads a 1,200,000-byte file is
    // copied as 524,288 + 524,288 + 151,424 bytes, and this check runs four times.
    TOVA_CHECK(staging_cancelled(cancel, registry));
    const ssize_t n = staging_read(source_fd, buffer.data(), buffer.size());
    if (n < 0) return staging_code(kSyncFileUnavailable);
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // Tested before the write, so a source that keeps growing cannot push the copy past the
    // reserved size. With size 1,000, a read that brings the total to 1,001 ends here and none of
    // that chunk is written.
    if (copied > size) return staging_code(kSyncFileChanged);
    if (!assets_fs::write_all(staged.get(), buffer.data(), static_cast<std::size_t>(n))) {
      return staging_code(kSyncFileWriteFailed);
    }
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    if (progress) progress(copied, size);
  }
  struct stat last {};
  // Taken from the open descriptor, not the path, so it describes the very file the bytes came
  // from even if the path now names another one.
  if (::fstat(source_fd, &last) != 0) return staging_code(kSyncFileUnavailable);
  // A file rewritten in place keeps its length; only its modification time tells.
  if (copied != size || !same_mtime(first, staging_stamp_of(last))) return staging_code(kSyncFileChanged);
  // The content must be on disk before a digest is published for it. release() gives up ownership
  // first, so the descriptor is not closed a second time by UniqueFd, and an error from close
  // still counts as a failed write.
  if (fsync_retrying(staged.get()) != 0 || ::close(staged.release()) != 0) return staging_code(kSyncFileWriteFailed);
  // Last point at which a cancellation can stop the file from being published; syncing a large
  // copy may have taken a while.
  TOVA_CHECK(staging_cancelled(cancel, registry));
  // Replaces the placeholder digest that the description carried through validation; publishing
  // needs the real one.
  description.sha256 = hex_lower(hash.finish());
  TOVA_CHECK(publish_prepared_file(registry, owner, description, staging_path));
  return description;
}

Result<SyncFile> prepare_transfer_file(ReceiveRegistry& registry, std::string_view source_path, std::string_view name,
                                       const StagingProgress& progress, const StagingCancelCheck& cancel,
                                       std::string_view owner) {
  TOVA_CHECK(staging_cancelled(cancel, registry));
  TOVA_CHECK(sync_file_location_scheme(source_path));
  const std::filesystem::path path{std::string(source_path)};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return staging_code(kSyncFileUnavailable);
  if (!S_ISREG(st.st_mode)) return staging_code(kSyncFileNotRegular);
  // Opened without waiting: something swapped in for the file after the check is not waited on.
  auto opened = open_without_waiting(path);
  if (!opened) return staging_code(kSyncFileUnavailable);
  // Repeats the check on what was really opened, because the path may have come to name something
  // else since the stat above.
  if (!S_ISREG(opened->st.st_mode)) return staging_code(kSyncFileNotRegular);
  // Stamped before the first read, so a change made at any time during the copy shows up in the
  // comparison at its end.
  const StagingSourceStamp first = staging_stamp_of(opened->st);

  // The digest is not known until the copy ends; the placeholder lets the name and size be
  // validated before any disk space is used.
  SyncFile description{.name = std::string(name), .size = first.size, .sha256 = std::string(kPlaceholderSha256)};
  TOVA_CHECK(validate_transfer_file(description));
  // Called here only for its error: a directory that cannot be had fails the call before bytes are
  // reserved.
  TOVA_CHECK(lan_temp_dir(registry));
  TOVA_CHECK(reserve_file_bytes(registry, description.size));

  // Wrapped in a lambda so that an early return, such as TOVA_TRY's, ends only the lambda and
  // still reaches the release of the reservation below.
  Result<SyncFile> staged = [&]() -> Result<SyncFile> {
    TOVA_TRY(const std::string dir, lan_temp_dir(registry));
    const std::filesystem::path staging_path = std::filesystem::path(dir) / ("prepare-" + unique_temp_stem());
    Result<SyncFile> result =
        stage_outgoing_file(staging_path, description, opened->fd.get(), first, progress, cancel, registry, owner);
    // After a publication nothing is left at the staging path; after a failure the copy goes.
    (void)::unlink(staging_path.c_str());
    return result;
  }();
  // Gives back exactly the amount reserved above. On success it stays in place for the published
  // file.
  if (!staged) release_reserved_file_bytes(registry, description.size);
  return staged;
}

Result<std::vector<std::uint8_t>> read_sync_file_chunk(ReceiveRegistry& registry, const SyncFile& file,
                                                       std::uint64_t offset) {
  // Also keeps the subtraction below from wrapping around. An offset equal to the size is allowed
  // and yields an empty chunk.
  if (offset > file.size) return staging_code(kSyncFileInvalidOffset);
  TOVA_TRY(const std::string path, prepared_file_path(registry, file));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return staging_code(kSyncFileUnavailable);
  // For a 1,000,000-byte file, offset 0 gives 524,288 bytes, offset 524,288 gives the remaining
  // 475,712 and offset 1,000,000 gives none.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file.size - offset, kMaxFileChunkBytes)));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // A read may return less than asked for, so each round continues at offset + got until the
    // chunk is full.
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // A prepared file shorter than its entry is broken, not a short chunk.
    if (n <= 0) return staging_code(kSyncFileUnavailable);
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Only the name is taken from the description; size and digest come from the fresh copy. With no
// progress or cancel callback, the registry's stop flag is the one thing that can cancel the copy.
Result<SyncFile> prepare_session_transfer_file(SyncStorageSession& session, const std::filesystem::path& path,
                                               const SyncFile& description, std::string_view upload_name) {
  if (!session.tables) return staging_code(kSyncNotRunning);
  return prepare_transfer_file(*session.tables, path.string(), description.name, {}, {}, upload_name);
}

}  // namespace tova::lan_sync
