/*
 * Moves the data directory to another folder in one blocking call, and holds the path checks and
 * the preview that go with it. The tree is copied into a staging folder beside the target, the
 * database is added by SQLite's online backup, and the staged copy is opened, verified and
 * flushed. A rename then publishes it, the new place is opened, the directory pointer is switched
 * and the running storage is swapped. A failure before the pointer switch undoes the publish and
 * removes the staging folder. The old directory is not deleted here.
 */
#include "storage/relocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/clock.h"
#include "core/folder_listing.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"
#include "storage/config_dir.h"
#include "storage/config_dir_pointer.h"
#include "storage/gc.h"
#include "storage/interrupted_work.h"
#include "storage/schema.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& p) { return assets_fs::lossy_text(p); }
std::string sys(int e) { return os_error_text(e); }

// Equal paths are those where b lies within a with nothing left over, so the comparison goes by
// components and not by raw text.
bool same_components(const fs::path& a, const fs::path& b) {
  auto rest = relative_path_within(a, b);
  return rest && rest->empty();
}

// The parent by components (none for "/" or an empty path) and the last component.
std::optional<fs::path> lexical_parent(const fs::path& p) {
  auto comps = split_path_components(p.native());
  // A single plain name passes this test and yields an empty path, not nullopt, because the loop
  // below then has nothing to append.
  if (comps.empty() || (comps.size() == 1 && comps[0].kind == PathComponent::Kind::Root)) return std::nullopt;
  fs::path out;
  // Rebuilds all components but the last: "/a/b" splits into root, a and b, so out becomes "/" and
  // then "/a". The disk is not consulted, so ".." is kept as it stands.
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    switch (comps[i].kind) {
      case PathComponent::Kind::Root:
        out = "/";
        break;
      case PathComponent::Kind::CurDir:
        out /= ".";
        break;
      case PathComponent::Kind::Parent:
        out /= "..";
        break;
      case PathComponent::Kind::Normal:
        out /= std::string(comps[i].text);
        break;
    }
  }
  return out;
}

// None when the path ends in "/" alone, "." or "..", because such an ending gives no name that
// could be appended to another parent.
std::optional<std::string> plain_last_name(const fs::path& p) {
  auto comps = split_path_components(p.native());
  if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

// The four top-level entries that the copy leaves out: the pointer and the live database files,
// whose consistent copy is written by the online backup instead.
bool is_skipped_top_level(std::string_view name) {
  // Lowered first, so "Config_Dir.TXT" is left out as well.
  const std::string lower = assets_fs::ascii_lower(name);
  return lower == "config_dir.txt" || lower == "pelkaro.sqlite3" || lower == "pelkaro.sqlite3-wal" ||
         lower == "pelkaro.sqlite3-shm";
}

StorageOpenOptions reopen_options() {
  StorageOpenOptions o;
  o.busy_timeout = std::chrono::seconds(5);
  o.synchronous_full = true;
  o.journal_preference = JournalPreference::Automatic;
  // This process keeps running its AI operations and assistant streams across the move; the
  // repairs of an open after a crash would mark them as interrupted.
  o.repair_interrupted_ai_work = false;
  return o;
}

// Copies one regular file and flushes the copy to the device.
Status<> copy_regular_file(const fs::path& from, const fs::path& to) {
  // Takes the error number as an argument, because the close calls made before it is used may
  // overwrite errno.
  auto fail = [&](int e) -> Status<> {
    return err(fmt::format("复制数据文件 {} 到 {} 失败：{}", lossy(from), lossy(to), sys(e)));
  };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return fail(e);
  }
  int e = 0;
  bool fallback = false;
  for (;;) {
    // Null offsets make the kernel advance both descriptors itself, so each round goes on where
    // the last one ended. A round asks for at most 1 GiB, and 0 means the end of the source.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean that this kernel or this pair of file systems cannot copy in the kernel,
      // not that the data is unreadable, so the plain read and write loop takes over.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        fallback = true;
      } else {
        e = errno;
      }
      break;
    }
    if (n == 0) break;
  }
  if (!e && fallback) {
    // The fallback starts again from byte 0. Earlier rounds may have moved both offsets and
    // written part of the file, so both are rewound and the output is emptied.
    if (::lseek(in, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) < 0) e = errno;
    std::vector<char> buf(assets_detail::kAssetReadBuffer);
    while (!e) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        e = errno;
        break;
      }
      if (n == 0) break;
      const char* p = buf.data();
      std::size_t left = static_cast<std::size_t>(n);
      // write may accept fewer bytes than asked for: with 100 left and 60 taken, p moves on by 60
      // and the next round writes the other 40.
      while (left > 0) {
        ssize_t w = ::write(out, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          e = errno;
          // Leaves the inner loop; the outer one then ends because e is set.
          break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }
  // Flushed while the descriptor is still open and before success is reported; the later sync in
  // relocate_data_directory covers the database and the folders but not these files.
  if (!e) e = assets_fs::fsync_fd(out);
  ::close(in);
  ::close(out);
  if (e) return fail(e);
  return Unit{};
}

