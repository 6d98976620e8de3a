/*
 * Finds, prunes, opens, replaces and removes diagnostics log files, reporting failures as IoError
 * values. Listing recognises names by their exact layout, and its result can be passed to the
 * pruning step, which only chooses victims and leaves deletion to the caller. Opening a file
 * examines the name first, opens it without following a link, then verifies that name and
 * descriptor still mean the same inode. Atomic replacement builds on those steps with a temporary
 * file in the same folder. The path-based calls forward to the variants that work relative to a
 * folder descriptor, so both follow the same rules.
 */
#include "app_diagnostics/files.h"

#include "core/folder_listing.h"
#include "core/fs_util.h"
#include "core/path_components.h"

#include <pthread.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "commands/shell_utils.h"
#include "core/text_util.h"

namespace tova::diag {

// Plain errors carry no code and therefore never count as missing.
bool IoError::missing() const { return os_code && *os_code == ENOENT; }

IoError IoError::from_errno(int code, std::string_view what) {
  return IoError{fmt::format("{}: {} (os error {})", what, std::strerror(code), code), code};
}

namespace {

// Built without an OS code, so a caller that tolerates missing() errors still stops on a refusal.
IoError refusal() { return IoError::plain(std::string(kNotPrivatePlainFile)); }

// True for empty text as well; short_digit_run adds the non-empty test where that matters.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text already checked to be digits. Callers pass at most four, so the int cannot
// overflow.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date_time(int y, int mo, int d, int h, int mi, int s) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (mo < 1 || mo > 12 || d < 1) return false;
  // For February 2024 this gives 28 + 1 = 29 days; for February 2023 it stays 28.
  int dim = kDays[mo - 1] + (mo == 2 && is_leap(y) ? 1 : 0);
  if (d > dim) return false;
  // A second of 60 is a leap second, which the time parser accepts and writes back unchanged.
  return h <= 23 && mi <= 59 && s <= 60;
}

// "%Y%m%dT%H%M%S%.3fZ" (20 characters) or "%Y-%m-%d_%H-%M-%S%.3f" (23 characters). Every field has
// a fixed width, so a text that parses with the right digits at the right places formats back to
// itself exactly when its calendar values are valid.
bool valid_log_timestamp(std::string_view t) {
  // The size tests below come before each use, so pos never lies beyond the end, where substr
  // would throw.
  auto digits_at = [&](std::size_t pos, std::size_t len) { return all_digits(t.substr(pos, len)); };
  if (t.size() == 20) {
    if (t[8] != 'T' || t[15] != '.' || t[19] != 'Z') return false;
    if (!digits_at(0, 8) || !digits_at(9, 6) || !digits_at(16, 3)) return false;
    return valid_date_time(digits_value(t.substr(0, 4)), digits_value(t.substr(4, 2)), digits_value(t.substr(6, 2)),
                           digits_value(t.substr(9, 2)), digits_value(t.substr(11, 2)),
                           digits_value(t.substr(13, 2)));
  }
  if (t.size() == 23) {
    if (t[4] != '-' || t[7] != '-' || t[10] != '_' || t[13] != '-' || t[16] != '-' || t[19] != '.') return false;
    for (std::size_t pos : {0, 5, 8, 11, 14, 17})
      if (!digits_at(pos, pos == 0 ? 4 : 2)) return false;
    if (!digits_at(20, 3)) return false;
    return valid_date_time(digits_value(t.substr(0, 4)), digits_value(t.substr(5, 2)), digits_value(t.substr(8, 2)),
                           digits_value(t.substr(11, 2)), digits_value(t.substr(14, 2)),
                           digits_value(t.substr(17, 2)));
  }
  return false;
}

// The limit of 20 characters is enough for the largest unsigned 64-bit number, which has 20
// digits.
bool short_digit_run(std::string_view s) { return !s.empty() && s.size() <= 20 && all_digits(s); }

// Returns 0 or the errno value, and describes a symbolic link itself rather than its target.
int lstat_at(DirRef dir, const char* name, struct stat& st) {
  return fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

std::string make_log_file_name(std::string_view prefix) { return timestamped_log_file_name(prefix); }

bool is_timestamped_log_name(std::string_view name, std::string_view prefix) {
  // The 7 covers the dash after the prefix and the six characters of ".jsonl"; this test also
  // keeps the indexing below in range.
  if (name.size() < prefix.size() + 7) return false;
  if (name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '-') return false;
  if (name.substr(name.size() - 6) != ".jsonl") return false;
  // With the 18-character prefix "application-errors", the name
  // "application-errors-20240229T101500.123Z-4242-7.jsonl" has 52 characters, so the middle is 52
  // - 18 - 7 = 27 long: "20240229T101500.123Z-4242-7".
  std::string_view middle = name.substr(prefix.size() + 1, name.size() - prefix.size() - 7);
  // Split from the right, because the longer timestamp form contains dashes of its own. What
  // remains after taking off the counter and the pid is the stamp.
  auto last = middle.rfind('-');
  if (last == std::string_view::npos) return false;
  std::string_view counter = middle.substr(last + 1);
  std::string_view rest = middle.substr(0, last);
  auto second = rest.rfind('-');
  if (second == std::string_view::npos) return false;
  std::string_view pid = rest.substr(second + 1);
  std::string_view stamp = rest.substr(0, second);
  return short_digit_run(counter) && short_digit_run(pid) && valid_log_timestamp(stamp);
}

IoResult<std::vector<fs::path>> list_timestamped_log_files(const fs::path& folder, std::string_view prefix,
                                                           const std::vector<std::string>& fixed_names) {
  auto listing = FolderReader::open(folder);
  if (!listing) {
    if (listing.error() == ENOENT) return std::vector<fs::path>{};
    return err(IoError::from_errno(listing.error(), "cannot open the log folder"));
  }
  std::vector<std::string> names;
  for (;;) {
    const auto entry = listing->next();
    // A read error part way through discards the names gathered so far, so a caller never takes a
    // partial list for a complete one.
    if (!entry) return err(IoError::from_errno(entry.error(), "cannot read the log folder"));
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    if (!is_valid_utf8(name)) continue;
    if (is_timestamped_log_name(name, prefix)) names.emplace_back(name);
  }
  // Folder order is arbitrary; sorting the names makes the result repeatable.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  out.reserve(fixed_names.size() + names.size());
  for (const auto& f : fixed_names) out.push_back(folder / f);
  for (const auto& n : names) out.push_back(folder / n);
  return out;
}

// Nothing is deleted here. Sizes and times are gathered first, then files are picked from the
// oldest on until both limits hold.
IoResult<std::vector<fs::path>> prune_log_files_to_size(const std::vector<fs::path>& paths, std::uint64_t budget) {
  struct Noted {
    fs::path path;
    std::uint64_t size;
    timespec mtime;
  };
  std::vector<Noted> files;
  std::uint64_t total = 0;
  for (const auto& p : paths) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) {
      int e = errno;
      // A fixed name may never have been created, and a listed file may have gone since the
      // listing; neither is an error.
      if (e == ENOENT) continue;
      return err(IoError::from_errno(e, "cannot examine a log file"));
    }
    // Links, folders and other special entries neither count towards the limits nor get chosen.
    if (!S_ISREG(st.st_mode)) continue;
    auto size = static_cast<std::uint64_t>(st.st_size);
    // The sum sticks at the maximum instead of wrapping round to a small value that would seem to
    // fit the budget.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    files.push_back({p, size, st.st_mtim});
  }
  // Oldest modification first, down to nanoseconds; the path breaks ties so that equal times still
  // give a fixed order.
  std::stable_sort(files.begin(), files.end(), [](const Noted& a, const Noted& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path < b.path;
  });
  std::vector<fs::path> out;
  std::size_t count = files.size();
  for (const auto& f : files) {
    // Both limits must hold before stopping. Three 10 MiB files against 22 MiB lose only the
    // oldest (30, then 20); 300 tiny files lose 45. The newest file is not exempt: alone and over
    // budget, it is chosen too.
    if (total <= budget && count <= kMaxLogFilesKept) break;
    out.push_back(f.path);
    --count;
    total = total > f.size ? total - f.size : 0;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test a self-move would close the descriptor and leave the handle empty.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marking the handle empty makes a later reset or the destructor a no-op, so the same number is
  // not closed twice.
  fd_ = -1;
}

DirRef cwd_dir() { return DirRef{AT_FDCWD}; }

// Uses lstat, so a symbolic link is refused even if it leads to a folder. With create false a
// missing folder is a success, so success does not prove that the folder exists.
IoStatus ensure_app_log_directory(const fs::path& folder, bool create) {
  struct stat st{};
  if (lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Unit{};
    return err(refusal());
  }
  int e = errno;
  if (e != ENOENT) return err(IoError::from_errno(e, "cannot examine the log folder"));
  if (!create) return Unit{};
  TOVA_CHECK(create_folder_all(folder));
  // Examined again, since what now stands at the path must be a real folder and not a link.
  if (lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Unit{};
    return err(refusal());
  }
  e = errno;
  if (e == ENOENT) return Unit{};
  return err(IoError::from_errno(e, "cannot examine the log folder"));
}

// Compares three views: the held descriptor, the entry under the name, and a fresh open of that
// name. Device and inode must agree, which shows that the name still leads to the held file and
// was not swapped after opening.
IoStatus verify_app_log_file_at(DirRef dir, const std::string& name, const FileHandle& handle) {
  struct stat held{};
  if (fstat(handle.get(), &held) != 0) return err(IoError::from_errno(errno, "cannot examine an open log file"));
  // A link count above 1 means the file has another name; 0 means its name is already gone. Both
  // are refused.
  if (!S_ISREG(held.st_mode) || held.st_nlink != 1) return err(refusal());
  struct stat named{};
  if (int e = lstat_at(dir, name.c_str(), named); e != 0) return err(IoError::from_errno(e, "cannot examine a log file"));
  if (!S_ISREG(named.st_mode)) return err(refusal());
  // O_NONBLOCK keeps this open from waiting for a writer if a FIFO has taken the name since the
  // lstat.
  FileHandle again(openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!again) return err(IoError::from_errno(errno, "cannot reopen a log file"));
  struct stat reopened{};
  if (fstat(again.get(), &reopened) != 0) return err(IoError::from_errno(errno, "cannot examine a log file"));
  if (!S_ISREG(reopened.st_mode) || reopened.st_nlink != 1 || reopened.st_dev != held.st_dev ||
      reopened.st_ino != held.st_ino)
    return err(refusal());
  return Unit{};
}

// Only Append and CreateNew can create a file. Read and ReadWrite on an absent name fail with
// ENOENT, which missing() reports to the caller.
IoResult<FileHandle> open_app_log_file_at(DirRef dir, const std::string& name, AppLogOpenMode mode) {
  struct stat st{};
  bool missing = false;
  if (int e = lstat_at(dir, name.c_str(), st); e != 0) {
    if (e != ENOENT) return err(IoError::from_errno(e, "cannot examine a log file"));
    missing = true;
  } else if (!S_ISREG(st.st_mode)) {
    return err(refusal());
  }
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case AppLogOpenMode::Read:
      flags |= O_RDONLY;
      break;
    case AppLogOpenMode::Append:
      flags |= O_RDWR | O_APPEND;
      // O_EXCL makes the open fail if someone else creates the name after the lstat, rather than
      // adopting that file.
      if (missing) flags |= O_CREAT | O_EXCL;
      break;
    case AppLogOpenMode::ReadWrite:
      flags |= O_RDWR;
      break;
    case AppLogOpenMode::CreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  // The mode takes effect only when the file is created; an existing file keeps its permissions.
  FileHandle h(openat(dir.fd, name.c_str(), flags, kPrivateFileMode));
  if (!h) {
    int e = errno;
    if (e == ELOOP) return err(refusal());  // the last component became a symbolic link
    return err(IoError::from_errno(e, "cannot open a log file"));
  }
  // Regular files ignore O_NONBLOCK for I/O, but clear it so later reads and writes behave plainly.
  fcntl(h.get(), F_SETFL, fcntl(h.get(), F_GETFL) & ~O_NONBLOCK);
  TOVA_CHECK(verify_app_log_file_at(dir, name, h));
  return h;
}

// An absent entry counts as removed, so repeating the call is harmless. With allow_link the link
// itself goes and its target is untouched.
IoStatus remove_app_log_file_at(DirRef dir, const std::string& name, bool allow_link) {
  struct stat st{};
  if (int e = lstat_at(dir, name.c_str(), st); e != 0) {
    if (e == ENOENT) return Unit{};
    return err(IoError::from_errno(e, "cannot examine a log file"));
  }
  const bool is_link = S_ISLNK(st.st_mode);
  if (!S_ISREG(st.st_mode) && (!is_link || !allow_link)) return err(refusal());
  if (unlinkat(dir.fd, name.c_str(), 0) == 0) return Unit{};
  int e = errno;
  if (e == ENOENT) return Unit{};
  if (is_link) {
    struct stat again{};
    if (int e2 = lstat_at(dir, name.c_str(), again); e2 != 0)
      return err(IoError::from_errno(e2, "cannot examine a log file"));
    if (S_ISLNK(again.st_mode)) {
      if (unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) == 0) return Unit{};
      return err(IoError::from_errno(errno, "cannot remove a log file"));
    }
  }
  return err(IoError::from_errno(e, "cannot remove a log file"));
}

