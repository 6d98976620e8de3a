/*
 * Takes a received file from declared intent to its final name so that a crash at any step leaves
 * a ledger entry telling what to clean up. The spool is opened and its marker verified, then
 * `write_receive_ledger` locks the target's ledger file, clears an earlier attempt and syncs a new
 * entry before the record is handed out. `commit_received_file` later links the completed
 * temporary file to its target. The lock travels with the descriptor inside `IncomingFile`, and
 * the `finished` flag decides whether dropping a record abandons its files.
 */
#include "lan_sync/files/receive_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/crypto.h"
#include "core/folder_listing.h"
#include "core/os_random.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/crash_points.h"
#include "lan_sync/files/incoming_files.h"
#include "lan_sync/files/portable_names.h"
#include "lan_sync/files/receive_storage.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "core/poison.h"

namespace tova::lan_sync {
namespace fs = std::filesystem;

namespace {

Err<std::string> spool_error(std::string_view text) { return err(std::string(text)); }

// The components of a relative path when every one is a plain name (no root, ".", ".." or empty
// name, which a trailing slash leaves); none otherwise.
std::optional<std::vector<std::string>> spool_plain_components(std::string_view relative) {
  std::vector<std::string> parts;
  const fs::path path(relative);
  if (path.has_root_path()) return std::nullopt;
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    parts.push_back(name);
  }
  return parts;
}

// Strictly below `root`, compared component by component.
bool spool_lies_inside(const fs::path& root, const fs::path& path) {
  const auto rest = relative_path_within(root, path);
  return rest && !rest->empty();
}

// The text before the last "/" of a normalized target; none for a single component.
std::optional<std::string_view> spool_target_parent(std::string_view target) {
  const auto slash = target.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return target.substr(0, slash);
}

bool spool_write_all(int fd, std::string_view bytes) { return assets_fs::write_all(fd, bytes.data(), bytes.size()); }

bool spool_sync_folder(const fs::path& folder) { return !assets_fs::fsync_directory(folder); }

// A function-local static is built once, on first use, even with several threads arriving
// together. It serializes threads of this process only; between processes the exclusive create of
// the marker decides.
PoisonMutex& spool_open_mutex() {
  static PoisonMutex mutex;
  return mutex;
}

// Creates the marker in an empty spool; a marker half written is removed again, or the spool
// could never be opened afterwards.
Status<> create_spool_marker(const fs::path& spool, const fs::path& marker) {
  auto listing = FolderReader::open(spool);
  if (!listing) return spool_error(kSyncFileUnavailable);
  // Only an empty spool gets a marker; a failed read may hide an entry.
  const auto first = listing->next();
  // `first` fails when the read failed, and `*first` is set when an entry was found; both refuse,
  // so a marker never claims a folder that already holds something.
  if (!first || *first) return spool_error(kSyncFileInvalid);
  TOVA_TRY(UniqueFd fd, create_spool_file(marker, true));
  // The content is synced before the folder, so a marker name that survives a crash comes with its
  // bytes.
  if (!spool_write_all(fd.get(), kReceiveSpoolMarker) || fsync_retrying(fd.get()) != 0 || !spool_sync_folder(spool)) {
    ::unlink(marker.c_str());
    return spool_error(kSyncFileWriteFailed);
  }
  reached_crash_point(CrashPoint::ReceiveSpoolMarkerWritten);
  return ok_status();
}

Status<> verify_spool_marker(const fs::path& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return spool_error(kSyncFileUnavailable);
  // lstat describes a link itself, so a link at the marker's name is refused here as not regular;
  // O_NOFOLLOW below covers one put there after this check.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxReceiveSpoolMarkerBytes))
    return spool_error(kSyncFileInvalid);
  UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return spool_error(kSyncFileUnavailable);
  std::array<char, kMaxReceiveSpoolMarkerBytes + 1> buffer{};
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until end of file or a full
  // buffer. The comparison afterwards includes the length: 37 or 39 bytes fail as surely as a
  // wrong letter.
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return spool_error(kSyncFileUnavailable);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (std::string_view(buffer.data(), filled) != kReceiveSpoolMarker) return spool_error(kSyncFileInvalid);
  return ok_status();
}

}  // namespace

// Setting the source's `finished` to true is what hands over ownership: otherwise its destructor
// would abandon the files this record now stands for.
IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : database_path(std::move(other.database_path)),
      data_root(std::move(other.data_root)),
      target(std::move(other.target)),
      target_path(std::move(other.target_path)),
      temporary_path(std::move(other.temporary_path)),
      ledger_path(std::move(other.ledger_path)),
      entry(std::move(other.entry)),
      committed_identity(std::move(other.committed_identity)),
      ledger_file(std::move(other.ledger_file)),
      finished(std::exchange(other.finished, true)),
      image_format(other.image_format) {}

