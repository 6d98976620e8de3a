/*
 * Creates, proves ownership of and removes the per-process scratch directories under the user's
 * LAN temporary folder. create_lan_temp_dir returns a handle whose open, locked marker file stands
 * for ownership; releasing or destroying the handle tries to remove the directory and drops the
 * lock. At launch sweep_stale_lan_temp_dirs looks for markers it can lock, wraps each in a handle
 * and sends it through the same removal. Removal deletes the content first, the marker next and
 * the directory last, so an interrupted run still leaves the proof while content remains. Work
 * below an opened directory goes through descriptors, so a path swapped meanwhile does not
 * redirect it.
 */
#include "lan_sync/files/temp_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "commands/shell_utils.h"
#include "core/crypto.h"
#include "core/folder_listing.h"
#include "core/os_random.h"
#include "core/user_folders.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/crash_points.h"

namespace tova::lan_sync {
namespace {

constexpr std::string_view kLanTempFolderName = "lan-tmp";
constexpr std::string_view kLanTempMarkerFirstLine = "TOVALINE-LAN-TEMPORARY-DIRECTORY";
// Directory trees below a LAN temporary directory are ours; anything deeper than this is refused
// rather than walked, so a removal never runs out of descriptors.
constexpr int kMaxLanTempRemovalDepth = 64;

Err<std::string> temp_dir_write_failed() { return err(std::string(kSyncFileWriteFailed)); }


// The marker is a hundred-odd bytes written once to a new file: anything short of all of it is
// a failure, never something to finish later.
bool write_marker_text(int fd, std::string_view text) {
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::filesystem::path> lan_cache_base() { return user_base_folder("XDG_CACHE_HOME", ".cache"); }

// Declared ahead because the two removal functions call each other, one level deeper each time.
bool remove_lan_temp_entry_at(int dir_fd, const char* name, int depth);

// Removes every entry of the open directory but `keep`, going on past failures; false when any
// removal or the listing failed.
bool remove_lan_temp_entries(int dir_fd, int depth, std::string_view keep) {
  auto listing = FolderReader::open_at(dir_fd);
  if (!listing) return false;
  bool all_removed = true;
  for (;;) {
    auto entry = listing->next();
    // A failed listing ends the walk, since what is left is unknown. An entry that could not be
    // removed only clears the flag, and the walk goes on.
    if (!entry) return false;
    if (!*entry) return all_removed;
    const std::string_view entry_name = (*entry)->name;
    if (entry_name == keep) continue;
    if (!remove_lan_temp_entry_at(dir_fd, entry_name.data(), depth)) all_removed = false;
  }
}

// Removes `name` inside `dir_fd` without following links: a directory with all its content, any
// other entry (a link included) as a file. "Not found" counts as removed.
bool remove_lan_temp_entry_at(int dir_fd, const char* name, int depth) {
  struct stat st {};
  // The entry itself is examined, not a link's target, so a link to a directory takes the unlink
  // branch below and its target is left alone.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT;
  // Each level keeps one descriptor open while its content is removed. Entries of the starting
  // directory have depth 0, so 64 nested directories can be removed; a directory at depth 64 is
  // refused, and its parents then stay too.
  if (depth >= kMaxLanTempRemovalDepth) return false;
  // O_NOFOLLOW makes the open fail if the directory was replaced by a link after the check above.
  UniqueFd child(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (child.get() < 0) return errno == ENOENT;
  if (!remove_lan_temp_entries(child.get(), depth + 1, {})) return false;
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool close_lan_temp_marker(UniqueFd& fd) {
  // Released before closing so that UniqueFd does not close the same number again. A handle
  // without a descriptor counts as closed.
  const int raw = fd.release();
  return raw < 0 || ::close(raw) == 0;
}

}  // namespace

Result<std::filesystem::path> lan_temp_root(bool create) {
  const auto base = lan_cache_base();
  if (!base) return temp_dir_write_failed();
  const std::filesystem::path app = *base / std::string(kApplicationIdentifier);
  const std::filesystem::path root = app / std::string(kLanTempFolderName);
  if (create && create_private_folders(root) != 0) return temp_dir_write_failed();
  // Both levels are checked even right after creation, because folders that existed before may be
  // links or open to other users.
  for (const auto& level : {app, root}) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      // A distinct code for "nothing there", which the sweep turns into success; other failures
      // here get the write code.
      if (!create && errno == ENOENT) return err(std::string(kSyncFileUnavailable));
      return temp_dir_write_failed();
    }
    if (!is_private_folder_status(st)) return temp_dir_write_failed();
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return temp_dir_write_failed();
  return canonical;
}

// Clearing the source's path turns its later release into a no-op; otherwise its destructor would
// try to remove the directory that now belongs to this handle.
LanTempDir::LanTempDir(LanTempDir&& other) noexcept
    : path(std::move(other.path)), marker(std::move(other.marker)), removed(other.removed) {
  other.path.clear();
  other.removed = true;
}

LanTempDir& LanTempDir::operator=(LanTempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far is removed before its path and marker are overwritten, as nothing
    // else in this handle would refer to it afterwards.
    release_lan_temp_dir(*this);
    path = std::move(other.path);
    marker = std::move(other.marker);
    removed = other.removed;
    other.path.clear();
    other.removed = true;
  }
  return *this;
}

LanTempDir::~LanTempDir() { release_lan_temp_dir(*this); }

// The length is 16 for the prefix, 5 for the kind, 1 for the dash and 32 for the hex digits, 54 in
// all. The sweep relies on this test to pass over other entries in the folder.
bool is_lan_temp_dir_name(std::string_view name) {
  if (name.size() != kLanTempDirNameLength || !name.starts_with(kLanTempDirPrefix)) return false;
  std::string_view rest = name.substr(kLanTempDirPrefix.size());
  if (!rest.starts_with(kLanTempKindFiles) && !rest.starts_with(kLanTempKindDrops)) return false;
  rest.remove_prefix(kLanTempKindFiles.size());  // both kind words have five letters
  return rest.size() == 33 && rest.front() == '-' && is_lower_hex(rest.substr(1), 32);
}

// Naming the directory inside its own marker ties the two together: a marker copied or moved to
// another directory no longer matches. For a 54-character name the text is 32 + 16 + 54 + 1 = 103
// bytes, well below the 256-byte limit.
std::string lan_temp_marker_text(std::string_view dir_name) {
  std::string text;
  text.reserve(kLanTempMarkerFirstLine.size() + dir_name.size() + 18);
  text.append(kLanTempMarkerFirstLine).append("\nversion=1\nroot=").append(dir_name).append("\n");
  return text;
}

Result<LanTempDir> create_lan_temp_dir(std::string_view kind) {
  if (kind != kLanTempKindFiles && kind != kLanTempKindDrops) return temp_dir_write_failed();
  TOVA_TRY(const std::filesystem::path root, lan_temp_root(true));
  // Sixteen random bytes become the 32 hex digits that is_lan_temp_dir_name expects.
  std::array<std::uint8_t, 16> random{};
  if (!fill_os_random(random)) return err(std::string(kSyncCryptoFailed));
  const std::string name =
      std::string(kLanTempDirPrefix) + std::string(kind) + "-" + hex_lower(random.data(), random.size());

  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) return temp_dir_write_failed();
  // An existing entry of this name is a failure; a directory that is already there is not taken
  // over.
  if (::mkdirat(root_fd.get(), name.c_str(), 0700) != 0) return temp_dir_write_failed();
  reached_crash_point(CrashPoint::LanTempDirCreated);
  UniqueFd dir_fd(::openat(root_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    ::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    return temp_dir_write_failed();
  }
  // This descriptor is kept in the handle for its whole life, because the flock taken on it below
  // lasts only as long as the open file does.
  UniqueFd marker(::openat(dir_fd.get(), std::string(kLanTempOwnerMarker).c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (marker.get() < 0) {
    ::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    return temp_dir_write_failed();
  }
  // The marker is durable before the handle exists, and the new directory entry with it, so a
  // crash leaves either nothing or a directory the next launch can prove is ours.
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0 || !write_marker_text(marker.get(), lan_temp_marker_text(name)) ||
      fsync_retrying(marker.get()) != 0 || fsync_retrying(dir_fd.get()) != 0 ||
      fsync_retrying(root_fd.get()) != 0) {
    // The marker has to be unlinked before the directory, which can be removed only when empty.
    marker = UniqueFd();
    ::unlinkat(dir_fd.get(), std::string(kLanTempOwnerMarker).c_str(), 0);
    ::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
    return temp_dir_write_failed();
  }
  reached_crash_point(CrashPoint::LanTempDirMarkerWritten);
  return LanTempDir((root / name).string(), std::move(marker));
}

// Reads through the descriptor with explicit offsets, so it works both right after the marker was
// written, when the file position is at its end, and on a freshly opened one.
Result<bool> owner_marker_matches(int fd, std::string_view dir_name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(std::string(kSyncFileUnavailable));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxLanTempMarkerBytes)) return false;
  // One byte more than the limit: a file that grows past 256 bytes after the size check fills all
  // 257 and cannot match the expected text.
  std::array<char, kMaxLanTempMarkerBytes + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string(kSyncFileUnavailable));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), got) == lan_temp_marker_text(dir_name);
}

