// Content snapshots: a copy of an outside file kept under its SHA-256 inside the data directory,
// published without ever overwriting an existing file, and registered as one asset occurrence.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"
#include "storage/store.h"
#include "core/poison.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

// The error number is a parameter so that each caller passes errno, or a code returned by a
// helper, as it stood at the failing call.
StorageError io(std::string_view label, const fs::path& path, int e) {
  return io_error_with_path(label, path, assets_fs::errno_code(e));
}

// Owns one descriptor and closes it on every return path. close() resets the value to -1, so an
// explicit close followed by the destructor closes only once. Don't copy an open Fd: both copies
// would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SourceHash {
  std::string digest;
  std::int64_t size = 0;
  // Taken from the open handle, and later stored as the modification time of the registered file.
  std::optional<std::int64_t> mtime_ms;
};

// First of two reads of the source. The digest is needed before anything is copied because it
// names the target file. Metadata is taken from the open descriptor, so a path that is replaced
// meanwhile can't mix two files.
StorageResult<SourceHash> hash_snapshot_source(const fs::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return err(io("打开资源快照源文件", path, errno));
  struct stat st0 {};
  if (::fstat(fd.fd, &st0) != 0) return err(io("读取资源快照源句柄元数据", path, errno));
  if (!S_ISREG(st0.st_mode))
    return err(StorageError::invalid_data(fmt::format("资源快照源路径不是文件：{}", assets_fs::lossy_text(path))));
  const auto id0 = assets_fs::identity_of(st0);
  std::vector<char> buf(assets_detail::kAssetReadBuffer);
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) return err(io("读取资源快照源文件", path, errno));
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    if (__builtin_add_overflow(count, static_cast<std::uint64_t>(n), &count))
      return err(StorageError::invalid_data("资源快照大小溢出"));
  }
  struct stat st1 {};
  if (::fstat(fd.fd, &st1) != 0) return err(io("复核资源快照源句柄元数据", path, errno));
  // Two tests for a source that changed while being read: the byte count must equal the size seen
  // at the start, and the identity must be the same at the end. A file that grows from 100 to 120
  // bytes fails instead of yielding a digest of mixed content.
  if (count != static_cast<std::uint64_t>(id0.size) || assets_fs::identity_of(st1) != id0)
    return err(StorageError::invalid_data(
        fmt::format("读取期间资源快照源文件发生变化：{}", assets_fs::lossy_text(path))));
  return SourceHash{hex_lower(hash.finish()), id0.size, id0.mtime_ms};
}

// Keeps an extension only if it has 1 to 16 ASCII letters or digits, and lowercases it: JPG
// becomes jpg, while tar-1 is dropped for its hyphen. Without this, odd characters from the source
// name would reach the snapshot's file name.
std::optional<std::string> snapshot_extension(const fs::path& source) {
  auto ext = asset_path_extension(source);
  if (!ext || ext->empty() || ext->size() > 16) return std::nullopt;
  for (char c : *ext) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return assets_fs::ascii_lower(*ext);
}

// The per-target locks: weak entries, dropped once nobody holds them.
struct SnapshotLock {
  PoisonMutex mutex;
  // Gives PoisonGuard<int> an object to refer to; the lock protects a path on disk, not data in
  // memory.
  int unused = 0;
};
PoisonMutex g_registry_mutex;
// Weak pointers let a lock die with its last holder, while callers using the same target at the
// same time share one mutex.
std::map<std::string, std::weak_ptr<SnapshotLock>> g_registry;  // guarded by g_registry_mutex

// Returns the mutex for one target path, creating it if needed. The caller must keep the
// shared_ptr while it holds the lock, since the registry alone doesn't keep it alive. This orders
// threads of one process only; between processes, the link step in publish_file_no_clobber
// decides.
StorageResult<std::shared_ptr<SnapshotLock>> snapshot_path_lock(const fs::path& path) {
  g_registry_mutex.lock();
  if (g_registry_mutex.poisoned()) {
    g_registry_mutex.unlock();
    return err(StorageError::lock_poisoned());
  }
  std::shared_ptr<SnapshotLock> lock;
  // Expired entries are swept on each call, so the map doesn't grow with every snapshot ever
  // stored.
  for (auto it = g_registry.begin(); it != g_registry.end();) {
    if (it->second.expired())
      it = g_registry.erase(it);
    else
      ++it;
  }
  // Normalised so that spellings such as a/./b and a/b lead to the same lock.
  const std::string key = path.lexically_normal().native();
  if (auto it = g_registry.find(key); it != g_registry.end()) lock = it->second.lock();
  // Also reached when the last holder let go after the sweep: lock() then gives null and the entry
  // is replaced.
  if (!lock) {
    lock = std::make_shared<SnapshotLock>();
    g_registry[key] = lock;
  }
  g_registry_mutex.unlock();
  return lock;
}

