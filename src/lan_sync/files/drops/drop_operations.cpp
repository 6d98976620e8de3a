/*
 * Keeps each dropped file as a table entry with its own folder and file on disk, and moves it from
 * begin through appends in order to finish. The four operations that take a DropFileState lock the
 * table once and hold the guard until they return; the helpers taking a DropTable or PendingDrop
 * rely on that lock. An entry's `written` counts the accepted bytes, while the table's
 * `reserved_bytes` adds up declared sizes. Once an append or finish has found its owned entry, a
 * refusal goes through end_drop. A finished drop stays in the table, file included, until it is
 * discarded.
 */
#include "lan_sync/files/drops/drop_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/drops/drop_table.h"
#include "lan_sync/files/portable_names.h"
#include "lan_sync/files/receive_spool.h"

namespace tova::lan_sync {
namespace {

Err<std::string> drop_error(std::string_view code) { return err(std::string(code)); }

// Stops at the maximum instead of wrapping, because a wrapped sum would look small and pass the
// limit checks. The comparison is made before adding: for a = max - 2 and b = 5, a is greater than
// max - 5, so the answer is max.
std::uint64_t drop_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A refusal that ends the drop: it is discarded (a failure of that is dropped) and the idle
// directory released before the code is answered.
Err<std::string> end_drop(DropTable& table, const std::string& id, std::string_view code) {
  (void)discard_dropped_file(table, id);
  // Does nothing while other drops are pending, or when the discard failed and put its entry back.
  release_idle_drop_temp_dir(table);
  return drop_error(code);
}

// The entry `peer_id` may work on: an unknown id and another owner leave everything as it was.
Result<PendingDrop*> owned_drop(DropTable& table, const std::string& peer_id, const std::string& id) {
  auto found = table.pending.find(id);
  if (found == table.pending.end()) return drop_error(kSyncFileNotReady);
  if (found->second.peer_id != peer_id) return drop_error(kSyncSessionExpired);
  // Points into the table, so it is valid only under the caller's lock and until the entry is
  // erased.
  return &found->second;
}

// The checks and the write of one chunk once the entry is known; the code of a refusal.
Status<> write_drop_chunk(PendingDrop& drop, std::uint64_t offset, std::span<const std::uint8_t> chunk) {
  // The file is closed after a finish, and also when a discard could not remove the folder and
  // kept the entry.
  if (drop.finished || drop.file.get() < 0) return drop_error(kSyncFileNotReady);
  // Chunks must follow each other without gap or repeat. With size 100 and 60 written, offset 60
  // takes up to 40 bytes; 41 bytes or offset 50 is refused.
  if (offset != drop.written || drop_saturating_add(drop.written, chunk.size()) > drop.size)
    return drop_error(kSyncFileInvalidOffset);
  struct stat st {};
  // Looks at the open descriptor, so it examines the file being written even if its name now leads
  // elsewhere.
  if (::fstat(drop.file.get(), &st) != 0) return drop_error(kSyncFileUnavailable);
  if (!S_ISREG(st.st_mode)) return drop_error(kSyncFileNotRegular);
  // Someone else truncated or extended it: what was accepted is no longer what is there.
  if (static_cast<std::uint64_t>(st.st_size) != drop.written) return drop_error(kSyncFileChanged);
  if (pwrite_all(drop.file.get(), chunk.data(), chunk.size(), drop.written) != 0) return drop_error(kSyncFileWriteFailed);
  // Advances only after the whole chunk is written. A failed write may leave part of it in the
  // file, but the caller then ends the drop.
  drop.written += chunk.size();
  return ok_status();
}

// The checks and the flush of a finish once the entry is known.
Status<> complete_drop(PendingDrop& drop) {
  // An empty file passes with 0 of 0 bytes, so it can be finished without an append.
  if (drop.written != drop.size) return drop_error(kSyncFileChanged);
  struct stat st {};
  // Checks the name rather than the descriptor, because the path is what the caller receives;
  // lstat does not follow a link standing there.
  if (::lstat(drop.path.c_str(), &st) != 0) return drop_error(kSyncFileUnavailable);
  if (!S_ISREG(st.st_mode)) return drop_error(kSyncFileNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) != drop.size) return drop_error(kSyncFileChanged);
  // A closed file is accepted only on a repeated finish. Otherwise the entry is left from a failed
  // discard and cannot be completed.
  if (drop.file.get() < 0 && !drop.finished) return drop_error(kSyncFileNotReady);
  if (drop.file.get() >= 0) {
    // Must come before the close: closing alone does not force the data to the device. `finished`
    // is set only once this has succeeded.
    if (fsync_retrying(drop.file.get()) != 0) return drop_error(kSyncFileWriteFailed);
    drop.file = UniqueFd();
  }
  drop.finished = true;
  // The command answers the path as a JSON value, while a file system path may hold other bytes. A
  // refusal here still ends the drop, although it was just marked finished.
  if (!is_valid_utf8(drop.path.string())) return drop_error(kSyncFileInvalid);
  return ok_status();
}

// Steps after the limits: the directory, the id, the drop's folder and its file, then the entry.
Result<std::string> create_pending_drop(DropTable& table, const std::string& peer_id, const std::string& name,
                                        std::uint64_t size) {
  // Made by the first drop and shared by the following ones; after an idle release the next begin
  // makes a new one.
  if (!table.temp_dir) {
    TOVA_TRY(LanTempDir created, create_lan_temp_dir(kLanTempKindDrops));
    table.temp_dir.emplace(std::move(created));
  }
  TOVA_TRY(std::string id, new_receive_nonce());
  const std::filesystem::path directory = std::filesystem::path(table.temp_dir->path) / id;
  TOVA_CHECK(create_drop_directory(directory));
  const std::filesystem::path path = directory / name;
  // O_EXCL refuses a name that already exists, even as a link, and O_CLOEXEC keeps the descriptor
  // out of programs started later.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // No entry exists yet, so no later discard would find this folder; it has to be removed here.
  if (file.get() < 0) {
    (void)remove_lan_temp_entry(table.temp_dir->path, id);
    release_idle_drop_temp_dir(table);
    return drop_error(kSyncFileWriteFailed);
  }
  // Counts the declared size, not the bytes received, and comes after the last step that can
  // refuse, so a failed begin leaves the total unchanged. The discard subtracts the same size.
  table.reserved_bytes = drop_saturating_add(table.reserved_bytes, size);
  PendingDrop drop;
  drop.peer_id = peer_id;
  drop.directory = directory;
  drop.path = path;
  drop.size = size;
  drop.file = std::move(file);
  table.pending.emplace(id, std::move(drop));
  return id;
}

}  // namespace

