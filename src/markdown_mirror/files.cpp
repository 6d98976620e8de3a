#include "markdown_mirror/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/folder_listing.h"
#include "core/text_util.h"

namespace tova::markdown_mirror {

namespace fs = std::filesystem;

namespace files_detail {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
FaultHook& current_hook() {
  static FaultHook hook;
  return hook;
}

// Set once when the kernel has no renameat2; the link fallback is used from then on.
std::atomic<bool> exclusive_rename_missing{false};

Err<std::string> os_error(int error_number) { return err(os_error_text(error_number)); }
Err<std::string> last_os_error() { return os_error(errno); }
Err<std::string> unsafe_path() { return err(std::string(kMirrorUnsafePath)); }

// The helper threads the flushes run on, kept for the process: a full pass flushes a few files
// per record, and a thread started and ended for each of them cost more processor time than the
// flush's own call (several system calls and a scheduler round per thread, more under load).
// Flushes are independent of each other, so a queue served by a few threads never waits on itself.
class FlushWorkers {
 public:
  static constexpr std::size_t kThreads = 4;

  // The flush of `fd`, or none when no helper thread could be started.
  std::optional<std::future<int>> submit(int fd) {
    std::unique_lock lock(mutex_);
    // A forked child has none of its parent's threads.
    if (owner_ != ::getpid()) return std::nullopt;
    if (!start_threads_locked()) return std::nullopt;
    std::promise<int> done;
    std::future<int> result = done.get_future();
    queue_.push_back(Job{fd, std::move(done)});
    lock.unlock();
    wake_.notify_one();
    return result;
  }

 private:
  struct Job {
    int fd = -1;
    std::promise<int> done;
  };

  bool start_threads_locked() {
    try {
      for (; started_ < kThreads; ++started_) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      // Those that did start serve the queue.
    }
    return started_ > 0;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job.done.set_value(fsync_retrying(job.fd));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // guarded by mutex_
  std::size_t started_ = 0;  // guarded by mutex_
  const pid_t owner_ = ::getpid();
};

// Never destroyed: a flush asked for while the process ends (from another static's destructor)
// still finds its workers; they end with the process.
FlushWorkers& flush_workers() {
  static FlushWorkers* const workers = new FlushWorkers;
  return *workers;
}

// fsync of `fd` on a helper thread; when no thread can be started, done here and now.
std::future<int> fsync_beside(int fd) {
  if (auto queued = flush_workers().submit(fd)) return std::move(*queued);
  std::promise<int> done;
  done.set_value(fsync_retrying(fd));
  return done.get_future();
}

// One read(2), retried when a signal interrupts it; 0 at the end of the file.
Result<std::size_t> read_retrying(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

// Splits a relative name on "/", dropping empty pieces (doubled or trailing separators).
std::vector<std::string_view> name_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& piece : path) {
    const std::string text = piece.string();
    if (text.empty()) continue;  // the empty last element of a trailing "/"
    parts.push_back(text);
  }
  return parts;
}

// The folder a file of `path` lives in; empty when the path names no file inside a folder.
fs::path parent_folder_of(const fs::path& path) {
  if (path.empty() || !path.has_filename() || !path.has_parent_path()) return {};
  return path.parent_path();
}

// Opens a file for reading without following a final link and without blocking on a planted pipe;
// the descriptor, or -1 with errno set (ELOOP for a link).
// `name` relative to `folder_fd` (AT_FDCWD: as an ordinary path).
int open_plain_for_reading_at(int folder_fd, const char* name) {
  return ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int open_plain_for_reading(const fs::path& path) { return open_plain_for_reading_at(AT_FDCWD, path.c_str()); }

// Publishes exclusively; on failure the temporary file is gone, `error_number` holds the OS error
// (0 when a fault hook stopped the step) and the text is returned.
Status<> publish_exclusive(TempFile& temp, const fs::path& target, int& error_number) {
  error_number = 0;
  if (auto stop = fault_point(FileStep::Publish, target); !stop.ok()) {
    temp.discard();
    return stop;
  }
  const std::string from = temp.path().string();
  const std::string to = target.string();
  bool use_link = exclusive_rename_missing.load();
  if (!use_link) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      temp.release();
      return ok_status();
    }
    const int e = errno;
    if (e == ENOSYS) {
      exclusive_rename_missing.store(true);
      use_link = true;
    } else if (e == EINVAL) {
      use_link = true;  // this file system lacks the flag; only this call falls back
    } else {
      error_number = e;
    }
  }
  if (use_link) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      (void)::unlink(from.c_str());  // the content is in place under its new name either way
      temp.release();
      return ok_status();
    }
    error_number = errno;
  }
  temp.discard();
  return err(std::string(kPersistFailedPrefix) + os_error_text(error_number));
}

}  // namespace files_detail