IncomingFile& IncomingFile::operator=(IncomingFile&& other) noexcept {
  if (this == &other) return *this;
  // Abandoning must come before the assignments below, while the paths, entry and lock still
  // describe the old file. The self-assignment test comes earlier still, or a record assigned to
  // itself would abandon its own file.
  if (!finished) abandon_incoming_file(*this);
  database_path = std::move(other.database_path);
  data_root = std::move(other.data_root);
  target = std::move(other.target);
  target_path = std::move(other.target_path);
  temporary_path = std::move(other.temporary_path);
  ledger_path = std::move(other.ledger_path);
  entry = std::move(other.entry);
  committed_identity = std::move(other.committed_identity);
  ledger_file = std::move(other.ledger_file);
  finished = std::exchange(other.finished, true);
  image_format = other.image_format;
  return *this;
}

IncomingFile::~IncomingFile() {
  if (!finished) abandon_incoming_file(*this);
}

Result<std::string> validate_lan_receive_target(std::string_view path) {
  const auto parts = spool_plain_components(path);
  if (!parts || parts->size() != 5) return spool_error(kSyncFileInvalid);
  for (const auto& part : *parts)
    if (!is_valid_utf8(part)) return spool_error(kSyncFileInvalid);
  const auto& p = *parts;
  // An accepted target looks like "assets/files/lan-sync/", 64 hex digits, "/photo.jpg".
  // Upper-case hex is refused, so one digest has one spelling and therefore one folder.
  if (p[0] != "assets" || p[1] != "files" || (p[2] != kReceiveSyncFolder && p[2] != kReceiveTransferFolder) ||
      !is_lower_hex(p[3], 64) || !is_portable_file_name(p[4]))
    return spool_error(kSyncFileInvalid);
  return normalize_receive_managed_path(fs::path(path));
}

std::string received_file_target(std::string_view wire_key, std::string_view file_name) {
  std::string target(kReceiveFilesFolder);
  target += '/';
  target += wire_key.find(":transfer-") != std::string_view::npos ? kReceiveTransferFolder : kReceiveSyncFolder;
  target += '/';
  // Hashing gives a folder name of fixed length and alphabet whatever characters the key holds.
  // The same key and file name always give the same target, so a repeated transfer meets the
  // ledger file of the earlier one.
  target += sha256_hex_of(wire_key);
  target += '/';
  target += file_name;
  return target;
}

Result<fs::path> ensure_receive_directory(const fs::path& root, std::string_view relative, bool create) {
  const auto parts = spool_plain_components(relative);
  if (!parts) return spool_error(kSyncFileInvalid);
  // `root` has to be canonical already: each level is compared with it after its own links are
  // resolved, and a root spelled through a link would not match.
  fs::path level = root;
  for (const auto& part : *parts) {
    const fs::path parent = level;
    level /= part;
    if (create) {
      // An existing name is not trusted to be a directory; EEXIST falls through to the same lstat
      // and containment checks as a new level.
      if (::mkdir(level.c_str(), 0700) == 0) {
        // The new entry must survive a crash before anything inside it relies on it.
        if (!spool_sync_folder(parent)) return spool_error(kSyncFileWriteFailed);
      } else if (errno != EEXIST) {
        return spool_error(kSyncFileWriteFailed);
      }
    }
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      // Without `create` a missing level still gives the full path, so success does not prove that
      // the folder exists. Callers learn that from their next access, such as the lstat of the
      // temporary file in `commit_received_file`.
      if (create || errno != ENOENT) return spool_error(kSyncFileUnavailable);
      return root / fs::path(relative);
    }
    if (!S_ISDIR(st.st_mode)) return spool_error(kSyncFileInvalid);
    const auto canonical = assets_fs::canonical(level);
    if (!canonical) return spool_error(kSyncFileUnavailable);
    if (!spool_lies_inside(root, *canonical)) return spool_error(kSyncFileInvalid);
  }
  return root / fs::path(relative);
}

Status<> check_receive_directory(const IncomingFile& file) {
  const auto parent = spool_target_parent(file.target);
  if (!parent) return spool_error(kSyncFileInvalid);
  TOVA_CHECK(ensure_receive_directory(file.data_root, *parent, false));
  return ok_status();
}