// Shared by all threads, so two of them never get the same number; the process id in the name
// keeps processes apart.
std::atomic<std::uint64_t> g_temp_sequence{0};

struct TempFile {
  fs::path path;
  Fd fd;
};

// The temporary file is made in the target's own folder because a hard link can't cross file
// systems. A name left behind by an earlier process with the same id just moves on to the next
// number, up to 10000 tries.
StorageResult<std::unique_ptr<TempFile>> create_snapshot_temp_file(const fs::path& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto seq = g_temp_sequence.fetch_add(1);
    auto tmp = std::make_unique<TempFile>();
    tmp->path = dir / fmt::format(".snapshot-{}-{}.tmp", static_cast<long>(::getpid()), seq);
    // O_EXCL makes an existing name fail with EEXIST, so a file in use elsewhere is never opened
    // or truncated. Mode 0600 limits access to the owner.
    tmp->fd.fd = ::open(tmp->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmp->fd.fd >= 0) return tmp;
    if (errno != EEXIST) return err(io("创建资源快照临时文件", tmp->path, errno));
  }
  return err(StorageError::integrity("无法为资源快照分配唯一临时文件"));
}

// Reads the source a second time and hashes the very bytes it writes, so the copy is proven to
// match the digest that will name it. On failure the temporary file stays; the caller removes it.
StorageResult<Unit> copy_snapshot_source(const fs::path& source, TempFile& tmp, std::int64_t n_expected,
                                         const std::string& digest) {
  Fd src{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return err(io("重新打开资源快照源文件", source, errno));
  struct stat st0 {};
  if (::fstat(src.fd, &st0) != 0) return err(io("读取资源快照源句柄元数据", source, errno));
  const auto id0 = assets_fs::identity_of(st0);
  std::vector<char> buf(assets_detail::kAssetReadBuffer);
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(src.fd, buf.data(), buf.size());
    if (n < 0) return err(io("复制资源快照源文件", source, errno));
    if (n == 0) break;
    if (!assets_fs::write_all(tmp.fd.fd, buf.data(), static_cast<std::size_t>(n)))
      return err(io("写入资源快照临时文件", tmp.path, errno));
    hash.update(buf.data(), static_cast<std::size_t>(n));
    if (__builtin_add_overflow(count, static_cast<std::uint64_t>(n), &count))
      return err(StorageError::invalid_data("资源快照大小溢出"));
  }
  struct stat st1 {};
  if (::fstat(src.fd, &st1) != 0) return err(io("复核资源快照源句柄元数据", source, errno));
  const auto id1 = assets_fs::identity_of(st1);
  // The source was closed between hashing and copying, so besides changes during this read the
  // size and digest are compared with the first pass. Same-size edits in the gap are caught by the
  // digest.
  if (count != static_cast<std::uint64_t>(id0.size) || id1 != id0 || id0.size != n_expected ||
      hex_lower(hash.finish()) != digest)
    return err(StorageError::invalid_data(
        fmt::format("资源快照源文件在身份检查与复制之间发生变化：{}", assets_fs::lossy_text(source))));
  // The data is flushed before the file gets its final name. Otherwise a crash could leave a
  // published name with incomplete content behind it.
  if (int e = assets_fs::fsync_fd(tmp.fd.fd)) return err(io("落盘资源快照临时文件", tmp.path, e));
  return Unit{};
}

// Reads the whole file again and compares type, size and digest, because a file name that contains
// the digest proves nothing about the bytes. A mismatch is an integrity error; the file is neither
// repaired nor replaced.
StorageResult<Unit> verify_existing_snapshot(const fs::path& path, std::int64_t n_expected,
                                             const std::string& digest) {
  auto meta = assets_fs::stat_path(path);
  if (!meta) return err(io_error_with_path("读取既有资源快照", path, meta.error()));
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return err(io("打开资源快照", path, errno));
  std::vector<char> buf(assets_detail::kAssetReadBuffer);
  Sha256 hash;
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0) return err(io("读取资源快照", path, errno));
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  if (!S_ISREG(meta->st_mode) || static_cast<std::int64_t>(meta->st_size) != n_expected ||
      hex_lower(hash.finish()) != digest)
    return err(StorageError::integrity(
        fmt::format("内容寻址资源快照与其文件名身份不符：{}", assets_fs::lossy_text(path))));
  return Unit{};
}

