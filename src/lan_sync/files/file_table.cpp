/*
 * Keeps one copy of each file content on disk, named by its SHA-256, and counts its bytes against
 * shared limits. A file enters by reserving its size, being written in the registry's directory
 * and then being published, which renames it and records who needs it. It leaves once no reference
 * and no live upload names its digest. The table lock guards this state; the directory lock is
 * taken while the table lock is held, so taking them in reverse order could deadlock. The class
 * methods hand their work to free functions, many of which live with the staging and upload code.
 */
#include "lan_sync/files/file_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "lan_sync/codes.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/files/staging.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/files/upload_spool.h"

namespace tova::lan_sync {
namespace {

Err<std::string> table_code(std::string_view text) { return err(std::string(text)); }

}  // namespace

// Clamping keeps the unsigned count from wrapping: taking 5 off 3 leaves 0, not a huge number that
// would make later reservations fail as full.
void take_off_reserved_bytes(FileTableState& state, std::uint64_t size) noexcept {
  state.reserved_bytes -= std::min(state.reserved_bytes, size);
}

Result<std::string> prepared_file_path(ReceiveRegistry& registry, const SyncFile& file) {
  TOVA_CHECK(validate_transfer_file(file));
  RegistryFileTable& table = registry.files;
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return table_code(kSyncStateUnavailable);
  const auto prepared = table.state.prepared.find(file.sha256);
  if (prepared == table.state.prepared.end() || prepared->second.size != file.size) return table_code(kSyncFileNotReady);
  TOVA_TRY(const std::string dir, lan_temp_dir(registry));
  // The lock ends with this return, so the path stays good only while a reference or live upload
  // keeps the file from being deleted.
  return (std::filesystem::path(dir) / file.sha256).string();
}

Status<> reserve_file_bytes(ReceiveRegistry& registry, std::uint64_t size) {
  RegistryFileTable& table = registry.files;
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return table_code(kSyncStateUnavailable);
  const std::uint64_t reserved = table.state.reserved_bytes;
  // Overflow is tested before adding: with 10 reserved and a size of UINT64_MAX the total
  // saturates and is refused, where a wrapped sum of 9 would pass.
  const std::uint64_t total = reserved > UINT64_MAX - size ? UINT64_MAX : reserved + size;
  // Both limits are checked before the count changes, so a refusal leaves nothing to give back. A
  // total equal to the byte limit still passes.
  if (table.state.prepared.size() >= kMaxPreparedFiles || total > kMaxReservedFileBytes) {
    return table_code(kSyncFileSpoolFull);
  }
  table.state.reserved_bytes = total;
  return ok_status();
}

void release_reserved_file_bytes(ReceiveRegistry& registry, std::uint64_t size) noexcept {
  RegistryFileTable& table = registry.files;
  PoisonLock lock(table.mutex);
  if (!table.mutex.poisoned()) take_off_reserved_bytes(table.state, size);
}

Status<> publish_prepared_file(ReceiveRegistry& registry, std::string_view owner, const SyncFile& file,
                               const std::filesystem::path& written) {
  TOVA_CHECK(validate_transfer_file(file));
  RegistryFileTable& table = registry.files;
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return table_code(kSyncStateUnavailable);
  return publish_prepared_file_locked(registry, table.state, owner, file, written);
}

// The error returns come before the table changes, so after a failure the caller still owns both
// its reservation and its written file.
Status<> publish_prepared_file_locked(ReceiveRegistry& registry, FileTableState& state, std::string_view owner,
                                      const SyncFile& file, const std::filesystem::path& written) {
  if (const auto existing = state.prepared.find(file.sha256); existing != state.prepared.end()) {
    if (existing->second.size != file.size) return table_code(kSyncFileChanged);
    // The file already held serves this owner too; the new copy is the caller's to remove.
    take_off_reserved_bytes(state, file.size);
  } else {
    // A prepared file's size on disk is its entry's: anything else is not published.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path fails the regular-file test
    // below instead of passing on its target's type and size.
    if (::lstat(written.c_str(), &st) != 0) return table_code(kSyncFileUnavailable);
    if (!S_ISREG(st.st_mode)) return table_code(kSyncFileNotRegular);
    if (static_cast<std::uint64_t>(st.st_size) != file.size) return table_code(kSyncFileChanged);
    TOVA_TRY(const std::string dir, lan_temp_dir(registry));
    const std::filesystem::path target = std::filesystem::path(dir) / file.sha256;
    // The move comes before the entry is added, so a failed rename cannot leave an entry whose
    // file is not in place.
    if (::rename(written.c_str(), target.c_str()) != 0) return table_code(kSyncFileWriteFailed);
    state.prepared.emplace(file.sha256, file);
  }
  // The set holds a key once, so publishing again for the same owner adds no second reference.
  state.references.insert(upload_key(owner, file.sha256));
  return ok_status();
}

Status<> release_prepared_file_if_unreferenced(ReceiveRegistry& registry, FileTableState& state,
                                               std::string_view sha256) {
  // Owners may contain colons themselves, as in "receive:<key>", so references are matched from
  // the end. The leading colon makes the whole digest part match.
  const std::string suffix = ":" + std::string(sha256);
  for (const std::string& reference : state.references) {
    if (reference.ends_with(suffix)) return ok_status();
  }
  // A live upload of the same content will want to merge into it.
  for (const auto& [key, upload] : state.uploads) {
    // A cancelled upload remains only because its spool file could not be deleted, so it keeps
    // nothing alive.
    if (!upload.cancelled && upload.file.sha256 == sha256) return ok_status();
  }
  const auto prepared = state.prepared.find(sha256);
  if (prepared == state.prepared.end()) return ok_status();
  PoisonLock lock(registry.dir_mutex);
  if (registry.dir_mutex.poisoned()) return table_code(kSyncStateUnavailable);
  if (!registry.dir) return table_code(kSyncFileNotReady);
  const std::filesystem::path path = std::filesystem::path(registry.dir->path) / std::string(sha256);
  // A file already gone counts as deleted. Any other failure returns before the entry and its
  // bytes are dropped, so the count still covers the file and a later release can try again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return table_code(kSyncFileWriteFailed);
  // The size is read through the iterator, so this must come before the erase that invalidates it.
  take_off_reserved_bytes(state, prepared->second.size);
  state.prepared.erase(prepared);
  return ok_status();
}

Result<std::string> RegistryFileTable::prepared_file_path(const SyncFile& file) {
  // The namespace qualifier is needed here and in the forwards below: an unqualified name would
  // find the member, which takes no registry.
  return lan_sync::prepared_file_path(registry_, file);
}

Status<> RegistryFileTable::hold_prepared_file(std::string_view hold_name, const SyncFile& file) {
  return lan_sync::hold_prepared_file(registry_, hold_name, file);
}

Status<> RegistryFileTable::release_prepared_file(std::string_view hold_name, const SyncFile& file) {
  return lan_sync::release_prepared_file(registry_, hold_name, file);
}

Result<std::uint64_t> RegistryFileTable::prepare_file_upload(std::string_view upload_name, const SyncFile& file) {
  return lan_sync::prepare_file_upload(registry_, upload_name, file);
}

Result<std::uint64_t> RegistryFileTable::accept_file_chunk(std::string_view upload_name, std::string_view sha256,
                                                           std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return lan_sync::accept_file_chunk(registry_, upload_name, sha256, offset, bytes);
}

Result<std::uint64_t> RegistryFileTable::accept_owned_file_chunk(std::string_view upload_name, std::string_view sha256,
                                                                 std::uint64_t offset, std::vector<std::uint8_t>&& bytes) {
  return lan_sync::accept_owned_file_chunk(registry_, upload_name, sha256, offset, std::move(bytes));
}

Result<std::vector<std::uint8_t>> RegistryFileTable::read_sync_file_chunk(const SyncFile& file, std::uint64_t offset) {
  return lan_sync::read_sync_file_chunk(registry_, file, offset);
}

void RegistryFileTable::discard_file_upload(std::string_view upload_name, const SyncFile& file) {
  lan_sync::discard_file_upload(registry_, upload_name, file.sha256);
}

bool RegistryFileTable::holds(std::string_view name_and_sha) {
  PoisonLock lock(mutex);
  if (mutex.poisoned()) return false;
  return state.references.contains(name_and_sha);
}

}  // namespace tova::lan_sync