Result<fs::path> open_lan_receive_spool(const fs::path& data_root, bool create) {
  PoisonLock lock(spool_open_mutex());
  if (spool_open_mutex().poisoned()) return spool_error(kSyncStateUnavailable);
  TOVA_TRY(fs::path spool, ensure_receive_directory(data_root, kReceiveSpoolDir, create));
  const fs::path marker = spool / kReceiveSpoolMarkerName;
  struct stat st {};
  // stat follows links, so a dangling link at the marker's name looks missing here;
  // `create_spool_marker` then finds the spool not empty and refuses. Without `create`, a missing
  // spool or marker is reported by the verification below.
  if (create && ::stat(marker.c_str(), &st) != 0) TOVA_CHECK(create_spool_marker(spool, marker));
  TOVA_CHECK(verify_spool_marker(marker));
  return spool;
}

Result<UniqueFd> create_spool_file(const fs::path& path, bool create_new) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  // O_EXCL makes reservation atomic: of two callers creating the same path, one succeeds. Without
  // these flags a missing file is an error and is not created.
  if (create_new) flags |= O_CREAT | O_EXCL;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) return spool_error(kSyncFileWriteFailed);
  return fd;
}

Result<bool> spool_entry_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return spool_error(kSyncFileUnavailable);
  return S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxReceiveLedgerBytes);
}

Result<std::string> new_receive_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_os_random(bytes)) return spool_error(kSyncCryptoFailed);
  return hex_lower(bytes.data(), bytes.size());
}

Result<IncomingFile> resolve_receive_ledger_paths(std::string_view database_path, std::string_view data_root,
                                                  const fs::path& ledger_path, UniqueFd ledger_file,
                                                  ReceiveLedgerEntry entry) {
  TOVA_TRY(std::string target, validate_lan_receive_target(entry.target));
  const auto parent = spool_target_parent(target);
  if (!parent) return spool_error(kSyncFileInvalid);
  TOVA_TRY(const fs::path folder, ensure_receive_directory(fs::path(data_root), *parent, false));
  // The parent's length plus one skips the slash: for "a/b/c" the parent is "a/b", 3 bytes, and
  // the name starts at index 4.
  const std::string_view last = std::string_view(target).substr(parent->size() + 1);
  if (last.empty() || last == "." || last == "..") return spool_error(kSyncFileInvalid);
  // The record is built only after the last check that can fail. An earlier return merely closes
  // the ledger file, whereas dropping an unfinished record would abandon what it names.
  IncomingFile file;
  file.database_path = std::string(database_path);
  file.data_root = std::string(data_root);
  // `last` is a view into `target`, and the next line reads `entry.temporary`, so both paths must
  // be built before `target` and `entry` are moved away.
  file.target_path = folder / last;
  file.temporary_path = folder / entry.temporary;
  file.target = std::move(target);
  file.ledger_path = ledger_path;
  file.entry = std::move(entry);
  file.ledger_file = std::move(ledger_file);
  return file;
}