// ---------------------------------------------------------------------------------------------

ScopedFaultHook::ScopedFaultHook(FaultHook hook) {
  std::lock_guard lock(files_detail::hook_mutex());
  previous_ = std::exchange(files_detail::current_hook(), std::move(hook));
}

ScopedFaultHook::~ScopedFaultHook() {
  std::lock_guard lock(files_detail::hook_mutex());
  files_detail::current_hook() = std::move(previous_);
}

Status<> fault_point(FileStep step, const fs::path& path) {
  FaultHook hook;
  {
    std::lock_guard lock(files_detail::hook_mutex());
    hook = files_detail::current_hook();
  }
  if (!hook) return ok_status();
  return hook(step, path);
}

// ---------------------------------------------------------------------------------------------

Result<fs::path> canonical_mirror_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return files_detail::last_os_error();
  fs::path result(resolved);
  ::free(resolved);
  return result;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  return files_detail::path_components(a) == files_detail::path_components(b);
}

bool path_within(const fs::path& path, const fs::path& folder) {
  const auto inner = files_detail::path_components(path);
  const auto outer = files_detail::path_components(folder);
  if (inner.size() < outer.size()) return false;
  // Both absolute or both relative: "/a" is not inside "a".
  if (path.is_absolute() != folder.is_absolute()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

std::string path_text_lossy(const fs::path& path) { return lossy_utf8(path.native()); }

Result<fs::path> safe_mirror_join(const fs::path& base, std::string_view relative, bool create_parents) {
  TOVA_TRY(const ResolvedMirrorBase resolved, ResolvedMirrorBase::resolve(base));
  return resolved.join(relative, create_parents);
}

Result<ResolvedMirrorBase> ResolvedMirrorBase::resolve(const fs::path& base) {
  const std::string& base_text = base.native();
  if (base_text.empty() || base_text.front() != '/') return files_detail::unsafe_path();
  TOVA_TRY(fs::path canonical, canonical_mirror_path(base));
  if (!same_path_components(canonical, base)) return files_detail::unsafe_path();
  return ResolvedMirrorBase(std::move(canonical));
}

Result<fs::path> ResolvedMirrorBase::join(std::string_view relative, bool create_parents) const {
  const fs::path& canonical = canonical_;
  if (relative.empty() || relative.front() == '/') return files_detail::unsafe_path();
  const auto parts = files_detail::name_components(relative);
  if (parts.empty()) return files_detail::unsafe_path();
  for (const auto part : parts) {
    if (part == "." || part == "..") return files_detail::unsafe_path();
  }
  if (relative.find(':') != std::string_view::npos || relative.find('\\') != std::string_view::npos) {
    return files_detail::unsafe_path();
  }

  fs::path joined = canonical;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    joined /= std::string(parts[i]);
    struct stat info{};
    if (::lstat(joined.c_str(), &info) != 0) {
      const int e = errno;
      if (e != ENOENT && e != ENOTDIR) return files_detail::os_error(e);
      if (last || !create_parents) continue;  // the caller creates the file, or fails on its own
      TOVA_CHECK(fault_point(FileStep::MakeFolder, joined));
      if (::mkdir(joined.c_str(), 0700) != 0) {
        if (errno != EEXIST) return files_detail::last_os_error();
        // Made by someone else meanwhile: look at what it is.
        if (::lstat(joined.c_str(), &info) != 0) return files_detail::last_os_error();
      } else {
        continue;
      }
    }
    if (S_ISLNK(info.st_mode)) return files_detail::unsafe_path();
    if (!last && !S_ISDIR(info.st_mode)) return files_detail::unsafe_path();
    if (last && !S_ISREG(info.st_mode)) return files_detail::unsafe_path();
  }
  return joined;
}

Status<> ensure_mirror_directory(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return files_detail::last_os_error();
    TOVA_CHECK(fault_point(FileStep::MakeFolder, path));
    if (::mkdir(path.c_str(), 0700) != 0) return files_detail::last_os_error();
    return ok_status();
  }
  if (S_ISDIR(info.st_mode)) return ok_status();
  return files_detail::unsafe_path();
}

