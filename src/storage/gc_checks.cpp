// The checks the collector runs before it touches a file or creates a folder: lexical containment,
// no symbolic link below the data directory, the canonical path inside the canonical data
// directory, the data directory not swapped, and the queued size and SHA-256.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"
#include "storage/gc.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return assets_fs::lossy_text(p); }

// Equality is containment with nothing left over: `/d` against `/d/x` leaves `x` and fails, while
// two paths of the same components leave an empty rest.
bool same_components(const fs::path& a, const fs::path& b) {
  auto rest = relative_path_within(a, b);
  return rest && rest->empty();
}

}  // namespace

// The result is what the later checks take as `r`. Resolve it once, before the first check, and
// keep it: check_gc_real_path notices a replaced directory by comparing a fresh resolution with
// this older one.
Result<fs::path, StorageError> resolve_gc_data_dir(const fs::path& d) {
  auto r = assets_fs::canonical(d);
  if (!r) return err(io_error_with_path("解析资源 GC 数据目录", d, r.error()));
  return std::move(r).value();
}

// Uses lstat, so a symbolic link whose target is gone still counts as present. False means ENOENT
// alone; a permission error comes back as an error.
Result<bool, StorageError> check_gc_path(const fs::path& p) {
  auto st = assets_fs::lstat_path(p);
  if (st) return true;
  if (st.error().value() == ENOENT) return false;
  return err(io_error_with_path("检查资源 GC 路径", p, st.error()));
}

// Walks from `d` down to `p` and needs each name on the way to exist, the last included. `d`
// itself is not tested, so a data directory that is a link is accepted.
Result<Unit, StorageError> check_gc_path_components(const fs::path& d, const fs::path& p, std::string_view label) {
  auto rest = relative_path_within(d, p);
  if (!rest) return err(StorageError::integrity(fmt::format("{}不在数据目录词法边界内：{}", label, shown(p))));
  fs::path prefix = d;
  for (const auto& c : split_path_components(rest->native())) {
    if (c.kind != PathComponent::Kind::Normal)
      return err(StorageError::integrity(fmt::format("{}包含非规范路径组件：{}", label, shown(p))));
    prefix /= std::string(c.text);
    auto st = assets_fs::lstat_path(prefix);
    if (!st) return err(io_error_with_path("读取资源 GC 路径组件", prefix, st.error()));
    if (S_ISLNK(st->st_mode))
      return err(StorageError::integrity(
          fmt::format("{}包含 symlink/junction/reparse point，拒绝物理操作：{}", label, shown(prefix))));
  }
  return Unit{};
}

// Needs `p` to exist, as it compares real paths: with `r` = `/mnt/a`, a `p` that resolves to
// `/mnt/b/x` is refused although its text lies below `d`.
Result<Unit, StorageError> check_gc_real_path(const fs::path& d, const fs::path& r, const fs::path& p,
                                              std::string_view label) {
  auto again = assets_fs::canonical(d);
  if (!again) return err(io_error_with_path("重新解析资源 GC 数据目录", d, again.error()));
  if (!same_components(*again, r))
    return err(StorageError::integrity(fmt::format("资源 GC 数据目录在操作期间发生替换：{}", shown(d))));
  auto real = assets_fs::canonical(p);
  if (!real) return err(io_error_with_path("解析资源 GC 真实路径", p, real.error()));
  // An empty rest passes too: ensure_gc_directory comes here with the data directory itself when
  // nothing below it exists yet.
  if (!relative_path_within(r, *real))
    return err(StorageError::integrity(
        fmt::format("{}真实路径逃逸数据目录：{} -> {}", label, shown(p), shown(*real))));
  return Unit{};
}

// Success says that `p` is an existing regular file inside the data directory. The link test comes
// first because the stat after it follows links.
Result<Unit, StorageError> gc_file_metadata(const fs::path& d, const fs::path& r, const fs::path& p,
                                            std::string_view label) {
  TOVA_CHECK(check_gc_path_components(d, p, label));
  auto st = assets_fs::stat_path(p);
  if (!st) return err(io_error_with_path("读取资源 GC 文件元数据", p, st.error()));
  if (!S_ISREG(st->st_mode)) return err(StorageError::integrity(fmt::format("{}不是普通文件：{}", label, shown(p))));
  return check_gc_real_path(d, r, p, label);
}

