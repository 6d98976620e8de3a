/*
 * Wraps POSIX file calls so that failures come back as values: an errno, an error code, false or
 * an empty result. No function keeps state between calls. The folder helpers build on each other:
 * the recursive creation walks up to the nearest existing ancestor and then makes one level at a
 * time, and the folder flush opens a descriptor of its own and hands it to the descriptor flush.
 * Descriptors passed in by a caller are neither closed nor rewound here.
 */
#include "storage/assets_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "core/crypto.h"
#include "core/folder_listing.h"
#include "core/text_util.h"

namespace tova::assets_fs {

std::string lossy_text(std::string_view raw) { return lossy_utf8(raw); }

std::string lossy_text(const fs::path& path) { return lossy_text(std::string_view(path.native())); }

std::optional<std::int64_t> mtime_ms(const struct stat& st) {
  const std::int64_t sec = st.st_mtim.tv_sec;
  if (sec < 0) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(sec, std::int64_t{1000}, &ms)) return std::nullopt;
  // Nanoseconds are cut, not rounded: 1 s plus 999,999,999 ns becomes 1000 + 999 = 1999 ms. Times
  // stored in rows are compared with this value for equality, so the cut must stay the same.
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000), &ms))
    return std::nullopt;
  return ms;
}

Result<FdDigest, int> sha256_of_fd(int fd, std::size_t block) {
  std::vector<char> buffer(block);
  Sha256 hash;
  FdDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it leaves the hash and the count
      // consistent.
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    out.byte_count += static_cast<std::uint64_t>(n);
  }
  out.sha256 = hex_lower(hash.finish());
  return out;
}

Result<struct stat, std::error_code> stat_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(errno_code(errno));
  return st;
}

Result<struct stat, std::error_code> lstat_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(errno_code(errno));
  return st;
}

Result<fs::path, std::error_code> canonical(const fs::path& path) {
  if (path.empty()) return err(errno_code(ENOENT));
  // With a null second argument realpath allocates the result, which is why it is copied and then
  // freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return err(errno_code(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::error_code create_directory_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Saved at once, because the stat below may overwrite errno.
  int e = errno;
  if (e == EEXIST) {
    // An existing name is accepted only when it is a folder. stat follows links, so a link to a
    // folder passes; this also covers a folder that appeared after the caller's own check.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return errno_code(e);
}

std::error_code create_directories_private(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code{} : errno_code(ENOTDIR);
  if (errno != ENOENT) return errno_code(errno);
  fs::path parent = dir.parent_path();
  // The parent of "/" is "/" itself, so the comparison ends the recursion there. With only "a"
  // present, "a/b/c" makes "a/b" first and then "a/b/c".
  if (!parent.empty() && parent != dir) {
    if (auto e = create_directories_private(parent)) return e;
  }
  return create_directory_private(dir);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

int fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::error_code fsync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  int e = fsync_fd(fd);
  ::close(fd);
  return e ? errno_code(e) : std::error_code{};
}

std::string format_local_time(std::int64_t ms, const char* format) {
  // Rounds down for instants before the epoch: -1 ms gives (-1 - 999) / 1000 = -1 s, where a plain
  // division would give 0.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) {
    std::time_t now = std::time(nullptr);
    ::localtime_r(&now, &tm);
  }
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, so the result is then empty.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // does not follow links; removes the link itself
}

std::vector<std::string> sorted_entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  auto listing = FolderReader::open(dir);
  if (!listing) return names;
  while (true) {
    const auto entry = listing->next();
    if (!entry || !*entry) break;
    names.emplace_back((*entry)->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tova::assets_fs