// ---------------------------------------------------------------------------------------------

Result<NodeKind> node_kind(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return NodeKind::Missing;
    return files_detail::last_os_error();
  }
  if (S_ISREG(info.st_mode)) return NodeKind::Regular;
  if (S_ISDIR(info.st_mode)) return NodeKind::Folder;
  if (S_ISLNK(info.st_mode)) return NodeKind::Link;
  return NodeKind::Other;
}

std::optional<FileStamp> file_stamp(const fs::path& path) { return file_stamp(path.c_str()); }

std::optional<FileStamp> file_stamp(const char* path) {
  struct stat info{};
  if (::lstat(path, &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_mtim.tv_sec < 0 || info.st_mtim.tv_nsec < 0) return std::nullopt;
  constexpr std::uint64_t kBillion = 1'000'000'000ULL;
  const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - nanos) / kBillion) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_size), seconds * kBillion + nanos};
}

namespace {

FileIdentity identity_of(const struct stat& info) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * kBillion + info.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(info.st_ctim.tv_sec) * kBillion + info.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> file_identity_at(int folder_fd, const char* name) {
  struct stat info{};
  if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return identity_of(info);
}

std::int64_t wall_clock_ns() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool file_identity_settled(const FileIdentity& identity, std::int64_t taken_ns) {
  constexpr std::int64_t kSettledNs = 1'000'000'000;
  return identity.ctime_ns < taken_ns - kSettledNs;
}

Result<std::optional<std::string>> mirror_file_digest(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return files_detail::last_os_error();
  }
  if (!S_ISREG(info.st_mode)) return files_detail::unsafe_path();
  const int fd = files_detail::open_plain_for_reading(path);
  if (fd < 0) {
    if (errno == ELOOP) return files_detail::unsafe_path();  // replaced by a link after the look
    return files_detail::last_os_error();
  }
  const UniqueFd closer(fd);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return files_detail::last_os_error();
  if (!S_ISREG(opened.st_mode)) return files_detail::unsafe_path();
  Sha256 hash;
  std::vector<char> chunk(kDigestChunkBytes);
  for (;;) {
    TOVA_TRY(const std::size_t n, files_detail::read_retrying(fd, chunk.data(), chunk.size()));
    if (n == 0) break;
    hash.update(chunk.data(), n);
  }
  return std::optional<std::string>(hex_lower(hash.finish()));
}

namespace {

// The body of read_limited_file once the name is opened (or not).
Result<std::optional<std::string>> read_limited_opened(int fd, std::uint64_t limit, FileIdentity* identity = nullptr) {
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    if (errno == ELOOP) return err(std::string(kMirrorInvalidState));
    return files_detail::last_os_error();
  }
  const UniqueFd closer(fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0) return files_detail::last_os_error();
  if (!S_ISREG(info.st_mode)) return err(std::string(kMirrorInvalidState));
  if (static_cast<std::uint64_t>(info.st_size) > limit) return err(std::string(kMirrorInvalidState));
  if (identity) *identity = identity_of(info);
  // Read straight into the text, with room for one byte more than the look found so that the end
  // is seen in the same call; a file that grew after the look is still held to the limit.
  std::string content;
  std::size_t used = 0;
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  const auto looked = static_cast<std::uint64_t>(info.st_size);
  for (;;) {
    if (used == content.size()) content.resize(std::min<std::uint64_t>(limit + 1, content.size() * 2 + 1));
    const std::size_t asked = content.size() - used;
    TOVA_TRY(const std::size_t n, files_detail::read_retrying(fd, content.data() + used, asked));
    if (n == 0) break;
    used += n;
    if (used > limit) return err(std::string(kMirrorInvalidState));
    // A regular file's read stops short only at its end: one that ends where the look found the
    // end needs no further read to see it (a file that grew meanwhile filled the byte to spare).
    if (n < asked && used == looked) break;
  }
  content.resize(used);
  return std::optional<std::string>(std::move(content));
}

}  // namespace