Result<IncomingFile> write_receive_ledger(std::string_view database_path, std::string_view data_root,
                                          const fs::path& spool, std::string_view normalized_target,
                                          std::string_view sha256, std::uint64_t size) {
  // The name is derived from the target alone, so all attempts at one target meet at one ledger
  // file and its lock.
  const std::string file_name = receive_ledger_file_name(normalized_target);
  const fs::path ledger_path = spool / file_name;
  auto created = create_spool_file(ledger_path, true);
  UniqueFd fd;
  if (created) {
    fd = std::move(created).value();
    reached_crash_point(CrashPoint::LedgerReserved);
  } else {
    // The path is examined before it is opened, so a link, a folder or an oversized file is
    // refused untouched.
    TOVA_TRY(const bool small_regular, spool_entry_metadata(ledger_path));
    if (!small_regular) return spool_error(kSyncFileInvalid);
    TOVA_TRY(fd, create_spool_file(ledger_path, false));
  }
  // The lock belongs to the open file, not to this function: it stays held as `fd` moves into the
  // record and ends when the descriptor is closed.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return spool_error(kSyncFileNotReady);
  // The holder before us may have deleted the file between our open and our lock: an entry
  // written into that unlinked file would protect nothing.
  struct stat held {};
  struct stat named {};
  // For example, we open inode 7, its holder deletes it and another attempt creates inode 9 under
  // the same name: `held` says 7, `named` says 9, and we back off.
  if (::fstat(fd.get(), &held) != 0 || ::lstat(ledger_path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino)
    return spool_error(kSyncFileNotReady);

  TOVA_TRY(auto earlier, read_receive_ledger_entry(fd.get(), file_name));
  if (earlier) {
    // An interrupted attempt at this very target: clear what it wrote, then reuse its ledger.
    TOVA_TRY(IncomingFile old, resolve_receive_ledger_paths(database_path, data_root, ledger_path, std::move(fd),
                                                           std::move(*earlier)));
    TOVA_CHECK(remove_unreferenced_received_file(old));
    // The descriptor is taken back first, then `old` is marked finished so that its destructor
    // does not abandon the ledger about to be rewritten. An early return between the cleanup and
    // this flag would trigger that.
    fd = std::move(old.ledger_file);
    old.finished = true;
  }

  const fs::path target_path = fs::path(data_root) / normalized_target;
  struct stat st {};
  // Anything but a clear ENOENT counts as occupied, including an error that hides the answer.
  // lstat makes even a dangling link at the target count as existing.
  if (::lstat(target_path.c_str(), &st) == 0 || errno != ENOENT) {
    ::unlink(ledger_path.c_str());
    return spool_error(kSyncFileNotReady);
  }

  TOVA_TRY(std::string nonce, new_receive_nonce());
  ReceiveLedgerEntry entry;
  entry.application = std::string(kReceiveLedgerApplication);
  entry.target = std::string(normalized_target);
  // The fresh nonce gives each attempt its own temporary name, and the entry records that name
  // before the caller receives the path to write to.
  entry.temporary = std::string(kReceiveTemporaryPrefix) + nonce;
  entry.nonce = std::move(nonce);
  entry.sha256 = std::string(sha256);
  entry.size = size;
  TOVA_TRY(const std::string bytes, write_receive_ledger_entry(entry));
  // Truncating prevents a tail of a longer earlier entry: 280 bytes written over 300 would leave
  // 20 old ones. The seek is needed as well, since ftruncate does not move the offset that reading
  // advanced.
  if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 || !spool_write_all(fd.get(), bytes) ||
      fsync_retrying(fd.get()) != 0 || !spool_sync_folder(spool))
    return spool_error(kSyncFileWriteFailed);
  reached_crash_point(CrashPoint::LedgerEntryWritten);
  return resolve_receive_ledger_paths(database_path, data_root, ledger_path, std::move(fd), std::move(entry));
}

Status<> commit_received_file(IncomingFile& file) {
  if (file.finished) return spool_error(kSyncFileNotReady);
  TOVA_CHECK(check_receive_directory(file));
  struct stat st {};
  if (::lstat(file.temporary_path.c_str(), &st) != 0) return spool_error(kSyncFileUnavailable);
  if (!S_ISREG(st.st_mode)) return spool_error(kSyncFileNotRegular);
  // A file cut short or grown is refused before it gets its final name: with 1000 bytes in the
  // entry, 999 on disk is a change.
  if (static_cast<std::uint64_t>(st.st_size) != file.entry.size) return spool_error(kSyncFileChanged);
  TOVA_CHECK(publish_received_file(file.temporary_path, file.target_path));
  reached_crash_point(CrashPoint::ReceivedFilePublished);
  // `st` is filled again from the target, so the identity describes the file under its published
  // name. A failure after publishing leaves `committed_identity` unset even though the target may
  // exist.
  if (::lstat(file.target_path.c_str(), &st) != 0) return spool_error(kSyncFileUnavailable);
  TOVA_TRY(ReceivedFileIdentity identity, received_file_identity(st));
  file.committed_identity = identity;
  return ok_status();
}

Status<> publish_received_file(const fs::path& temporary, const fs::path& target) {
  // A hard link fails when the target exists, so nothing already there is ever replaced.
  if (::link(temporary.c_str(), target.c_str()) != 0) return spool_error(kSyncFileWriteFailed);
  // Between the link and this unlink both names refer to the same file; a crash there loses
  // nothing, and the ledger entry holds both names.
  if (::unlink(temporary.c_str()) != 0) return spool_error(kSyncFileWriteFailed);
  // One folder sync covers the added and the removed name, because the record's temporary file
  // lies in the target's own folder. That also keeps both on one filesystem, which a hard link
  // requires.
  if (!spool_sync_folder(target.parent_path())) return spool_error(kSyncFileWriteFailed);
  return ok_status();
}

Result<ReceivedFileIdentity> received_file_identity(const struct stat& st) {
  // The caller's choice of stat call matters: `commit_received_file` passes lstat data, so a link
  // at the target is refused here instead of being followed.
  if (!S_ISREG(st.st_mode)) return spool_error(kSyncFileNotRegular);
  return file_identity_of(st);
}

}  // namespace tova::lan_sync