// True when this call created the target.
StorageResult<bool> publish_snapshot(const fs::path& tmp, const fs::path& target, std::int64_t n_expected,
                                     const std::string& digest) {
  // A target that already exists is checked and used as it is; the temporary copy is then surplus.
  if (!assets_fs::stat_path(target)) {
    auto linked = publish_file_no_clobber(tmp, target);
    // Once the link is made the snapshot is published; a leftover temporary name or an unsynced
    // folder does not undo that.
    if (linked || linked.error().step != NoClobberPublishError::Step::Link) return true;
    const int e = linked.error().error.value();
    // lstat also sees a symbolic link whose destination is missing, which the stat above reports
    // as absent. If something holds the name after a failed link, it is treated as another
    // writer's result and verified.
    const bool now_exists = static_cast<bool>(assets_fs::lstat_path(target));
    if (e != EEXIST && !now_exists) {
      ::unlink(tmp.c_str());
      return err(io("发布资源快照", target, e));
    }
    TOVA_CHECK(verify_existing_snapshot(target, n_expected, digest));
    if (::unlink(tmp.c_str()) != 0) return err(io("清理并发资源快照临时文件", tmp, errno));
    // Another writer got there first with the same content. Returning false tells the caller that
    // it doesn't own the file and must not remove it if registration fails.
    return false;
  }
  TOVA_CHECK(verify_existing_snapshot(target, n_expected, digest));
  if (::unlink(tmp.c_str()) != 0) return err(io("清理重复资源快照临时文件", tmp, errno));
  return false;
}

// Registers the published file and, if that fails, removes it again. The check for rows naming the
// file runs in the same write transaction as the registration attempt.
StorageResult<std::int64_t> register_snapshot_asset(Storage& storage, const NewAsset& asset, const fs::path& target,
                                                    bool published, std::int64_t n_expected,
                                                    const std::string& digest) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<std::int64_t> {
    auto registered = register_asset_occurrences(conn, asset);
    // Folds a failed registration and an unexpected number of files into one result, so both take
    // the cleanup path below.
    StorageResult<std::int64_t> key =
        registered ? expect_single_asset_occurrence(registered->asset_file_pks)
                   : StorageResult<std::int64_t>(err(std::move(registered).error()));
    if (key || !published) return key;
    // Remove a file this call published when no row names it, so a failed registration leaves
    // no orphan behind; a file published by an earlier call stays.
    const auto& file = asset.files.front();
    TOVA_TRY(auto named, conn.query_i64("SELECT count(*) FROM asset_files WHERE managed_path = ?1 AND sha256 = ?2",
                                        {SqlValue(*file.managed_path), SqlValue(digest)}));
    // The content is checked once more before deletion, so a file that no longer matches the
    // digest is left in place.
    if (named == 0 && verify_existing_snapshot(target, n_expected, digest)) {
      // ENOENT counts as success, since the file being gone is the aim.
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        // Saved before the message is built, because formatting may change errno.
        const int e = errno;
        return err(StorageError::integrity(fmt::format("{}；清理未登记资源快照失败（{}）：{}", key.error().display(),
                                                       assets_fs::lossy_text(target), os_error_text(e))));
      }
    }
    return key;
  });
}

}  // namespace

// Best effort: the result is ignored, as the name is often already gone after a successful
// publish.
void discard_temp_file(const fs::path& path) { ::unlink(path.c_str()); }

// Uses a hard link because link() fails if the final name exists, whereas rename() would replace
// it. The error names the step reached: with Link nothing was published, while with
// RemoveTemporary or SyncFolder the final name is already in place.
Result<Unit, NoClobberPublishError> publish_file_no_clobber(const fs::path& temporary, const fs::path& final_path) {
  using Step = NoClobberPublishError::Step;
  if (::link(temporary.c_str(), final_path.c_str()) != 0)
    return err(NoClobberPublishError{Step::Link, assets_fs::errno_code(errno)});
  // The folder is synced even when the temporary name stays: the link is made and must last.
  const int unlinked = ::unlink(temporary.c_str()) == 0 ? 0 : errno;
  const std::error_code synced = assets_fs::fsync_directory(final_path.parent_path());
  // If removing the temporary name and syncing the folder both fail, only the first is reported.
  if (unlinked) return err(NoClobberPublishError{Step::RemoveTemporary, assets_fs::errno_code(unlinked)});
  if (synced) return err(NoClobberPublishError{Step::SyncFolder, synced});
  return Unit{};
}