Result<std::optional<std::string>> read_limited_file(const fs::path& path, std::uint64_t limit) {
  return read_limited_opened(files_detail::open_plain_for_reading(path), limit);
}

Result<std::optional<std::string>> read_limited_file_at(int folder_fd, const std::string& name, std::uint64_t limit,
                                                        FileIdentity* identity) {
  return read_limited_opened(files_detail::open_plain_for_reading_at(folder_fd, name.c_str()), limit, identity);
}

Result<std::vector<std::string>> list_folder_names(const fs::path& folder) {
  auto names = tova::list_folder_names(folder);
  if (!names) return files_detail::os_error(names.error());
  return std::move(names).value();
}

// ---------------------------------------------------------------------------------------------

Result<std::string> mirror_random_token() {
  std::array<std::uint8_t, 16> bytes{};
  const ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
  if (n != static_cast<ssize_t>(bytes.size())) return err(std::string(kMirrorRandomFailed));
  return hex_lower(bytes.data(), bytes.size());
}

TempFile::~TempFile() { discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)), syncing_(std::move(other.syncing_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    syncing_ = std::move(other.syncing_);
  }
  return *this;
}

void TempFile::wait_for_sync() {
  if (syncing_.valid()) (void)syncing_.get();
}

Status<> TempFile::start_sync() {
  TOVA_CHECK(fault_point(FileStep::SyncFile, path_));
  wait_for_sync();
  const int fd = fd_;
  syncing_ = files_detail::fsync_beside(fd);
  return ok_status();
}

Status<> TempFile::finish_sync() {
  if (!syncing_.valid()) return ok_status();
  if (const int e = syncing_.get(); e != 0) return files_detail::os_error(e);
  return ok_status();
}

Status<> TempFile::write_all(std::string_view bytes) {
  TOVA_CHECK(fault_point(FileStep::WriteTemp, path_));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files_detail::last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

Status<> TempFile::sync() {
  TOVA_CHECK(fault_point(FileStep::SyncFile, path_));
  if (const int e = fsync_retrying(fd_); e != 0) return files_detail::os_error(e);
  return ok_status();
}

void TempFile::discard() {
  wait_for_sync();  // the descriptor stays open until its fsync is done
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) (void)::unlink(path_.c_str());
  path_.clear();
}

