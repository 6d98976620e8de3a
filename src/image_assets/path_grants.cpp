#include "image_assets/path_grants.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "storage/assets.h"
#include "storage/received_paths.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> real_path_of(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  ::free(real);
  return out;
}

// The real path of an open descriptor: what /proc says it is, or, without /proc, the resolved name
// when it still names the same file.
std::optional<fs::path> real_path_of_fd(int fd, const struct stat& st, const fs::path& as_given) {
  char buf[PATH_MAX + 1];
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n > 0 && buf[0] == '/') return fs::path(std::string(buf, static_cast<std::size_t>(n)));
  auto resolved = real_path_of(as_given);
  if (!resolved) return std::nullopt;
  struct stat now {};
  if (::stat(resolved->c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return std::nullopt;
  return resolved;
}

PathAccessError refusal(PathAccessError::Kind kind, int os_code = 0, bool is_directory = false,
                        std::string text = {}) {
  PathAccessError e;
  e.kind = kind;
  e.os_code = os_code;
  e.is_directory = is_directory;
  e.text = std::move(text);
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PathGrants& PathGrants::instance() {
  static PathGrants grants;
  return grants;
}

bool PathGrants::add(const fs::path& path) {
  auto real = real_path_of(path);
  if (!real) return false;
  std::lock_guard lock(mutex_);
  paths_.insert(real->native());
  return true;
}

bool PathGrants::contains(const fs::path& real_path) const {
  std::lock_guard lock(mutex_);
  return paths_.count(real_path.native()) > 0;
}

bool PathGrants::add_save_target(const fs::path& path) {
  if (!path.has_filename()) return false;
  auto folder = real_path_of(path.parent_path());
  if (!folder) return false;
  std::lock_guard lock(mutex_);
  save_targets_.insert((*folder / path.filename()).native());
  return true;
}

bool PathGrants::is_save_target(const fs::path& target) const {
  std::lock_guard lock(mutex_);
  return save_targets_.count(target.native()) > 0;
}

// ---------------------------------------------------------------------------------------------

AllowedFile::~AllowedFile() {
  if (fd_ >= 0) ::close(fd_);
}

AllowedFile::AllowedFile(AllowedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), st_(o.st_), real_path_(std::move(o.real_path_)) {}

AllowedFile& AllowedFile::operator=(AllowedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    st_ = o.st_;
    real_path_ = std::move(o.real_path_);
  }
  return *this;
}

Result<bool, PathAccessError> is_allowed_path(const StorageState* state, const fs::path& real_path,
                                              const fs::path& as_given) {
  if (PathGrants::instance().contains(real_path)) return true;
  if (!state) return false;
  auto guard = read_storage_state(*state);
  if (!guard) return err(refusal(PathAccessError::Kind::Storage, 0, false, std::move(guard).error()));
  Storage& storage = **guard;
  if (auto dir = storage.data_directory()) {
    // The data directory as it really is, so a link into it counts and a link out of it does not.
    if (auto real_dir = real_path_of(*dir); real_dir && relative_path_within(*real_dir, real_path)) return true;
  }
  auto conn = lock_read_connection(storage);
  if (!conn) return err(refusal(PathAccessError::Kind::Storage, 0, false, conn.error().display()));
  const db::SqlValue real(real_path.native());
  const db::SqlValue given(as_given.native());
  // A received reference's original path is no grant: inside the data directory it passed above,
  // and outside it names whatever an edit or a folder move left there.
  static const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM asset_files WHERE external_path IN (?1, ?2)) "
      "OR EXISTS (SELECT 1 FROM path_references WHERE (original_path IN (?1, ?2) AND NOT " +
      lan_received_path_reference_sql() + ") OR backup_path IN (?1, ?2))";
  auto found = (*conn)->query_i64(sql, {real, given});
  if (!found) return err(refusal(PathAccessError::Kind::Storage, 0, false, found.error().display()));
  return *found != 0;
}

Result<AllowedFile, PathAccessError> open_allowed_file(const StorageState* state, const fs::path& path) {
  using Kind = PathAccessError::Kind;
  if (auto absolute = require_absolute_path(path.native()); !absolute)
    return err(refusal(Kind::Relative, 0, false, std::move(absolute).error()));
  // The resolved name is judged before anything is opened, so a file outside is never opened (an
  // open alone can have effects on a device); the open descriptor is judged again below, in case
  // the path changed in between.
  std::optional<fs::path> checked = real_path_of(path);
  if (checked) {
    TOVA_TRY(bool allowed, is_allowed_path(state, *checked, path));
    if (!allowed) return err(refusal(Kind::Outside));
  }
  // Non-blocking and without a controlling terminal: opening a FIFO or a device to look at it must
  // neither hang nor take over a terminal. Neither flag changes how a regular file reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return err(refusal(Kind::NotFound, e));
    // Whatever cannot be opened is judged by its resolved name: an outside file gets the
    // containment refusal, never its own error.
    auto real = real_path_of(path);
    if (!real) return err(refusal(Kind::Outside));
    TOVA_TRY(bool allowed, is_allowed_path(state, *real, path));
    if (!allowed) return err(refusal(Kind::Outside));
    return err(refusal(Kind::Io, e));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } owner{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(refusal(Kind::Io, errno));
  auto real = real_path_of_fd(fd, st, path);
  if (!real) return err(refusal(Kind::Outside));
  if (real != checked) {
    TOVA_TRY(bool allowed, is_allowed_path(state, *real, path));
    if (!allowed) return err(refusal(Kind::Outside));
  }
  if (!S_ISREG(st.st_mode)) return err(refusal(Kind::NotRegular, 0, S_ISDIR(st.st_mode)));
  // Back to blocking reads for the callers.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  AllowedFile out(std::exchange(owner.fd, -1), st, std::move(*real));
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>, int> read_open_file(int fd, std::uint64_t max_bytes) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(errno);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Out{};
  std::vector<std::uint8_t> bytes;
  // One byte past the size shows growth without a second pass.
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  bytes.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > max_bytes) return Out{};
      const std::uint64_t past_bound = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, past_bound)));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return Out{};
  }
  bytes.resize(used);
  return Out{std::move(bytes)};
}

}  // namespace tova