namespace {
// Together with the process id this gives each temporary file of the process its own name, also
// when several threads write at once.
std::atomic<std::uint64_t> g_private_temp_counter{0};
}

IoStatus write_private_file_atomically_at(DirRef dir, const std::string& name, std::string_view bytes) {
  // A slash would let the name lead out of dir, and the dot names stand for folders.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return err(IoError::plain("invalid destination"));
  const std::string temp = fmt::format(".tovaline-app-log-{}-{}.tmp", static_cast<long>(getpid()),
                                       g_private_temp_counter.fetch_add(1));
  TOVA_TRY(FileHandle file, open_app_log_file_at(dir, temp, AppLogOpenMode::CreateNew));
  // The steps sit in a lambda so that an early return from any of them still reaches the cleanup
  // below.
  auto steps = [&]() -> IoStatus {
    TOVA_CHECK(write_all(file.get(), bytes));
    // The content must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    TOVA_CHECK(full_sync(file.get()));
    TOVA_CHECK(verify_app_log_file_at(dir, temp, file));
    // Opened only to check what is about to be replaced. Absence is fine, but a link, a
    // hard-linked file or a special entry stops the write before the rename.
    auto existing = open_app_log_file_at(dir, name, AppLogOpenMode::Read);
    if (!existing.ok() && !existing.error().missing()) return err(std::move(existing).error());
    file.reset();
    // The rename swaps the entry in one step, so a reader opening the name gets the old content or
    // the new, never a mixture.
    if (renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0)
      return err(IoError::from_errno(errno, "cannot replace a log file"));
    return Unit{};
  };
  auto done = steps();
  if (!done.ok()) {
    // The first error is the one returned; a failed removal of the temporary file does not replace
    // it.
    file.reset();
    (void)remove_app_log_file_at(dir, temp, true);
    return done;
  }
  // The rename is durable only once its folder is on disk; a failure here leaves the new content in
  // place, so it is not reported as a failed write.
  if (dir.fd != AT_FDCWD) {
    (void)full_sync(dir.fd);
  } else {
    (void)sync_folder(".");
  }
  return Unit{};
}