// Looks at the path rather than at a descriptor, and so complements owner_marker_matches: a link
// now standing in the marker's place is noticed here, while the held descriptor would still read
// the old file.
Result<bool> owner_marker_is_regular(const std::filesystem::path& marker_path) {
  struct stat st {};
  if (::lstat(marker_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return err(std::string(kSyncFileUnavailable));
  }
  return S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxLanTempMarkerBytes);
}

Status<> remove_lan_temp_dir(LanTempDir& dir) {
  if (dir.removed) return ok_status();
  const std::filesystem::path path(dir.path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return temp_dir_write_failed();
    // Already gone is success. The marker is closed as well, since there is nothing left for its
    // lock to guard.
    dir.removed = true;
    dir.marker = UniqueFd();
    return ok_status();
  }
  if (!S_ISDIR(st.st_mode)) return temp_dir_write_failed();
  const std::string name = path.filename().string();
  // The folder it sits in must still be a private one of ours, not a link put in its place.
  UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat parent_st {};
  if (parent.get() < 0 || ::fstat(parent.get(), &parent_st) != 0 || !is_private_folder_status(parent_st)) {
    return temp_dir_write_failed();
  }

  // This is also the state after an earlier call removed the marker but failed on the directory
  // itself. With no marker there is no proof, so only an empty directory can go: AT_REMOVEDIR
  // fails on one with content.
  if (dir.marker.get() < 0) {
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return temp_dir_write_failed();
    dir.removed = true;
    return ok_status();
  }

  // Ownership: our name pattern, a plain marker file, and the very marker this handle holds open
  // with the content written for this name.
  if (!is_lan_temp_dir_name(name)) return temp_dir_write_failed();
  const auto regular = owner_marker_is_regular(path / std::string(kLanTempOwnerMarker));
  if (!regular || !*regular) return temp_dir_write_failed();
  const auto matches = owner_marker_matches(dir.marker.get(), name);
  if (!matches || !*matches) return temp_dir_write_failed();
  UniqueFd dir_fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return temp_dir_write_failed();
  struct stat opened {}, in_dir {}, held {};
  // Device and inode together identify a file. The opened directory must be the one examined at
  // the start, and the marker inside it must be the file this handle holds open. A directory
  // swapped in under the same name, even with a marker of identical text, fails here before
  // anything is deleted.
  if (::fstat(dir_fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      ::fstatat(dir_fd.get(), std::string(kLanTempOwnerMarker).c_str(), &in_dir, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(dir.marker.get(), &held) != 0 || in_dir.st_dev != held.st_dev || in_dir.st_ino != held.st_ino) {
    return temp_dir_write_failed();
  }

  // The marker is kept until everything else is gone. If the process ends halfway, the next sweep
  // still finds a matching, unlocked marker and can finish the removal.
  const bool all_removed = remove_lan_temp_entries(dir_fd.get(), 0, kLanTempOwnerMarker);
  if (!all_removed) return temp_dir_write_failed();
  reached_crash_point(CrashPoint::LanTempDirEmptied);

  if (::unlinkat(dir_fd.get(), std::string(kLanTempOwnerMarker).c_str(), 0) != 0 && errno != ENOENT) {
    return temp_dir_write_failed();
  }
  reached_crash_point(CrashPoint::LanTempDirMarkerRemoved);
  (void)close_lan_temp_marker(dir.marker);
  // If this fails, the handle has no marker but is not marked removed, so the next call takes the
  // empty-directory branch above.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return temp_dir_write_failed();
  dir.removed = true;
  return ok_status();
}

// Needs no marker or handle: the caller answers for the directory being its own. Starting at depth
// 0 gives the same nesting limit as a full removal.
bool remove_lan_temp_entry(const std::filesystem::path& dir_path, std::string_view name) {
  UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno == ENOENT;
  return remove_lan_temp_entry_at(dir_fd.get(), std::string(name).c_str(), 0);
}

// Runs from the destructor and from move assignment, both of which must not throw, while building
// paths and strings can. Calling it again after a successful removal does nothing more.
void release_lan_temp_dir(LanTempDir& dir) noexcept {
  if (!dir.path.empty()) {
    try {
      (void)remove_lan_temp_dir(dir);
    } catch (...) {
    }
  }
  // Done even when the removal failed: the lock goes with the descriptor, which leaves the
  // directory to a later sweep.
  dir.marker = UniqueFd();
}

Status<> sweep_stale_lan_temp_dirs() {
  auto root = lan_temp_root(false);
  if (!root) {
    // No LAN temporary folder yet: no earlier run left anything.
    if (root.error() == kSyncFileUnavailable) return ok_status();
    return err(std::move(root).error());
  }
  UniqueFd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) return err(std::string(kSyncFileUnavailable));
  auto listing = FolderReader::open_at(root_fd.get());
  if (!listing) return err(std::string(kSyncFileUnavailable));
  // The folders named before a failed read are still swept; the failure is answered afterwards.
  std::vector<std::string> names;
  bool listed = true;
  // Names are collected before anything is deleted, so the folder does not change under its own
  // listing. An outer failure means the read broke, an empty inner value means the end; only the
  // first clears the flag.
  for (;;) {
    auto entry = listing->next();
    if (!entry) listed = false;
    if (!entry || !*entry) break;
    if (is_lan_temp_dir_name((*entry)->name)) names.emplace_back((*entry)->name);
  }

  for (const std::string& name : names) {
    struct stat st {};
    // From here on, a directory that fails a test is skipped without an error, so one odd entry
    // does not stop the others from being swept.
    if (::fstatat(root_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    UniqueFd dir_fd(::openat(root_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.get() < 0) continue;
    struct stat marker_st {};
    if (::fstatat(dir_fd.get(), std::string(kLanTempOwnerMarker).c_str(), &marker_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marker_st.st_mode) || marker_st.st_size > static_cast<off_t>(kMaxLanTempMarkerBytes)) {
      continue;
    }
    UniqueFd marker(
        ::openat(dir_fd.get(), std::string(kLanTempOwnerMarker).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (marker.get() < 0) continue;
    // A running instance (this one included) holds the lock on its own markers.
    if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Checked only once the lock is held, so the text is not judged while another process holding
    // the lock is still writing it.
    const auto matches = owner_marker_matches(marker.get(), name);
    if (!matches || !*matches) continue;
    // Takes over the path and the locked marker, the same state create_lan_temp_dir hands out, so
    // the removal applies its full proof to this directory too. The lock stays held until the
    // release below.
    LanTempDir stale((*root / name).string(), std::move(marker));
    (void)remove_lan_temp_dir(stale);
    release_lan_temp_dir(stale);
  }
  if (!listed) return err(std::string(kSyncFileUnavailable));
  return ok_status();
}

}  // namespace tova::lan_sync