bool is_valid_drop_name(std::string_view name) { return is_portable_file_name(name); }

Status<> create_drop_directory(const std::filesystem::path& path) {
  // mkdir also fails when the folder exists, so two drops can't share one.
  if (::mkdir(path.c_str(), 0700) != 0) return drop_error(kSyncFileWriteFailed);
  return ok_status();
}

Result<std::string> read_drop_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view name) {
  // The first header with a matching name decides; a later duplicate is not looked at.
  for (const auto& [key, value] : headers) {
    if (!equal_ignore_ascii_case(key, name)) continue;
    if (value.empty()) return drop_error(kSyncFileInvalid);
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return drop_error(kSyncFileInvalid);
    return value;
  }
  return drop_error(kSyncFileInvalid);
}

Result<std::uint64_t> parse_drop_offset(std::string_view text) {
  // Takes off one sign at most: "+12" gives 12, "+" is left empty and refused, and "++1" fails at
  // the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return drop_error(kSyncFileInvalidOffset);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return drop_error(kSyncFileInvalidOffset);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value can't wrap. After 1844674407370955161 a digit 5 still
    // fits and gives the 64-bit maximum, while a 6 lowers the bound by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return drop_error(kSyncFileInvalidOffset);
    value = value * 10 + digit;
  }
  return value;
}

Result<std::string> begin_pending_drop(DropFileState& drops, const std::string& peer_id, const std::string& name,
                                       std::uint64_t size) {
  // The name is joined straight onto the drop's folder, and std::filesystem lets an absolute name
  // replace the folder altogether, so the rule must hold before any path is built.
  if (!is_valid_drop_name(name)) return drop_error(kSyncFileInvalid);
  if (size > kMaxDropFileBytes) return drop_error(kSyncFileTooLarge);
  TOVA_TRY(PoisonGuard<DropTable> table, lock_drop_table(drops));
  // Tested under the same lock that covers the creation, so two begins can't both take the last
  // place. With a 16 GiB limit and two drops of 6 GiB declared, a third of 6 GiB would make 18 and
  // is refused.
  if (table->pending.size() >= kMaxPendingDrops || drop_saturating_add(table->reserved_bytes, size) > kMaxDropSpoolBytes)
    return drop_error(kSyncFileSpoolFull);
  return create_pending_drop(*table, peer_id, name, size);
}

Status<> append_drop_chunk(DropFileState& drops, const std::string& peer_id, const std::string& id,
                           std::uint64_t offset, std::span<const std::uint8_t> chunk) {
  TOVA_TRY(PoisonGuard<DropTable> table, lock_drop_table(drops));
  TOVA_TRY(PendingDrop* drop, owned_drop(*table, peer_id, id));
  auto written = write_drop_chunk(*drop, offset, chunk);
  // May erase the entry, so `drop` must not be used afterwards.
  if (!written) return end_drop(*table, id, written.error());
  return ok_status();
}

Result<std::string> finish_pending_drop(DropFileState& drops, const std::string& peer_id, const std::string& id) {
  TOVA_TRY(PoisonGuard<DropTable> table, lock_drop_table(drops));
  TOVA_TRY(PendingDrop* drop, owned_drop(*table, peer_id, id));
  auto completed = complete_drop(*drop);
  if (!completed) return end_drop(*table, id, completed.error());
  // The entry stays and keeps its reserved bytes, so the path remains usable until the drop is
  // discarded.
  return drop->path.string();
}

Status<> discard_owned_drop(DropFileState& drops, const std::string& peer_id, const std::string& id) {
  TOVA_TRY(PoisonGuard<DropTable> table, lock_drop_table(drops));
  auto found = table->pending.find(id);
  if (found != table->pending.end() && found->second.peer_id != peer_id) return drop_error(kSyncSessionExpired);
  // An id not in the table passes the owner test above and succeeds here, so a discard can be
  // repeated. On failure the entry is kept and the caller may try again.
  TOVA_CHECK(discard_dropped_file(*table, id));
  release_idle_drop_temp_dir(*table);
  return ok_status();
}

}  // namespace tova::lan_sync