void TempFile::release() {
  wait_for_sync();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

namespace {

constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempNameSize = 10;

// One file of the temporary form: removed when nobody holds its lock.
void sweep_temp_file(const fs::path& path, std::vector<fs::path>& removed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const UniqueFd closer(fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;  // a live writer's
  if (::unlink(path.c_str()) == 0) removed.push_back(path);
}

void sweep_temp_folder(const fs::path& folder, int depth, std::vector<fs::path>& removed) {
  constexpr int kMaxDepth = 32;  // far deeper than any folder the mirror makes
  if (depth > kMaxDepth) return;
  auto listing = FolderReader::open(folder);
  if (!listing) return;
  std::vector<fs::path> folders;
  std::vector<fs::path> temps;
  // A failed read ends the listing: what was listed before it is still swept.
  while (true) {
    const auto item = listing->next();
    if (!item || !*item) break;
    const std::string_view name = (*item)->name;
    unsigned char type = (*item)->type;
    if (type == DT_UNKNOWN) {
      struct stat info{};
      if (::lstat((folder / std::string(name)).c_str(), &info) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) folders.push_back(folder / std::string(name));
    else if (type == DT_REG && is_mirror_temp_name(name)) temps.push_back(folder / std::string(name));
  }
  for (const auto& temp : temps) sweep_temp_file(temp, removed);
  for (const auto& sub : folders) sweep_temp_folder(sub, depth + 1, removed);
}

}  // namespace

bool is_mirror_temp_name(std::string_view name) {
  if (name.size() != kTempNameSize || !name.starts_with(kTempPrefix)) return false;
  return name.substr(kTempPrefix.size()).find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

std::vector<fs::path> sweep_abandoned_temp_files(const fs::path& root) {
  std::vector<fs::path> removed;
  sweep_temp_folder(root, 0, removed);
  return removed;
}

Result<TempFile> create_temp_file(const fs::path& folder) {
  static constexpr std::string_view kAlphabet = kTempAlphabet;
  constexpr int kAttempts = 64;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name(kTempPrefix);
    while (name.size() < kTempNameSize) {
      std::array<std::uint8_t, 16> bytes{};
      if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return err(std::string(kMirrorRandomFailed));
      }
      for (const auto byte : bytes) {
        // 248 = 4 * 62: the bytes above it would favour the first letters.
        if (byte >= 248 || name.size() >= kTempNameSize) continue;
        name.push_back(kAlphabet[byte % kAlphabet.size()]);
      }
    }
    const fs::path candidate = folder / name;
    TOVA_CHECK(fault_point(FileStep::CreateTemp, candidate));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A file system without locks only loses the sweep's view of this file as live.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      TempFile file;
      file.path_ = candidate;
      file.fd_ = fd;
      return file;
    }
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return files_detail::os_error(last_error);
}

Status<> publish_no_replace(TempFile& temp, const fs::path& target) {
  int error_number = 0;
  TOVA_CHECK(files_detail::publish_exclusive(temp, target, error_number));
  return sync_folder(files_detail::parent_folder_of(target));
}

Status<> write_mirror_file_atomically(const fs::path& path, std::string_view bytes, WriteMode mode) {
  const fs::path folder = files_detail::parent_folder_of(path);
  if (folder.empty()) return files_detail::unsafe_path();
  TOVA_TRY(TempFile temp, create_temp_file(folder));
  TOVA_CHECK(temp.write_all(bytes));
  TOVA_CHECK(temp.sync());
  if (mode == WriteMode::CreateOnly) return publish_no_replace(temp, path);
  if (auto stop = fault_point(FileStep::Publish, path); !stop.ok()) return stop;
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return err(std::string(kPersistFailedPrefix) + os_error_text(errno));
  }
  temp.release();
  return sync_folder(folder);
}

Result<TempFile> stage_mirror_file(const fs::path& folder, std::string_view bytes) {
  TOVA_TRY(TempFile temp, create_temp_file(folder));
  TOVA_CHECK(temp.write_all(bytes));
  TOVA_CHECK(temp.start_sync());
  return temp;
}

Status<> publish_staged_replace(TempFile& staged, const fs::path& target) {
  if (auto synced = staged.finish_sync(); !synced) {
    staged.discard();
    return synced;
  }
  if (auto stop = fault_point(FileStep::Publish, target); !stop.ok()) {
    staged.discard();
    return stop;
  }
  if (::rename(staged.path().c_str(), target.c_str()) != 0) {
    const int e = errno;
    staged.discard();
    return err(std::string(kPersistFailedPrefix) + os_error_text(e));
  }
  staged.release();
  return ok_status();
}

Status<> publish_staged_no_replace(TempFile& staged, const fs::path& target) {
  if (auto synced = staged.finish_sync(); !synced) {
    staged.discard();
    return synced;
  }
  int error_number = 0;
  return files_detail::publish_exclusive(staged, target, error_number);
}

Status<> commit_staged_file(TempFile& staged, const fs::path& target) {
  const fs::path folder = files_detail::parent_folder_of(target);
  if (folder.empty()) {
    staged.discard();
    return files_detail::unsafe_path();
  }
  return publish_no_replace(staged, target);
}

Status<> restore_from_trash(const fs::path& source, const fs::path& destination) {
  const fs::path folder = files_detail::parent_folder_of(destination);
  if (folder.empty()) return files_detail::unsafe_path();
  TOVA_TRY(TempFile temp, create_temp_file(folder));
  const int fd = files_detail::open_plain_for_reading(source);
  if (fd < 0) {
    if (errno == ELOOP) return files_detail::unsafe_path();
    return files_detail::last_os_error();
  }
  const UniqueFd closer(fd);
  struct stat info{};
  if (::fstat(fd, &info) != 0) return files_detail::last_os_error();
  if (!S_ISREG(info.st_mode)) return files_detail::unsafe_path();
  std::array<char, kCopyChunkBytes> chunk{};
  for (;;) {
    TOVA_TRY(const std::size_t n, files_detail::read_retrying(fd, chunk.data(), chunk.size()));
    if (n == 0) break;
    TOVA_CHECK(temp.write_all(std::string_view(chunk.data(), n)));
  }
  TOVA_CHECK(temp.sync());
  int error_number = 0;
  if (auto published = files_detail::publish_exclusive(temp, destination, error_number); !published.ok()) {
    if (error_number == EEXIST) return err(std::string(kMirrorConflict));
    // A full disk or a refused folder must not pass for a file the user put there.
    if (error_number != 0) return files_detail::os_error(error_number);
    return published;
  }
  return sync_folder(folder);
}

Status<> rename_mirror_file(const fs::path& from, const fs::path& to) {
  TOVA_CHECK(fault_point(FileStep::Rename, to));
  if (::rename(from.c_str(), to.c_str()) != 0) return files_detail::last_os_error();
  return ok_status();
}

Status<> link_mirror_file(const fs::path& existing, const fs::path& new_name) {
  TOVA_CHECK(fault_point(FileStep::Link, new_name));
  if (::link(existing.c_str(), new_name.c_str()) != 0) return files_detail::last_os_error();
  return ok_status();
}

Status<> unlink_mirror_file(const fs::path& path) {
  TOVA_CHECK(fault_point(FileStep::Unlink, path));
  if (::unlink(path.c_str()) != 0) return files_detail::last_os_error();
  return ok_status();
}

Status<> remove_empty_mirror_folders(const fs::path& base, std::string_view relative) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos ||
        part.find(':') != std::string_view::npos) {
      return err(std::string(kMirrorUnsafePath));
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // rmdir follows links on the way, so every folder above the one removed must be a real one.
  const auto real_folder = [](const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  };
  for (std::size_t depth = parts.size(); depth > 0; --depth) {
    fs::path folder = base;
    if (!real_folder(folder)) return ok_status();
    for (std::size_t i = 0; i + 1 < depth; ++i) {
      folder /= std::string(parts[i]);
      if (!real_folder(folder)) return ok_status();
    }
    folder /= std::string(parts[depth - 1]);
    if (::rmdir(folder.c_str()) == 0) continue;
    const int e = errno;
    // Gone already: its parent may still be empty.
    if (e == ENOENT) continue;
    // Holds something, or is a file or a link: it stays, and so do its parents.
    if (e == ENOTEMPTY || e == EEXIST || e == ENOTDIR) return ok_status();
    return files_detail::os_error(e);
  }
  return ok_status();
}

FolderSync::~FolderSync() { (void)finish(); }

Status<> FolderSync::finish() {
  int e = 0;
  if (syncing_.valid()) e = syncing_.get();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (e != 0) return files_detail::os_error(e);
  return ok_status();
}

Result<FolderSync> start_folder_sync(const fs::path& folder) {
  TOVA_CHECK(fault_point(FileStep::SyncFolder, folder));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return files_detail::last_os_error();
  FolderSync sync;
  sync.fd_ = fd;
  sync.syncing_ = files_detail::fsync_beside(fd);
  return sync;
}

Status<> sync_folder(const fs::path& folder) {
  TOVA_CHECK(fault_point(FileStep::SyncFolder, folder));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return files_detail::last_os_error();
  const int e = fsync_retrying(fd);
  ::close(fd);
  if (e != 0) return files_detail::os_error(e);
  return ok_status();
}

}  // namespace tova::markdown_mirror
