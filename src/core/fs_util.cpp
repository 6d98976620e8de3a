/*
 * Replaces files through a temporary and a rename, reads them under a size limit, and holds the
 * descriptor, folder and path helpers around that. An atomic write creates the parent folders,
 * fills and syncs a uniquely named temporary, and only then renames it over the target, so a
 * reader of the path finds the old content or the new, never a mixture. The low-level helpers
 * return an errno with 0 for success; the atomic write turns those into text or target codes.
 */
#include "core/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/path_components.h"
#include "core/text_util.h"

namespace tova {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

namespace {

// Shared by all threads: fetch_add hands each caller a different number, so simultaneous writes of
// one file get separate temporaries.
std::atomic<std::uint64_t> g_write_sequence{0};


}  // namespace

Status<> require_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return err(fmt::format("路径必须是绝对路径: {}", path));
  return ok_status();
}

std::uint64_t next_atomic_write_sequence() { return g_write_sequence.fetch_add(1); }

// For "a.txt" in process 123 at sequence 7 this gives ".a.txt.123.7.tmp".
// parse_atomic_write_temporary_name takes the same layout apart, so the two must change together.
std::string atomic_write_temporary_name(std::string_view file_name) {
  return fmt::format(".{}.{}.{}.tmp", file_name, static_cast<long>(::getpid()), next_atomic_write_sequence());
}

// Expects a non-zero result of non_regular_target_error; 0 has no case of its own and would come
// out as the special code.
std::string non_regular_target_code(int error) {
  if (error == EISDIR) return std::string(kExportTargetFolder);
  if (error == ELOOP) return std::string(kExportTargetLink);
  return std::string(kExportTargetSpecial);
}

bool is_non_regular_target_code(std::string_view text) {
  return text == kExportTargetFolder || text == kExportTargetLink || text == kExportTargetSpecial;
}

Status<> atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::string_view fallback_name) {
  return atomic_write_file(path, bytes, fallback_name, AtomicWriteMode{});
}

int non_regular_target_error(const std::filesystem::path& path) { return non_regular_target_error_at(AT_FDCWD, path.c_str()); }

// Gives 0 for a regular file and also when the lookup fails, so a target that does not exist yet
// passes. A symbolic link is reported as a link even if it leads to a regular file.
int non_regular_target_error_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return EEXIST;
}

Status<> atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::string_view fallback_name, const AtomicWriteMode& mode) {
  if (mode.regular_target_only) {
    if (const int e = non_regular_target_error(path)) return err(non_regular_target_code(e));
  }
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    if (int e = create_private_folders(dir)) return err(os_error_text(e));
  }
  std::string name = path.filename().string();
  // The fallback shapes only the temporary's name; the rename still goes to `path`.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = std::string(fallback_name);
  const std::string tmp_name = atomic_write_temporary_name(name);
  // The temporary sits in the target's own folder because rename cannot move a file across file
  // systems.
  const auto tmp = dir.empty() ? std::filesystem::path(tmp_name) : dir / tmp_name;

  auto fail = [&](int fd, int e) -> Status<> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  };

  // O_EXCL refuses a name that already exists instead of writing into that file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.file_mode);
  if (fd < 0) return fail(-1, errno);
  if (mode.keep_existing_mode) {
    struct stat existing {};
    // fchmod ignores the umask, so the target's permission bits carry over exactly, without set-id
    // or sticky bits. With no regular file there, the mode given at creation stands.
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd, existing.st_mode & 0777) != 0)
      return fail(fd, errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(fd, errno);
    }
    if (w == 0) return fail(fd, EIO);
    done += static_cast<std::size_t>(w);
  }
  // Synced before the rename; otherwise a crash could leave the final name on content that never
  // reached the disk.
  if (int e = fsync_retrying(fd)) return fail(fd, e);
  ::close(fd);
  // Looked at again: the write took time, and a rename replaces whatever stands there.
  if (mode.regular_target_only) {
    if (const int e = non_regular_target_error(path)) {
      ::unlink(tmp.c_str());
      return err(non_regular_target_code(e));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(-1, errno);

  // Make the rename itself durable. The new content is already in place, so a failure here is
  // not reported as a failed write.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync_retrying(dfd);
    ::close(dfd);
  }
  return ok_status();
}

std::optional<std::uint64_t> parse_printed_decimal(std::string_view digits) {
  // Each number has one accepted spelling: "0" passes, "07" does not.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a further 5 just reaches
    // UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Splits from the right because the file name may itself contain dots: ".a.txt.123.7.tmp" gives
// "a.txt", 123 and 7. The returned file name is a view into `name`, so it lives only as long as
// that text.
std::optional<AtomicWriteTemporaryName> parse_atomic_write_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());  // file.pid.seq
  const auto seq_dot = rest.rfind('.');
  if (seq_dot == std::string_view::npos) return std::nullopt;
  auto sequence = parse_printed_decimal(rest.substr(seq_dot + 1));
  rest = rest.substr(0, seq_dot);
  const auto pid_dot = rest.rfind('.');
  if (!sequence || pid_dot == std::string_view::npos) return std::nullopt;
  auto pid = parse_printed_decimal(rest.substr(pid_dot + 1));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  if (pid_dot == 0) return std::nullopt;  // no file name
  return AtomicWriteTemporaryName{rest.substr(0, pid_dot), static_cast<long>(*pid), *sequence};
}

Result<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                                     bool regular_only) {
  using Kind = FileReadError::Kind;
  // A caller that wants a regular file never waits on a FIFO put in its place: opened without
  // waiting, it is then refused by its type (reads of a regular file ignore the flag).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return err(FileReadError{Kind::Os, errno});
  auto fail = [fd](FileReadError e) {
    ::close(fd);
    return err(e);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail({Kind::Os, errno});
  if (regular_only && !S_ISREG(st.st_mode)) return fail({Kind::NotRegular});
  // Refuses an oversized regular file before reading anything. The check inside the loop is still
  // needed for a file that grows meanwhile and for non-regular files, whose st_size is not
  // consulted.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail({Kind::TooLarge});
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail({Kind::Os, errno});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return fail({Kind::TooLarge});
  }
  ::close(fd);
  return text;
}

// mkdir -p with 0700 for every folder created; existing folders keep their mode.
int create_private_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  auto parent = dir.parent_path();
  // The root is its own parent, so the comparison ends the recursion there. For "/a/b/c" with only
  // "/a" present, "b" is made first and then "c".
  if (!parent.empty() && parent != dir) {
    if (int e = create_private_folders(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may create the folder between the stat and the mkdir; that counts as success as
    // long as it is a folder.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return e;
  }
  return 0;
}

int pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero bytes written for a non-empty request would repeat forever, so it ends as EIO.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Result<OpenedFile, OpenFailure> open_without_waiting(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The non-blocking flag stays set on the descriptor handed
    // back.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(OpenFailure{errno, true});
  OpenedFile out{UniqueFd(fd), {}};
  // The false flag tells this failure from one of the open itself; the UniqueFd in `out` closes
  // the descriptor.
  if (::fstat(fd, &out.st) != 0) return err(OpenFailure{errno, false});
  return out;
}

// Parent components are recorded too, so a closing ".." replaces the name before it: "a/.." gives
// none rather than "a".
std::optional<std::string_view> last_normal_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  PathComponentWalk walk(path);
  while (auto component = walk.next())
    if (component->kind == PathComponent::Kind::Normal || component->kind == PathComponent::Kind::Parent)
      last = component->text;
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace tova