// The copy of the tree below `source` into `staging`; every folder created is listed in `dirs`.
Status<> copy_data_tree(const fs::path& source, const fs::path& staging, std::vector<fs::path>& dirs) {
  // An explicit stack replaces recursion, so deep trees do not use up the call stack. A folder is
  // handled before its subfolders, which puts parents ahead of children in `dirs`; the caller
  // relies on that order when it syncs them in reverse.
  std::vector<fs::path> stack{source};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    const fs::path rel = *relative_path_within(source, dir);
    // rel is empty for the source folder itself, which maps to the staging folder.
    const fs::path dest_dir = rel.empty() ? staging : staging / rel;
    if (auto e = assets_fs::create_directories_private(dest_dir))
      return err(fmt::format("无法创建搬迁目标子目录 {}：{}", lossy(dest_dir), sys(e.value())));
    dirs.push_back(dest_dir);

    auto listing = FolderReader::open(dir);
    if (!listing) return err(fmt::format("无法读取数据目录 {}：{}", lossy(dir), sys(listing.error())));
    std::vector<std::string> names;
    for (;;) {
      const auto entry = listing->next();
      if (!entry) return err(sys(entry.error()));
      if (!*entry) break;
      names.emplace_back((*entry)->name);
    }

    for (const auto& name : names) {
      const fs::path entry = dir / name;
      // The names are special at the top level alone: a "config_dir.txt" inside a subfolder is
      // ordinary data and is copied.
      if (rel.empty() && is_skipped_top_level(name)) continue;
      // lstat does not follow links, so a symbolic link reaches its own branch below and is not
      // copied as the file or folder it points to.
      auto st = assets_fs::lstat_path(entry);
      if (!st) return err(fmt::format("无法读取 {} 的元数据：{}", lossy(entry), sys(st.error().value())));
      if (S_ISDIR(st->st_mode)) {
        stack.push_back(entry);
      } else if (S_ISREG(st->st_mode)) {
        // Temporary files of interrupted writes are no data; the new place starts without them.
        if (is_data_dir_temporary(rel, name)) continue;
        const fs::path dest = dest_dir / name;
        if (auto e = assets_fs::create_directories_private(dest.parent_path())) return err(sys(e.value()));
        TOVA_CHECK(copy_regular_file(entry, dest));
        // Both files are read again in full after the copy. A source that changed in the meantime
        // also shows up as a mismatch and ends the move.
        auto a = sha256_file(entry);
        if (!a) return err(std::move(a).error());
        auto b = sha256_file(dest);
        if (!b) return err(std::move(b).error());
        if (*a != *b) {
          const fs::path entry_rel = rel.empty() ? fs::path(name) : rel / name;
          return err(fmt::format("搬迁文件 SHA-256 校验失败：{}", lossy(entry_rel)));
        }
      } else if (S_ISLNK(st->st_mode)) {
        // A link may lead outside the tree, so copying it could leave data behind or point back
        // into the old directory; the whole move is refused instead.
        return err(fmt::format("数据目录包含符号链接/重解析点，无法证明完整搬迁：{}", lossy(entry)));
      }
    }
  }
  return Unit{};
}

