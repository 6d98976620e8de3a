/*
 * Turns a prepared file into a published, registered one. The change's name, size and digest are
 * checked first; then the ledger entry is written, the bytes are copied to a temporary file and
 * verified, and the record is committed and handed to the registry under the change's key. Until
 * that hand-over the local record owns the work, so the order of these steps decides what a
 * failure cleans up. The small functions at the end take a record back out and supply lookups and
 * errors.
 */
#include "lan_sync/files/received_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/transfer_images.h"
#include "lan_sync/files/crash_points.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/ledger.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/model/change.h"
#include "storage/assets_fs.h"
#include "storage/db.h"

namespace tova::lan_sync {
namespace fs = std::filesystem;

namespace {

Err<std::string> store_error(std::string_view text) { return err(std::string(text)); }

// The data root is derived from this path, so the ledger, spool and target all rest on one
// resolved spelling of it.
Result<std::string> store_canonical_database(std::string_view database_path) {
  if (database_path.empty()) return store_error(kSyncStorageUnavailable);
  auto canonical = assets_fs::canonical(fs::path(database_path));
  if (!canonical) return store_error(kSyncStorageUnavailable);
  return canonical->string();
}

// An empty function means the receive cannot be cancelled and counts as a pass.
Status<> store_cancel_check(const ReceiveCancelCheck& cancel) {
  if (!cancel) return ok_status();
  return cancel();
}

// Copies exactly `size` bytes while hashing them, so the published file is the one the sender
// described and not merely one of the right length.
Status<> store_copy_verified(int from, int to, std::uint64_t size, std::string_view sha256, ReceiveRegistry& registry,
                       const ReceiveCancelCheck& cancel) {
  std::vector<char> buffer(kReceiveCopyChunkBytes);
  Sha256 hash;
  std::uint64_t remaining = size;
  while (remaining > 0) {
    TOVA_CHECK(store_cancel_check(cancel));
    if (registry.files.stopped.load(std::memory_order_acquire)) return store_error(kSyncStopped);
    // The minimum is taken in 64 bits before narrowing. A size of 1,200,000 is copied as 524,288,
    // 524,288 and 151,424 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    std::size_t got = 0;
    // A read may return less than asked, so the chunk is filled before it is written and hashed.
    while (got < want) {
      const ssize_t n = ::read(from, buffer.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return store_error(kSyncFileUnavailable);
      }
      if (n == 0) return store_error(kSyncFileUnavailable);  // the prepared file ended early
      got += static_cast<std::size_t>(n);
    }
    if (!assets_fs::write_all(to, buffer.data(), got)) return store_error(kSyncFileWriteFailed);
    hash.update(buffer.data(), got);
    remaining -= got;
  }
  // A size of zero skips the loop, and the digest must then be that of empty input.
  if (hex_lower(hash.finish()) != sha256) return store_error(kSyncFileHashMismatch);
  // Flushed before the caller commits, so the published name does not stand for data still waiting
  // to reach the disk.
  if (fsync_retrying(to) != 0) return store_error(kSyncFileWriteFailed);
  return ok_status();
}

}  // namespace

Status<> store_received_file(std::string_view database_path, ReceiveRegistry& registry, const SyncChange& change,
                             const ReceiveCancelCheck& cancel) {
  if (!change.file) return store_error(kSyncFileNotReady);
  const SyncFile& file = *change.file;
  TOVA_TRY(const std::string target, validate_lan_receive_target(received_file_target(change.key, file.name)));
  if (file.size > kMaxTransferFileSize) return store_error(kSyncFileTooLarge);
  // The copy's digest is compared as lowercase text, so an uppercase digest could never match and
  // is refused before anything is written.
  if (!is_lower_hex(file.sha256, 64)) return store_error(kSyncFileInvalid);

  TOVA_TRY(const std::string canonical_db, store_canonical_database(database_path));
  const fs::path data_root = fs::path(canonical_db).parent_path();
  if (data_root.empty()) return store_error(kSyncStorageUnavailable);
  // Splits the folder from the file name: for "assets/files/lan-sync/<hex>/a.txt" the folder
  // passed on ends at "<hex>", without the slash.
  const auto slash = target.rfind('/');
  if (slash == std::string::npos) return store_error(kSyncFileInvalid);

  TOVA_CHECK(ensure_receive_directory(data_root, std::string_view(target).substr(0, slash), true));
  TOVA_TRY(const fs::path spool, open_lan_receive_spool(data_root, true));
  // From here on every failure releases `incoming` unfinished, which abandons what it wrote.
  TOVA_TRY(IncomingFile incoming,
           write_receive_ledger(canonical_db, data_root.string(), spool, target, file.sha256, file.size));
  {
    // O_EXCL refuses a name that already exists, so the copy never overwrites another file. The
    // enclosing block closes both descriptors before the file is probed and committed.
    UniqueFd temporary(::open(incoming.temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              0666));
    if (temporary.get() < 0) return store_error(kSyncFileWriteFailed);
    TOVA_TRY(const std::string prepared, prepared_file_path(registry, file));
    UniqueFd source(::open(prepared.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return store_error(kSyncFileUnavailable);
    TOVA_CHECK(store_copy_verified(source.get(), temporary.get(), file.size, file.sha256, registry, cancel));
  }
  reached_crash_point(CrashPoint::ReceiveTemporaryWritten);
  // The copy loop checks before each chunk, so a cancellation during the last one is first noticed
  // here.
  TOVA_CHECK(store_cancel_check(cancel));

  // Only an ungrouped change whose key contains ":transfer-" is probed as an image. This happens
  // before the commit, so a probe error ends the store with nothing published.
  if (change.key.find(":transfer-") != std::string::npos && !change.group) {
    TOVA_TRY(const auto format, load_transfer_image(incoming.temporary_path, file.name));
    incoming.image_format = format;
  }
  TOVA_CHECK(store_cancel_check(cancel));
  TOVA_CHECK(commit_received_file(incoming));
  // Registered only after the commit, so whoever takes this record by key gets a file already in
  // place. The move gives up the local record's ownership.
  TOVA_CHECK(register_incoming_file(registry, change.key, std::move(incoming)));
  reached_crash_point(CrashPoint::ReceivedFileRegistered);
  return ok_status();
}

Result<std::optional<IncomingFile>> take_received_file_entry(ReceiveRegistry& registry, std::string_view key) {
  // The table's own taker answers none for a poisoned lock; the callers must tell that apart.
  if (registry.incoming_mutex.poisoned()) return store_error(kSyncStateUnavailable);
  std::unique_ptr<IncomingFile> taken = take_incoming_file(registry, key);
  if (!taken) return std::optional<IncomingFile>{};
  // Moves the record out of its heap holder; from here the caller owns it.
  return std::optional<IncomingFile>(std::move(*taken));
}

Result<bool, StorageError> ocr_record_exists(const db::Connection& conn, std::string_view id) {
  auto exists = conn.query_i64("SELECT EXISTS(SELECT 1 FROM ocr_records WHERE id = ?1)", {std::string(id)});
  // Keeps the typed storage error instead of reducing it to a sync code, so the caller sees the
  // database's own failure.
  if (!exists) return err(std::move(exists).error());
  return *exists != 0;
}

// Carries the sync code as the text of an invalid-data error, for callers that return
// StorageError.
StorageError received_file_storage_unavailable_error() {
  return StorageError::invalid_data(std::string(kSyncStorageUnavailable));
}

StorageError received_file_not_ready_error() { return StorageError::invalid_data(std::string(kSyncFileNotReady)); }

}  // namespace tova::lan_sync
