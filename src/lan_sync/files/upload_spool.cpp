/*
 * Receives files in chunks into temporary spool files and turns complete ones into prepared files
 * shared by digest. An upload starts in prepare_file_upload, which reserves its full size and
 * creates the file; accept_chunk then appends at the received count, and the last byte leads to
 * complete_upload. All of them work on the one FileTableState under table.mutex, where uploads and
 * references are keyed by owner and digest but prepared files by digest alone. Space is reserved
 * before any data arrives and must be given back on each path that drops an upload, or the limits
 * would drift.
 */
#include "lan_sync/files/upload_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/file_table.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/local/transfer_file.h"

namespace tova::lan_sync {
namespace {

Err<std::string> spool_code(std::string_view text) { return err(std::string(text)); }

// Stops at the maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. A wrapped sum
// would be small and slip under the limits it is compared with.
std::uint64_t spool_saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Writes all of `chunk` at `offset`; false on any failure. Positional, so a chunk repeated after
// a failed write lands on the bytes that failure left instead of after them.
bool spool_write_at(const std::filesystem::path& path, std::uint64_t offset, std::span<const std::uint8_t> chunk) {
  // There is no O_CREAT, because the file must exist since prepare_file_upload; if it has vanished
  // the write fails instead of starting a new file without the earlier chunks.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  if (pwrite_all(fd.get(), chunk.data(), chunk.size(), offset) != 0) return false;
  // close can report a late write error, so its result counts. release gives up the descriptor
  // first, which keeps UniqueFd from closing it twice.
  return ::close(fd.release()) == 0;
}

// A file that is already gone counts as deleted, so repeating a deletion succeeds.
bool spool_unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// The last chunk of an upload came in: the upload leaves the table and becomes the prepared file
// of its digest, merges into the one already there, or is thrown away.
Result<std::uint64_t> complete_upload(ReceiveRegistry& registry, FileTableState& state,
                                      std::map<std::string, FileUpload, std::less<>>::iterator entry) {
  // The key is copied and the upload moved out before the erase, which destroys both in the table.
  const std::string key = entry->first;
  FileUpload upload = std::move(entry->second);
  state.uploads.erase(entry);
  const std::string digest = hex_lower(upload.digest.finish());
  if (digest != upload.file.sha256) {
    // The reservation is given back here only on the two failure paths; after success the count
    // stays as publishing left it.
    take_off_reserved_bytes(state, upload.file.size);
    (void)spool_unlink(upload.path);
    return spool_code(kSyncFileHashMismatch);
  }
  // The owner is cut out from the end because it may contain colons itself. For "receive:t1" and a
  // 64-character digest the key has 75 characters, and 75 - 1 - 64 leaves the first 10.
  const std::string owner = key.substr(0, key.size() - 1 - upload.file.sha256.size());
  if (auto published = publish_prepared_file_locked(registry, state, owner, upload.file, upload.path); !published) {
    take_off_reserved_bytes(state, upload.file.size);
    (void)spool_unlink(upload.path);
    return err(std::move(published).error());
  }
  // After a merge the spool copy is left over; after a move nothing is at the path any more.
  (void)spool_unlink(upload.path);
  return upload.file.size;
}

}  // namespace

std::string upload_key(std::string_view owner, std::string_view sha256) {
  std::string key;
  key.reserve(owner.size() + 1 + sha256.size());
  key.append(owner).append(":").append(sha256);
  return key;
}

Result<std::uint64_t> prepare_file_upload(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file) {
  TOVA_CHECK(validate_transfer_file(file));
  RegistryFileTable& table = registry.files;
  if (table.stopped.load(std::memory_order_acquire)) return spool_code(kSyncStopped);
  // A directory problem is reported before the table is locked, even for an upload that could have
  // been resumed.
  TOVA_CHECK(lan_temp_dir(registry));
  const std::string key = upload_key(owner, file.sha256);
  {
    PoisonLock lock(table.mutex);
    if (table.mutex.poisoned()) return spool_code(kSyncStateUnavailable);
    FileTableState& state = table.state;
    // The owner's own upload is looked up before the prepared files, so it continues even if
    // another owner has completed the same digest meanwhile, and merges at its end.
    if (const auto running = state.uploads.find(key); running != state.uploads.end()) {
      const FileUpload& upload = running->second;
      if (upload.cancelled) return spool_code(kSyncTransferCancelled);
      if (upload.file.name != file.name || upload.file.size != file.size) return spool_code(kSyncFileChanged);
      return upload.received;
    }
    // The name is not compared: equal content under another name shares the prepared file, and
    // returning the size tells the sender that nothing is left to send.
    if (const auto prepared = state.prepared.find(file.sha256); prepared != state.prepared.end()) {
      if (prepared->second.size != file.size) return spool_code(kSyncFileChanged);
      state.references.insert(key);
      return file.size;
    }
    // Uploads that were cancelled but not deleted still count here. The byte limit is inclusive:
    // with 15 GiB of 16 reserved, a file of 1 GiB fits and one byte more does not.
    if (state.prepared.size() >= kMaxPreparedFiles || state.uploads.size() >= kMaxFileUploads ||
        spool_saturating_add(state.reserved_bytes, file.size) > kMaxReservedFileBytes) {
      return spool_code(kSyncFileSpoolFull);
    }
    TOVA_TRY(const std::string dir, lan_temp_dir(registry));
    std::filesystem::path path = std::filesystem::path(dir) / ("upload-" + unique_temp_stem());
    // Stems never repeat, so an entry already there is not ours to truncate.
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    // The whole size at once, as a hole, so its pages can be read in ahead of the writes; every
    // byte is still written before the upload completes.
    if (created.get() < 0 || ::ftruncate(created.get(), static_cast<off_t>(file.size)) != 0 ||
        ::close(created.release()) != 0) {
      (void)spool_unlink(path);
      return spool_code(kSyncFileWriteFailed);
    }
    // The full size is reserved, not just what has arrived. It is added only once the file exists,
    // so the failures above have nothing to undo.
    state.reserved_bytes += file.size;
    state.uploads.emplace(key, FileUpload{.file = file, .path = std::move(path)});
  }
  // An empty file has no last chunk to complete it, so an empty one is sent here. This must stay
  // outside the block above, because accept_file_chunk locks the same mutex.
  if (file.size == 0) TOVA_CHECK(accept_file_chunk(registry, owner, file.sha256, 0, {}));
  return 0;
}

namespace {

// `owned`, when given, holds the bytes of `chunk`, which the digest then takes over uncopied.
Result<std::uint64_t> accept_chunk(ReceiveRegistry& registry, std::string_view owner, std::string_view sha256,
                                   std::uint64_t offset, std::span<const std::uint8_t> chunk,
                                   std::vector<std::uint8_t>* owned) {
  RegistryFileTable& table = registry.files;
  if (table.stopped.load(std::memory_order_acquire)) return spool_code(kSyncStopped);
  if (chunk.size() > kMaxFileChunkBytes) return spool_code(kSyncFileInvalid);
  // The lock is held through the write and the hashing, so chunks reach the file and the digest in
  // the same order.
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return spool_code(kSyncStateUnavailable);
  FileTableState& state = table.state;
  const std::string key = upload_key(owner, sha256);
  // Handles a chunk repeated after completion, for instance when the first answer was lost. The
  // offset is not looked at.
  if (state.references.contains(key)) {
    if (const auto prepared = state.prepared.find(sha256); prepared != state.prepared.end()) {
      return prepared->second.size;
    }
  }
  const auto entry = state.uploads.find(key);
  if (entry == state.uploads.end()) return spool_code(kSyncFileNotReady);
  FileUpload& upload = entry->second;
  if (upload.cancelled) return spool_code(kSyncTransferCancelled);
  // With 1000 of 1500 bytes received, 500 bytes at offset 1000 complete the file; 600 bytes there
  // would end at 1600 and are refused, as is any chunk at offset 500.
  if (offset != upload.received || spool_saturating_add(offset, chunk.size()) > upload.file.size) {
    return spool_code(kSyncFileInvalidOffset);
  }
  // A failed write returns before the digest and the count change, so the same chunk can be sent
  // again.
  if (!chunk.empty() && !spool_write_at(upload.path, upload.received, chunk)) return spool_code(kSyncFileWriteFailed);
  // The size is noted first: once the vector is moved, its bytes belong to the digest and chunk
  // must not be read any more.
  const std::size_t written = chunk.size();
  if (owned != nullptr)
    upload.digest.update(std::move(*owned));
  else
    upload.digest.update(chunk);
  upload.received += written;
  upload.warmer.advance(upload.path, upload.received, upload.file.size);
  if (upload.received < upload.file.size) return upload.received;
  // This erases the entry, so neither entry nor upload may be used afterwards.
  return complete_upload(registry, state, entry);
}

}  // namespace

Result<std::uint64_t> accept_file_chunk(ReceiveRegistry& registry, std::string_view owner, std::string_view sha256,
                                        std::uint64_t offset, std::span<const std::uint8_t> chunk) {
  return accept_chunk(registry, owner, sha256, offset, chunk, nullptr);
}

Result<std::uint64_t> accept_owned_file_chunk(ReceiveRegistry& registry, std::string_view owner,
                                              std::string_view sha256, std::uint64_t offset,
                                              std::vector<std::uint8_t>&& chunk) {
  // The same vector is passed twice, as the bytes to write and as the storage to give away.
  return accept_chunk(registry, owner, sha256, offset, chunk, &chunk);
}

Status<> hold_prepared_file(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file) {
  TOVA_CHECK(validate_transfer_file(file));
  RegistryFileTable& table = registry.files;
  if (table.stopped.load(std::memory_order_acquire)) return spool_code(kSyncStopped);
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return spool_code(kSyncStateUnavailable);
  // Lookup and insertion share one lock, so the prepared file cannot be deleted between them.
  const auto prepared = table.state.prepared.find(file.sha256);
  if (prepared == table.state.prepared.end() || prepared->second.size != file.size) {
    return spool_code(kSyncFileNotReady);
  }
  table.state.references.insert(upload_key(owner, file.sha256));
  return ok_status();
}

Status<> release_prepared_file(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file) {
  TOVA_CHECK(validate_transfer_file(file));
  RegistryFileTable& table = registry.files;
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return spool_code(kSyncStateUnavailable);
  // A missing reference is no error, and the deletion below is tried either way. The stopped flag
  // is not consulted, so references can be dropped after a stop.
  if (const auto held = table.state.references.find(upload_key(owner, file.sha256));
      held != table.state.references.end()) {
    table.state.references.erase(held);
  }
  return release_prepared_file_if_unreferenced(registry, table.state, file.sha256);
}

void discard_file_upload(ReceiveRegistry& registry, std::string_view owner, std::string_view sha256) noexcept {
  RegistryFileTable& table = registry.files;
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return;
  FileTableState& state = table.state;
  const std::string key = upload_key(owner, sha256);
  if (const auto entry = state.uploads.find(key); entry != state.uploads.end()) {
    FileUpload& upload = entry->second;
    // Marked before the deletion is tried: if that fails, the entry that stays refuses further
    // chunks, and a later discard tries again.
    upload.cancelled = true;
    // A spool file that cannot be deleted keeps its bytes reserved, so the limits stay true.
    if (spool_unlink(upload.path)) {
      take_off_reserved_bytes(state, upload.file.size);
      state.uploads.erase(entry);
    }
  }
  if (const auto held = state.references.find(key); held != state.references.end()) state.references.erase(held);
  (void)release_prepared_file_if_unreferenced(registry, state, sha256);
}

}  // namespace tova::lan_sync
