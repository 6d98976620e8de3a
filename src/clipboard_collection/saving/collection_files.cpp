#include "clipboard_collection/saving/collection_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "core/clock.h"
#include "storage/assets_fs.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_record_counter{1};

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

// The one failure of the temporary-name draw that is not the system's own.
class TempNameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "collection-temp"; }
  std::string message(int) const override { return "too many temporary files exist"; }
};
const std::error_category& temp_name_category() {
  static const TempNameCategory category;
  return category;
}

}  // namespace

json::Object collection_flags() {
  json::Object at;
  at.set("collected_at_ms", json::Value(clock().now_ms()));
  json::Object flags;
  flags.set("clipboard_collection", json::Value(std::move(at)));
  return flags;
}

std::string collection_record_id(std::string_view kind_word) {
  // The system clock counts signed 64-bit nanoseconds here, so the time always fits.
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t n = g_record_counter.fetch_add(1);
  return fmt::format("clipboard-{}-{}-{}-{}", kind_word, static_cast<long>(::getpid()), nanos, n);
}

CollectionTempFile::~CollectionTempFile() { close(); }

CollectionTempFile::CollectionTempFile(CollectionTempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

void CollectionTempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code CollectionTempFile::write_all_and_sync(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (const int e = assets_fs::fsync_fd(fd_)) return errno_code(e);
  return {};
}

Result<CollectionTempFile, std::error_code> create_collection_temp_file(const fs::path& folder) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
    fs::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return CollectionTempFile(fd, std::move(path));
    if (errno != EEXIST) return err(errno_code(errno));
  }
  return err(std::error_code(1, temp_name_category()));
}

std::error_code persist_collection_temp_file(const CollectionTempFile& file, const fs::path& target) {
  // renameat2 with RENAME_NOREPLACE refuses an existing target atomically; where the file system
  // lacks it, a hard link (which never replaces) followed by removing the temporary name.
  if (::syscall(SYS_renameat2, AT_FDCWD, file.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) return errno_code(e);
    if (::link(file.path().c_str(), target.c_str()) != 0) return errno_code(errno);
    ::unlink(file.path().c_str());
  }
  (void)assets_fs::fsync_directory(target.parent_path());
  return {};
}

}  // namespace tova