IoResult<FileHandle> open_app_log_file(const fs::path& path, AppLogOpenMode mode) {
  return open_app_log_file_at(cwd_dir(), path.string(), mode);
}

IoStatus verify_app_log_file(const fs::path& path, const FileHandle& handle) {
  return verify_app_log_file_at(cwd_dir(), path.string(), handle);
}

IoStatus remove_app_log_file(const fs::path& path, bool allow_link) {
  return remove_app_log_file_at(cwd_dir(), path.string(), allow_link);
}

IoStatus write_private_file_atomically(const fs::path& destination, std::string_view bytes) {
  const fs::path name = destination.filename();
  const std::string n = name.string();
  // A bare "log.jsonl" is refused for lack of a parent, and "/logs/" because its file name is
  // empty.
  if (destination.empty() || n.empty() || n == "." || n == ".." || !destination.has_parent_path() ||
      destination == destination.root_path())
    return err(IoError::plain("invalid destination"));
  const fs::path parent = destination.parent_path();
  // The folder is opened once and the later steps resolve names against this descriptor, so they
  // stay in one folder even if its path is renamed meanwhile.
  FileHandle dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(IoError::from_errno(errno, "cannot open the destination folder"));
  return write_private_file_atomically_at(DirRef{dir.get()}, n, bytes);
}