// A digest abc with source extension PNG gives abc.png, and with an unsuitable extension just abc.
// The same bytes under two extensions therefore become two files.
std::string snapshot_file_name(std::string_view digest, const fs::path& source) {
  auto ext = snapshot_extension(source);
  return ext ? fmt::format("{}.{}", digest, *ext) : std::string(digest);
}

// Validates names and folders, hashes the source, takes the lock for the target, copies and
// publishes if needed, then registers the result. Repeating a call within the same month reuses
// the file and its row. In a later month the folder differs, so a second file and row are made,
// both attached to the asset found by digest.
StorageResult<StoredSnapshot> store_asset_snapshot(Storage& storage, const fs::path& source, std::string_view kind,
                                                   std::string_view role, std::string_view namespace_name) {
  if (trim_white_space(namespace_name).empty())
    return err(StorageError::invalid_data("资源快照 namespace 不能为空"));
  {
    auto comps = split_path_components(namespace_name);
    // The separator tests stand beside the component count, so a name like img/ is refused even if
    // it splits into a single component.
    const bool single = comps.size() == 1 && namespace_name.find('/') == std::string_view::npos &&
                        namespace_name.find('\\') == std::string_view::npos;
    if (!single)
      return err(StorageError::invalid_data(
          fmt::format("资源快照 namespace 不是安全的单层目录名：{}", namespace_name)));
  }
  // Local year and month form the last two folder levels, which keeps single folders from
  // collecting every snapshot.
  const std::string ym = assets_fs::format_local_time(assets_detail::now_ms(), "%Y/%m");
  const std::string managed_dir = fmt::format("assets/{}/{}", namespace_name, ym);

  const auto& db_path = storage.database_path();
  // Snapshots live beside the database file, so a database without a file path has nowhere to put
  // them.
  if (!db_path || db_path->filename().empty())
    return err(StorageError::invalid_data("资源快照要求磁盘数据库数据目录"));
  const fs::path data_dir = db_path->parent_path();

  if (trim_white_space(kind).empty() || trim_white_space(role).empty())
    return err(StorageError::invalid_data("资源快照 kind/role 不能为空"));
  {
    // Checks the assembled path as well: a namespace of .. is a single component and passes the
    // test above, but is caught here as a parent step.
    bool safe = !managed_dir.empty() && managed_dir[0] != '/';
    for (const auto& c : split_path_components(managed_dir))
      if (c.kind == PathComponent::Kind::Root || c.kind == PathComponent::Kind::Parent)
        safe = false;
    if (!safe)
      return err(StorageError::invalid_data(
          fmt::format("资源快照 managed_directory 不是安全相对路径：{}", managed_dir)));
  }

  if (auto e = assets_fs::create_directories_private(data_dir))
    return err(io_error_with_path("创建资源快照数据目录", data_dir, e));
  // Resolving needs an existing folder, hence the creation just before. Later containment checks
  // compare resolved paths on both sides; mixing in an unresolved one would give wrong answers
  // when a link is involved.
  auto canon_data = assets_fs::canonical(data_dir);
  if (!canon_data) return err(io_error_with_path("解析资源快照数据目录", data_dir, canon_data.error()));
  // Links are followed once here, so hashing, copying and the extension all use the resolved file
  // and not the name of the link.
  auto canon_source = assets_fs::canonical(source);
  if (!canon_source) return err(io_error_with_path("解析资源快照源文件", source, canon_source.error()));
  auto source_meta = assets_fs::stat_path(*canon_source);
  if (!source_meta) return err(io_error_with_path("读取资源快照源文件", *canon_source, source_meta.error()));
  if (!S_ISREG(source_meta->st_mode))
    return err(StorageError::invalid_data(
        fmt::format("资源快照源路径不是文件：{}", assets_fs::lossy_text(*canon_source))));

  const fs::path shard_wanted = *canon_data / managed_dir;
  if (auto e = assets_fs::create_directories_private(shard_wanted))
    return err(io_error_with_path("创建资源快照分片目录", shard_wanted, e));
  auto shard = assets_fs::canonical(shard_wanted);
  if (!shard) return err(io_error_with_path("解析资源快照分片目录", shard_wanted, shard.error()));
  // A link somewhere below the data directory could lead the new folder outside it; comparing
  // resolved paths shows that before any content is written.
  if (!relative_path_within(*canon_data, *shard))
    return err(StorageError::invalid_data(fmt::format("资源快照 managed_directory 通过重解析点逃逸数据目录：{}",
                                                      assets_fs::lossy_text(*shard))));

  TOVA_TRY(auto hashed, hash_snapshot_source(*canon_source));
  const fs::path target = *shard / snapshot_file_name(hashed.digest, *canon_source);

  // Held through publishing and registration. Otherwise a second thread could adopt the file just
  // published while this one, after a failed registration, removes it.
  TOVA_TRY(auto target_lock, snapshot_path_lock(target));
  target_lock->mutex.lock();
  if (target_lock->mutex.poisoned()) {
    target_lock->mutex.unlock();
    return err(StorageError::lock_poisoned());
  }
  // Declared after target_lock and so destroyed first: the mutex is unlocked before the shared_ptr
  // that may free it goes away.
  PoisonGuard<int> held(target_lock->mutex, target_lock->unused);

  bool published = false;
  if (assets_fs::stat_path(target)) {
    TOVA_CHECK(verify_existing_snapshot(target, hashed.size, hashed.digest));
  } else {
    TOVA_TRY(auto tmp, create_snapshot_temp_file(*shard));
    if (auto copied = copy_snapshot_source(*canon_source, *tmp, hashed.size, hashed.digest); !copied) {
      discard_temp_file(tmp->path);
      tmp->fd.close();
      return err(std::move(copied).error());
    }
    tmp->fd.close();
    auto pub = publish_snapshot(tmp->path, target, hashed.size, hashed.digest);
    // Covers the cases where publishing left the temporary name behind, such as a failed
    // verification or unlink. After a normal publish the name is gone and this does nothing.
    discard_temp_file(tmp->path);
    if (!pub) return err(std::move(pub).error());
    // True only if this call created the target; register_snapshot_asset uses it to decide whether
    // it may delete the file.
    published = *pub;
  }

  auto canon_target = assets_fs::canonical(target);
  if (!canon_target) return err(io_error_with_path("解析资源快照目标", target, canon_target.error()));
  // Runs on all paths, including a file just published, so the row is only written for content
  // that was read back and matched.
  TOVA_CHECK(verify_existing_snapshot(*canon_target, hashed.size, hashed.digest));
  auto rest = relative_path_within(*canon_data, *canon_target);
  if (!rest)
    return err(StorageError::integrity(
        fmt::format("资源快照目标逃逸数据目录：{}", assets_fs::lossy_text(*canon_target))));
  // The database stores the path relative to the data directory, not the absolute one.
  TOVA_TRY(auto managed_path, normalize_managed_path(*rest));

  NewAsset asset;
  asset.kind = std::string(kind);
  asset.content_sha256 = hashed.digest;
  asset.media_type = media_type_for_path(*canon_target);
  asset.byte_size = static_cast<std::uint64_t>(hashed.size);
  asset.created_at_ms = assets_detail::now_ms();
  asset.status = "available";
  NewAssetFile file;
  file.byte_size = static_cast<std::uint64_t>(hashed.size);
  file.modified_at_ms = hashed.mtime_ms;
  file.role = std::string(role);
  file.managed_path = managed_path;
  file.sha256 = hashed.digest;
  file.is_present = true;
  asset.files.push_back(std::move(file));
  TOVA_CHECK(validate_new_asset(asset));

  TOVA_TRY(auto key, register_snapshot_asset(storage, asset, *canon_target, published, hashed.size, hashed.digest));
  return StoredSnapshot{assets_fs::lossy_text(*canon_target), key};
}

// Releases a file in its own transaction, counting and queueing together so no reference can slip
// in between. It is stricter than release_asset_file_if_unreferenced: with no references left, an
// unknown key or an external file is an error. A file still in use is left alone and counts as
// success.
Status<> release_asset_file_tx(Storage& storage, std::int64_t key) {
  const std::int64_t now = assets_detail::now_ms();
  auto r = run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<Unit> {
    TOVA_TRY(auto refs, count_asset_file_references(conn, key));
    if (refs == 0) TOVA_CHECK(enqueue_asset_file_gc(conn, key, now, now));
    return Unit{};
  });
  if (!r) return err(r.error().display());
  return Unit{};
}

}  // namespace tova