Result<Unit, StorageError> check_gc_directory(const fs::path& d, const fs::path& r, const fs::path& p,
                                              std::string_view label) {
  TOVA_CHECK(check_gc_path_components(d, p, label));
  auto st = assets_fs::stat_path(p);
  if (!st) return err(io_error_with_path("读取资源 GC 目录元数据", p, st.error()));
  if (!S_ISDIR(st->st_mode)) return err(StorageError::integrity(fmt::format("{}不是目录：{}", label, shown(p))));
  return check_gc_real_path(d, r, p, label);
}

// For `/data/assets/2024/05` with just `assets` present, the walk down stops at `2024`, the climb
// from `05` ends at `assets`, whose real path is checked, and then the two missing folders are
// made.
Result<Unit, StorageError> ensure_gc_directory(const fs::path& d, const fs::path& r, const fs::path& p,
                                               std::string_view label) {
  auto rest = relative_path_within(d, p);
  if (!rest) return err(StorageError::integrity(fmt::format("{}不在数据目录词法边界内：{}", label, shown(p))));
  fs::path prefix = d;
  for (const auto& c : split_path_components(rest->native())) {
    if (c.kind != PathComponent::Kind::Normal)
      return err(StorageError::integrity(fmt::format("{}包含非规范路径组件：{}", label, shown(p))));
    prefix /= std::string(c.text);
    auto st = assets_fs::lstat_path(prefix);
    if (!st) {
      if (st.error().value() == ENOENT) break;
      return err(io_error_with_path("检查资源 GC 路径组件", prefix, st.error()));
    }
    if (S_ISLNK(st->st_mode))
      return err(StorageError::integrity(
          fmt::format("{}包含 symlink/junction/reparse point，拒绝物理操作：{}", label, shown(prefix))));
  }

  fs::path ancestor = p;
  for (;;) {
    TOVA_TRY(bool exists, check_gc_path(ancestor));
    if (exists) {
      // `p` cannot be resolved before it exists, so its nearest existing ancestor answers for
      // where the new folders will land.
      TOVA_CHECK(check_gc_real_path(d, r, ancestor, label));
      break;
    }
    fs::path parent = ancestor.parent_path();
    // The parent of `/` is `/` and that of a single relative name is empty; without this test the
    // climb would not end.
    if (parent.empty() || parent == ancestor)
      return err(StorageError::integrity(fmt::format("{}找不到数据目录内的现有父目录：{}", label, shown(p))));
    ancestor = parent;
  }
  if (auto e = assets_fs::create_directories_private(p)) return err(io_error_with_path("创建资源 GC 目录", p, e));
  return check_gc_directory(d, r, p, label);
}

Result<std::string, StorageError> sha256_of_gc_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(io_error_with_path("打开 GC 文件计算 SHA-256", p, assets_fs::errno_code(errno)));
  // Read in pieces of 64 KiB, so memory use does not grow with the file; an empty file gives the
  // digest of no bytes.
  std::vector<char> buf(64 * 1024);
  Sha256 hash;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // Kept before the close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return err(io_error_with_path("读取 GC 文件计算 SHA-256", p, assets_fs::errno_code(e)));
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hex_lower(hash.finish());
}

Result<Unit, StorageError> verify_gc_file_identity(const fs::path& d, const fs::path& r, const GcQueueEntry& entry,
                                                   const fs::path& p, std::string_view label) {
  TOVA_CHECK(gc_file_metadata(d, r, p, label));
  auto st = assets_fs::stat_path(p);
  if (!st) return err(io_error_with_path("读取 GC 文件身份", p, st.error()));
  const auto actual = static_cast<std::uint64_t>(st->st_size);
  // The size costs no read, so a file of another length is refused before any hashing.
  if (actual != entry.expected_byte_size)
    return err(StorageError::integrity(
        fmt::format("{}大小与入队身份不一致，拒绝物理操作：expected={}, actual={}, path={}", label,
                    entry.expected_byte_size, actual, shown(p))));
  TOVA_TRY(auto digest, sha256_of_gc_file(p));
  // The digest is in small letters; a queued one written in capitals still matches.
  if (!assets_fs::equal_ignore_ascii_case(digest, entry.expected_sha256))
    return err(StorageError::integrity(
        fmt::format("{} SHA-256 与入队身份不一致，拒绝物理操作：path={}", label, shown(p))));
  return Unit{};
}

}  // namespace tova