std::mutex g_output_mutex;
std::function<void(std::string_view)> g_output;  // guarded by g_output_mutex

void write_relocation_line(std::string_view line) {
  std::function<void(std::string_view)> writer;
  {
    std::lock_guard lock(g_output_mutex);
    // Copied under the lock and called after it is released, so a writer may itself call
    // set_relocation_output without a deadlock.
    writer = g_output;
  }
  if (writer) {
    writer(line);
    return;
  }
  // Text and newline go out in a single fwrite, and the flush makes the line visible at once even
  // when stdout is a pipe.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void sync_directory_quietly(const fs::path& dir) { (void)assets_fs::fsync_directory(dir); }

std::mutex g_step_mutex;
std::function<bool(RelocationStep)> g_step_hook;  // guarded by g_step_mutex

// Whether the test seam stops the move at this point.
bool stopped_at(RelocationStep step) {
  std::function<bool(RelocationStep)> hook;
  {
    std::lock_guard lock(g_step_mutex);
    // Called outside the lock for the same reason as the output writer.
    hook = g_step_hook;
  }
  // With no hook set the answer is false and the move runs on.
  return hook && hook(step);
}

// Unlike fail_staged, this path cleans nothing up: the staging, holding and target folders stay as
// they were at that step, much as if the process had been killed there.
Result<RelocationResult> stopped() { return err(std::string("数据目录搬迁在注入的中止点停止")); }

// The paths of one move. staging and holding are siblings of target, so moving between them is a
// rename within one parent folder. holding is set just when state is ApplicationData, since
// nothing else has to be set aside.
struct MovePlan {
  fs::path target;
  fs::path staging;
  std::optional<fs::path> holding;
  RelocationTargetState state = RelocationTargetState::Missing;
};

// Puts back what stood at the target before the move: an empty folder is created anew, set-aside
// data is renamed back, and for Missing nothing is done. The target name must be free when this
// runs.
void restore_target_after_failed_publish(const MovePlan& plan) {
  if (plan.state == RelocationTargetState::Empty) {
    (void)assets_fs::create_directory_private(plan.target);
  } else if (plan.state == RelocationTargetState::ApplicationData && plan.holding) {
    (void)::rename(plan.holding->c_str(), plan.target.c_str());
  }
  sync_directory_quietly(plan.target.parent_path());
}

// False when the test seam stopped it halfway.
[[nodiscard]] bool rollback_published_directory(const MovePlan& plan) {
  (void)::rename(plan.target.c_str(), plan.staging.c_str());
  // Here the new data is back under its staging name and the target name is vacant. A caller that
  // gets true still has to remove the staging folder through fail_staged.
  if (stopped_at(RelocationStep::RollbackWithdrawn)) return false;
  restore_target_after_failed_publish(plan);
  return true;
}

}  // namespace

// An empty function removes the hook. It is read anew at each step, so a change takes effect from
// the next step on.
void set_relocation_step_hook(std::function<bool(RelocationStep)> hook) {
  std::lock_guard lock(g_step_mutex);
  g_step_hook = std::move(hook);
}

void set_relocation_output(std::function<void(std::string_view line)> writer) {
  std::lock_guard lock(g_output_mutex);
  g_output = std::move(writer);
}