// ---------------------------------------------------------------------------------------------

IoStatus write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno, "write failed"));
    }
    // Treated as a failure because retrying could loop forever.
    if (n == 0) return err(IoError::plain("write made no progress"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Unit{};
}

IoStatus full_sync(int fd) {
  if (int e = fsync_retrying(fd)) return err(IoError::from_errno(e, "fsync failed"));
  return Unit{};
}

IoStatus sync_folder(const fs::path& folder) {
  FileHandle dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(IoError::from_errno(errno, "cannot open a folder"));
  return full_sync(dir.get());
}

IoStatus create_folder_all(const fs::path& folder) {
  if (int e = create_private_folders(folder)) return err(IoError::from_errno(e, "cannot create a folder"));
  return Unit{};
}

std::string path_to_lossy_utf8(const fs::path& path) { return lossy_utf8(path.native()); }

void name_this_thread(std::string_view name) {
  // The zero fill supplies the terminator, since at most 15 bytes are copied: "screenshot-capture"
  // becomes "screenshot-capt".
  char short_name[16] = {};
  std::memcpy(short_name, name.data(), std::min<std::size_t>(name.size(), sizeof short_name - 1));
  pthread_setname_np(pthread_self(), short_name);
}

// Works on the text alone and does not touch the file system. "/home/./u/Log.JSONL" gives parent
// "/home/u" and name "Log.JSONL".
std::optional<ExportDestination> jsonl_export_destination(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  for (const auto& c : split_path_components(path)) {
    if (c.kind == PathComponent::Kind::Parent) return std::nullopt;
    if (c.kind == PathComponent::Kind::Normal) parts.push_back(c.text);
  }
  if (parts.empty()) return std::nullopt;
  std::string_view name = parts.back();
  auto dot = name.rfind('.');
  // A dot in first place means there is no stem, so a file called just ".jsonl" is refused.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 5) return std::nullopt;
  for (std::size_t k = 0; k < 5; ++k) {
    char c = ext[k];
    // Folds ASCII capitals by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "jsonl"[k]) return std::nullopt;
  }
  ExportDestination d;
  d.parent = "/";
  // Joins all parts but the last. The root slash is already there, so a separator is added only
  // from the second part on; "/a.jsonl" leaves the parent as "/".
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (k) d.parent += '/';
    d.parent += parts[k];
  }
  d.name = std::string(name);
  return d;
}


}  // namespace tova::diag