Result<fs::path> current_data_directory(const StorageState& state) {
  // The guard is held while the path is read and released on return; relocate_data_directory
  // depends on that, because it takes the write guard on the same state afterwards.
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  const auto& db_path = (*guard)->database_path();
  // A database path without a folder part, such as a bare "x.db", has an empty parent and ends in
  // the error below.
  if (db_path && db_path->has_filename() && !db_path->parent_path().empty()) return db_path->parent_path();
  return err(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset").display());
}

// Names that may stand in a target folder without making it foreign. Entries must be lower case,
// because the name under test is lowered before the comparison. A file missing from this list
// makes check_relocation_target refuse a folder that holds it.
const std::vector<std::string_view>& application_data_dir_names() {
  static const std::vector<std::string_view> names = {
      // The record store and the settings.
      "assets", "images", "pdf_projects", "pelkaro.sqlite3", "pelkaro.sqlite3-wal", "pelkaro.sqlite3-shm",
      "settings.json", "image-dedup.json", "config_dir.txt", kAssetTrashDirName,
      // Per-feature files of the configuration directory.
      "ai-assistant-settings.json", "device-transfer-settings.json", "device-transfer-ai-settings.json",
      "device-transfer-note-access.json",
      "lan-device-name.txt", "lan-network-settings.json", "lan-sending.json", "lan-device-identity.json",
      "lan-group-recovery.json", "markdown-mirror.json", "onboarding.json", "onboarding-tips.json",
      "llama-service.json", "clipboard-collection-daily.json",
  };
  return names;
}

bool is_application_data_dir_name(std::string_view name) {
  const std::string lower = assets_fs::ascii_lower(name);
  for (auto n : application_data_dir_names())
    if (lower == n) return true;
  return false;
}

Result<bool> check_target_data_dir(const fs::path& path) {
  // lstat judges the entry itself, so a symbolic link is refused even when it leads to a folder.
  auto st = assets_fs::lstat_path(path);
  if (st) {
    if (S_ISDIR(st->st_mode)) return true;
    return err(std::string("目标数据目录必须是普通目录，不能是文件或符号链接"));
  }
  // Absence is the one lookup error that counts as an answer; others, such as a parent that may
  // not be searched, are reported, because the target's state is then unknown.
  if (st.error().value() == ENOENT) return false;
  return err(fmt::format("无法检查目标数据目录：{}", sys(st.error().value())));
}

// Resolves the part of the path that exists and appends the missing names to it. If /data/link
// leads to /mnt/d and "new" does not exist, /data/link/new/x recurses to /data/link/new, which
// becomes /mnt/d/new, and the result is /mnt/d/new/x.
Result<fs::path> canonicalize_maybe_missing(const fs::path& path) {
  if (assets_fs::stat_path(path)) {
    auto c = assets_fs::canonical(path);
    if (!c) return err(fmt::format("无法规范化目录 {}：{}", lossy(path), sys(c.error().value())));
    return *c;
  }
  auto parent = lexical_parent(path);
  // Ends the recursion: a relative path whose first component does not exist runs down to the
  // empty path and fails here.
  if (!parent) return err(fmt::format("目录缺少父路径：{}", lossy(path)));
  fs::path canonical_parent;
  if (assets_fs::stat_path(*parent)) {
    auto c = assets_fs::canonical(*parent);
    if (!c) return err(fmt::format("无法规范化父目录 {}：{}", lossy(*parent), sys(c.error().value())));
    canonical_parent = *c;
  } else {
    auto c = canonicalize_maybe_missing(*parent);
    if (!c) return err(std::move(c).error());
    canonical_parent = *c;
  }
  // A missing tail that ends in ".." is refused, since it cannot be resolved against a folder that
  // is not there.
  auto name = plain_last_name(path);
  if (!name) return err(fmt::format("目录缺少名称：{}", lossy(path)));
  return canonical_parent / *name;
}

Result<RelocationPaths> check_relocation_paths(const fs::path& current, const fs::path& target) {
  // Must come before the canonical form is built, which would resolve a symbolic link at the
  // target and hide it from this check.
  auto exists = check_target_data_dir(target);
  if (!exists) return err(std::move(exists).error());
  auto c = canonicalize_maybe_missing(current);
  if (!c) return err(std::move(c).error());
  auto t = canonicalize_maybe_missing(target);
  if (!t) return err(std::move(t).error());
  RelocationPaths out{*c, *t, false};
  if (same_components(*c, *t)) {
    // The same folder is a valid answer, not an error; the callers decide what to do with it.
    out.same = true;
    return out;
  }
  // With the target /data/x inside /data, the staging folder would lie in the tree being copied.
  // The opposite nesting would make the running data part of the target that is cleared.
  if (relative_path_within(*c, *t) || relative_path_within(*t, *c))
    return err(std::string("新旧数据目录不能互相包含"));
  return out;
}

Result<RelocationTargetState> check_relocation_target(const fs::path& target) {
  auto exists = check_target_data_dir(target);
  if (!exists) return err(std::move(exists).error());
  if (!*exists) return RelocationTargetState::Missing;
  auto listing = FolderReader::open(target);
  if (!listing) return err(sys(listing.error()));
  bool any = false;
  for (;;) {
    const auto entry = listing->next();
    if (!entry) return err(sys(entry.error()));
    if (!*entry) break;
    const std::string_view name = (*entry)->name;
    // A single unknown name refuses the whole folder, so a mix of application data and other files
    // is never set aside.
    if (!is_application_data_dir_name(name)) {
      const std::string shown = assets_fs::lossy_text(name);
      return err(fmt::format("目标目录不是空目录，并包含非 Tovaline 文件“{}”；为避免覆盖，请选择空目录", shown));
    }
    any = true;
  }
  return any ? RelocationTargetState::ApplicationData : RelocationTargetState::Empty;
}

// Tries the name itself, then "name-1", "name-2" and so on. The lstat test also counts a dangling
// link as taken. The path is not reserved, so the caller has to create it.
fs::path unique_sibling_path(const fs::path& dir, std::string_view name) {
  fs::path candidate = dir / std::string(name);
  for (std::uint64_t n = 1; assets_fs::lstat_path(candidate) || assets_fs::stat_path(candidate); ++n)
    candidate = dir / fmt::format("{}-{}", name, n);
  return candidate;
}

Result<std::unique_ptr<Storage>, StorageError> verify_reopened_storage(std::unique_ptr<Storage> storage) {
  {
    // The inner block releases the writer connection before the storage is handed back to the
    // caller.
    TOVA_TRY(auto writer, lock_writer_connection(*storage));
    TOVA_CHECK(verify_schema(*writer));
    TOVA_CHECK(check_database_integrity(*writer));
  }
  return storage;
}

Result<DatabaseBackup, StorageError> backup_database_to(Storage& storage, const fs::path& target) {
  // Copying a database onto itself must be ruled out before anything is opened or created at the
  // target.
  if (storage.database_path() &&
      same_components(storage.database_path()->lexically_normal(), target.lexically_normal()))
    return err(StorageError::invalid_data("SQLite 在线备份目标不能与当前数据库相同"));
  if (auto parent = target.parent_path(); !parent.empty()) {
    if (auto e = assets_fs::create_directories_private(parent))
      return err(io_error_with_path("创建数据库备份目标目录", parent, e));
  }
  // The writer connection stays locked until the function returns, so no other user of it can
  // write between the check, the checkpoint and the copy.
  TOVA_TRY(auto writer, lock_writer_connection(storage));
  const db::Connection& source = *writer;
  TOVA_CHECK(check_database_integrity(source));
  // Brings the content of the write-ahead log into the main file and cuts the log to zero length
  // before the copy begins.
  TOVA_CHECK(source.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));

  sqlite3* raw = nullptr;
  const std::string target_text = target.native();
  // c_str() would end at an embedded NUL and SQLite would open a different, shorter path.
  if (target_text.find('\0') != std::string::npos)
    return err(StorageError(SqliteError::nul_in_text(target_text.find('\0'))));
  // The copy holds the whole history: create it private before SQLite opens it (SQLite would use
  // 0644), so its -wal and -shm files follow.
  if (int fd = ::open(target_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  int rc = sqlite3_open_v2(target_text.c_str(), &raw, 0x8046, nullptr);
  // Wrapped before rc is looked at, because SQLite usually hands back a handle even when opening
  // fails, and the error is read from it.
  db::Connection dest(raw);
  if (rc != SQLITE_OK) return err(db::last_error(raw, rc));
  TOVA_CHECK(dest.set_busy_timeout_ms(30'000));
  TOVA_CHECK(dest.pragma_update("foreign_keys", 1));

  sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (!backup) return err(db::last_error(dest.handle(), sqlite3_errcode(dest.handle())));
  for (;;) {
    // Copies up to 256 pages a step, so 1000 pages take four steps, the last one returning
    // SQLITE_DONE. After an unfinished or busy step the loop waits 10 ms and goes on.
    rc = sqlite3_backup_step(backup, 256);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    break;
  }
  // Needed after failure as well as success, to release the backup object before dest is used
  // again; rc keeps the result of the last step.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return err(db::last_error(dest.handle(), rc));

  // Folds the copy's own log into its main file, so that the size read below covers the whole
  // content.
  TOVA_CHECK(dest.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  TOVA_CHECK(verify_schema(dest));
  TOVA_CHECK(check_database_integrity(dest));
  dest.close();
  auto meta = assets_fs::stat_path(target);
  if (!meta) return err(io_error_with_path("读取数据库备份大小", target, meta.error()));
  return DatabaseBackup{target, static_cast<std::uint64_t>(meta->st_size)};
}

Result<RelocationPreview> preview_data_directory(const StorageState& state, std::string_view target_text) {
  auto current = current_data_directory(state);
  if (!current) return err(std::move(current).error());
  auto target = default_config_dir_path(target_text, default_config_dir());
  if (!target) return err(std::move(target).error());
  auto paths = check_relocation_paths(*current, *target);
  if (!paths) return err(std::move(paths).error());
  RelocationPreview out;
  out.path = lossy(paths->target);
  out.same = paths->same;
  // When both paths are the same, the target is the running data directory itself, so its contents
  // are not judged and contains_app_data keeps its default.
  if (!out.same) {
    auto st = check_relocation_target(paths->target);
    if (!st) return err(std::move(st).error());
    out.contains_app_data = *st == RelocationTargetState::ApplicationData;
  }
  return out;
}

Result<RelocationResult> relocate_data_directory(const StorageState& state, std::string_view target_text) {
  // Held for the whole move, which includes the pointer switch near the end.
  std::lock_guard config_lock(config_write_lock());

  auto target_path = default_config_dir_path(target_text, default_config_dir());
  if (!target_path) return err(std::move(target_path).error());
  auto current = current_data_directory(state);
  if (!current) return err(std::move(current).error());
  auto paths = check_relocation_paths(*current, *target_path);
  if (!paths) return err(std::move(paths).error());
  // Nothing is moved: neither a former directory nor a preserved one is reported.
  if (paths->same) return RelocationResult{lossy(*current), std::nullopt, std::nullopt};

  // Held from before the copy until the swap, so users of the storage state cannot change files or
  // records while the tree and the database are copied one after the other.
  auto locked = write_storage_state(state);
  if (!locked) return err(std::move(locked).error());
  StorageWriteGuard& guard = *locked;

  MovePlan plan;
  plan.target = paths->target;
  auto parent = lexical_parent(plan.target);
  if (!parent) return err(std::string("新数据目录缺少父目录"));
  if (auto e = assets_fs::create_directories_private(*parent))
    return err(fmt::format("无法创建新数据目录的父目录：{}", sys(e.value())));
  // What a killed move left beside the target or the data folders: a staging folder would be
  // copied for nothing, and a target whose data was set aside gets it back before it is judged.
  {
    InterruptedWorkPlaces places;
    places.move_parents.push_back(*parent);
    const fs::path default_dir = default_config_dir();
    for (const auto& dir : {paths->current, default_dir})
      if (auto p = lexical_parent(dir)) places.move_parents.push_back(*p);
    places.data_dirs = {paths->current, default_dir};
    (void)clean_interrupted_work(places);
  }
  auto target_state = check_relocation_target(plan.target);
  if (!target_state) return err(std::move(target_state).error());
  plan.state = *target_state;

  const std::int64_t millis = clock().now_ms();
  std::string folder = "tovaline";
  // The name goes into formatted text and messages, so one that is not valid UTF-8 is replaced by
  // the default.
  if (auto name = plain_last_name(plan.target); name && is_valid_utf8(*name)) folder = *name;
  // For the target /mnt/d/data and a clock of 1700000000000 this gives
  // /mnt/d/.data.relocating-1700000000000.
  plan.staging = unique_sibling_path(*parent, fmt::format(".{}.relocating-{}", folder, millis));
  if (plan.state == RelocationTargetState::ApplicationData)
    plan.holding = unique_sibling_path(*parent, fmt::format(".{}.replaced-{}", folder, millis));

  std::vector<fs::path> running{plan.staging, plan.target};
  if (plan.holding) running.push_back(*plan.holding);
  // Set before the staging folder is created and kept until the function returns, so the folders
  // are marked during the whole move.
  RunningMoveMark mark(std::move(running));
  if (auto e = assets_fs::create_directory_private(plan.staging))
    return err(fmt::format("无法创建数据目录搬迁暂存区：{}", sys(e.value())));
  if (stopped_at(RelocationStep::StagingCreated)) return stopped();
  // For failures while the new data bears its staging name. After the publish,
  // rollback_published_directory must run first, or there is nothing under that name to remove.
  auto fail_staged = [&](std::string message) -> Result<RelocationResult> {
    assets_fs::remove_tree_quietly(plan.staging);
    return err(std::move(message));
  };

  std::vector<fs::path> staged_dirs;
  if (auto copied = copy_data_tree(paths->current, plan.staging, staged_dirs); !copied)
    return fail_staged(std::move(copied).error());
  if (stopped_at(RelocationStep::TreeCopied)) return stopped();
  if (auto backup = backup_database_to(*guard, plan.staging / kDatabaseFileName); !backup)
    return fail_staged(fmt::format("创建 SQLite 一致性快照失败：{}", backup.error().display()));
  if (stopped_at(RelocationStep::DatabaseCopied)) return stopped();
  {
    // This block's storage is destroyed at its end, so the copy is no longer open when its folder
    // is flushed and renamed.
    auto staged = open_storage(plan.staging, reopen_options());
    if (!staged) return fail_staged(fmt::format("打开搬迁后的 SQLite 副本失败：{}", staged.error().display()));
    auto verified = verify_reopened_storage(std::move(staged).value());
    if (!verified) return fail_staged(fmt::format("搬迁后的 SQLite 副本校验失败：{}", verified.error().display()));
  }
  // The copy must be on the device before the target is cleared and the staging folder takes its
  // place: otherwise a power loss could leave a published folder with missing entries.
  {
    const fs::path staged_db = plan.staging / kDatabaseFileName;
    // The other files were flushed as they were copied; the database came through SQLite and was
    // opened since, so it is flushed here. On Linux a read-only descriptor is enough for that.
    int fd = ::open(staged_db.c_str(), O_RDONLY | O_CLOEXEC);
    const int e = fd < 0 ? errno : assets_fs::fsync_fd(fd);
    if (fd >= 0) ::close(fd);
    if (e) return fail_staged(fmt::format("无法原子发布新数据目录：{}", sys(e)));
  }
  // Reverse order syncs subfolders before the folders that list them and ends with the staging
  // folder itself.
  for (auto it = staged_dirs.rbegin(); it != staged_dirs.rend(); ++it) {
    if (auto e = assets_fs::fsync_directory(*it))
      return fail_staged(fmt::format("无法原子发布新数据目录：{}", sys(e.value())));
  }
  if (stopped_at(RelocationStep::StagingSynced)) return stopped();

  if (plan.state == RelocationTargetState::Empty) {
    // rmdir fails on a folder that is not empty, so a file that appeared after the check stops the
    // move instead of being lost.
    if (::rmdir(plan.target.c_str()) != 0)
      return fail_staged(fmt::format("无法暂时移除空目标目录：{}", sys(errno)));
  } else if (plan.state == RelocationTargetState::ApplicationData) {
    if (::rename(plan.target.c_str(), plan.holding->c_str()) != 0)
      return fail_staged(fmt::format("无法把目标目录中的既有 Tovaline 数据移入保留区 {}：{}", lossy(*plan.holding),
                                     sys(errno)));
  }
  if (stopped_at(RelocationStep::TargetCleared)) return stopped();
  if (::rename(plan.staging.c_str(), plan.target.c_str()) != 0) {
    // Saved first, because the restore makes system calls that may overwrite errno.
    const int e = errno;
    restore_target_after_failed_publish(plan);
    return fail_staged(fmt::format("无法原子发布新数据目录：{}", sys(e)));
  }
  if (stopped_at(RelocationStep::Published)) return stopped();
  // Makes the rename itself durable: the new name is an entry of the parent folder, which the
  // earlier syncs did not cover.
  if (auto e = assets_fs::fsync_directory(*parent)) {
    if (!rollback_published_directory(plan)) return stopped();
    return fail_staged(fmt::format("无法原子发布新数据目录：{}", sys(e.value())));
  }

  // Opened again under the final path, because this storage, unlike the staged one, stays in use
  // after the move.
  auto reopened = open_storage(plan.target, reopen_options());
  Result<std::unique_ptr<Storage>, StorageError> fresh =
      reopened ? verify_reopened_storage(std::move(reopened).value())
               : Result<std::unique_ptr<Storage>, StorageError>(err(std::move(reopened).error()));
  if (!fresh) {
    if (!rollback_published_directory(plan)) return stopped();
    return fail_staged(fmt::format("发布后重新打开 SQLite 数据库失败：{}", fresh.error().display()));
  }
  if (stopped_at(RelocationStep::Reopened)) return stopped();
  if (auto switched = switch_config_dir_pointer(plan.target); !switched) {
    // Closes the new storage before its folder is renamed away and deleted.
    fresh.value().reset();
    if (!rollback_published_directory(plan)) return stopped();
    return fail_staged(fmt::format("提交数据目录指针失败，已回滚目录切换：{}", switched.error()));
  }
  if (stopped_at(RelocationStep::PointerSwitched)) return stopped();

  if (plan.holding) {
    write_relocation_line(fmt::format("previous target data preserved at {}", lossy(*plan.holding)));
  }
  RelocationResult result{lossy(plan.target), lossy(paths->current),
                          plan.holding ? std::optional<std::string>(lossy(*plan.holding)) : std::nullopt};

  // The new storage takes the slot first, and the old one is destroyed while the write guard is
  // still held, so no reader of the state finds an empty or closing storage.
  std::unique_ptr<Storage> former = std::exchange(guard.slot(), std::move(fresh).value());
  // Raised after the swap, so code that remembers the earlier number can tell that the storage was
  // replaced.
  state.generation().fetch_add(1);
  former.reset();
  return result;
}

}  // namespace tova
