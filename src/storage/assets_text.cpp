// Text paste items kept both in their row and as a managed text file, and the stand-alone
// registration of one file on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"
#include "storage/record_rows.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

// Hooks are copied out under this lock and run after it is released, so a running hook can call
// the setters without deadlocking.
std::mutex g_hooks_mutex;
AssetHooks g_hooks;             // guarded by g_hooks_mutex
RecordPrivacyStep g_privacy;    // guarded by g_hooks_mutex

// Borrows everything except id and file_name: the pointers and the text view must stay valid until
// the transaction ends. The pointers are dereferenced without a null test, so all of them must be
// set. No evidence is expressed by an empty optional behind the pointer, not by a null pointer.
struct PasteItemRequest {
  const NewAsset* asset = nullptr;
  std::string id;
  std::string_view text;
  std::string file_name;
  std::uint64_t byte_size = 0;
  std::uint64_t line_count = 0;
  std::int64_t now_ms = 0;
  const json::Object* unknown_json = nullptr;
  const std::optional<SourceAppEvidence>* evidence = nullptr;
  const RetentionSettings* retention = nullptr;
};

StorageResult<Unit> store_paste_item_with_asset(Storage& storage, const PasteItemRequest& req) {
  // Taken once before the transaction, so the hook mutex is not held during database work and one
  // set of hooks serves the whole save.
  const AssetHooks hooks = asset_hooks();
  return run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<Unit> {
    TOVA_TRY(auto registered, register_asset_occurrences(conn, *req.asset));
    // The item row holds one asset key, so the registered keys must reduce to a single one;
    // otherwise the callback ends before the item is written.
    TOVA_TRY(auto key, expect_single_asset_occurrence(registered.asset_file_pks));
    PasteItemWrite item;
    item.id = req.id;
    item.filename = req.file_name;
    item.text_content = std::string(req.text);
    item.asset_file_pk = key;
    item.byte_size = req.byte_size;
    item.line_count = req.line_count;
    item.modified_at_ms = req.now_ms;
    item.kind = PasteKind::Text;
    TOVA_CHECK(upsert_paste_item(conn, item, json::Value(*req.unknown_json)));
    // Runs after the upsert because the link names the item by its id. Without evidence or without
    // a hook the item is saved unlinked.
    if (*req.evidence && hooks.link_source_app) TOVA_CHECK(hooks.link_source_app(conn, req.id, **req.evidence));
    // A paste save archives by age and by the paste count only: the other kinds' count limits are
    // theirs to apply when they save.
    RetentionSettings policy = *req.retention;
    policy.ocr.count_limit_enabled = false;
    policy.path_ref.count_limit_enabled = false;
    TOVA_CHECK(archive_records_past_retention(conn, policy, {}));
    return Unit{};
  });
}

}  // namespace

void set_asset_hooks(AssetHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

AssetHooks asset_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

void set_record_privacy_step(RecordPrivacyStep step) {
  std::lock_guard lock(g_hooks_mutex);
  g_privacy = std::move(step);
}

StorageResult<Unit> apply_record_privacy_result(const db::Connection& conn, RecordKind kind,
                                                std::string_view record_id,
                                                const std::optional<std::string>& origin) {
  RecordPrivacyStep step;
  {
    std::lock_guard lock(g_hooks_mutex);
    step = g_privacy;
  }
  // With no step installed the call succeeds and does nothing.
  if (!step) return Unit{};
  return step(conn, kind, record_id, origin);
}

// Checks containment twice, on the nearest existing folder before creation and on the finished
// folder after it. Returns the target as the caller spelled it, not its canonical form.
StorageResult<fs::path> ensure_collection_asset_dir(const fs::path& data_dir, const fs::path& target) {
  auto canon_data = assets_fs::canonical(data_dir);
  if (!canon_data) return err(io_error_with_path("解析收集数据目录", data_dir, canon_data.error()));
  // A symbolic link on the way must not let the folders be made outside the data directory: the
  // nearest folder that exists already is checked before anything is created.
  fs::path existing = target;
  // Climbs until a folder exists. If only assets exists for assets/paste/2024/05, the walk drops
  // 05, 2024 and paste and stops at assets. The root or an empty path ends it too.
  while (!assets_fs::stat_path(existing)) {
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
  }
  auto canon_existing = assets_fs::canonical(existing);
  if (!canon_existing) return err(io_error_with_path("解析收集资源目录", target, canon_existing.error()));
  if (!relative_path_within(*canon_data, *canon_existing))
    return err(StorageError::integrity("收集资源目录通过符号链接逃逸当前数据目录"));
  if (auto e = assets_fs::create_directories_private(target)) return err(io_error_with_path("创建收集资源目录", target, e));
  // The whole path exists now, so it can be resolved in full, including folders that appeared
  // after the first check.
  auto canon_dir = assets_fs::canonical(target);
  if (!canon_dir) return err(io_error_with_path("解析收集资源目录", target, canon_dir.error()));
  if (!relative_path_within(*canon_data, *canon_dir))
    return err(StorageError::integrity("收集资源目录通过符号链接逃逸当前数据目录"));
  return target;
}

// Removes the new file and passes the original error through; a file already gone counts as
// removed. If removal fails, the result is an integrity error that carries both messages.
StorageError cleanup_new_files_on_error(const fs::path& path, StorageError error) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Saved first, because the formatting calls below may change errno.
    const int e = errno;
    return StorageError::integrity(fmt::format("{}；同时清理新建文件失败（{}）：{}", error.display(),
                                               assets_fs::lossy_text(path), os_error_text(e)));
  }
  return error;
}

StorageResult<fs::path> write_text_derived_file(const fs::path& data_dir, std::string_view text) {
  const std::int64_t now = assets_detail::now_ms();
  const fs::path month_dir = data_dir / "assets" / "paste" / assets_fs::format_local_time(now, "%Y") /
                             assets_fs::format_local_time(now, "%m");
  TOVA_TRY(auto folder, ensure_collection_asset_dir(data_dir, month_dir));

  // The double remainder keeps milliseconds in 0 to 999 even for a time before the epoch: -1 gives
  // -1, then 999, then 999. A remainder of 45 is written as 045, so names have a fixed width.
  const std::string stem = assets_fs::format_local_time(now, "text_%Y%m%d_%H%M%S_") +
                           fmt::format("{:03}", ((now % 1000) + 1000) % 1000);
  fs::path target;
  int fd = -1;
  // Tries stem.txt, then stem_1.txt up to stem_9999.txt. Only a name already taken moves on to the
  // next; any other error ends the search.
  for (int n = 0; n <= 9999; ++n) {
    target = folder / (n == 0 ? stem + ".txt" : fmt::format("{}_{}.txt", stem, n));
    // O_EXCL makes the existence test and the creation one step, so two saves in the same
    // millisecond cannot share or overwrite a file.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return err(io_error_with_path("创建文本派生文件", target, assets_fs::errno_code(errno)));
  }
  if (fd < 0) return err(StorageError::integrity("无法为文字类型的粘贴内容记录分配唯一文件名"));

  const char* p = text.data();
  std::size_t left = text.size();
  int failure = 0;
  // write may accept only part of the data, so the loop advances by what was taken and retries
  // after a signal. Empty text skips the loop and leaves an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before returning, so the caller does not store a row for content that has not been
  // synced. The error number is kept in a local because close and unlink may change errno.
  if (!failure) failure = assets_fs::fsync_fd(fd);
  ::close(fd);
  if (failure) {
    ::unlink(target.c_str());
    return err(io_error_with_path("写入文本派生文件", target, assets_fs::errno_code(failure)));
  }
  return target;
}

// The id depends on the managed path alone, so the same path always yields the same id.
std::string new_paste_file_name(std::string_view managed_path) {
  return "paste-file-" + sha256_hex_of(managed_path);
}

std::uint64_t text_line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t lines = 1;
  // A newline counts only when text follows it, so a final newline adds no line: "a\nb\n" gives 2,
  // "\n" gives 1.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && i + 1 < text.size()) ++lines;
  return lines;
}

StorageResult<StoredTextPayload> store_text_as_managed_asset(Storage& storage, std::string_view text,
                                                             const json::Object& unknown_json,
                                                             const std::optional<SourceAppEvidence>& evidence) {
  // Settings and data directory are loaded before the file is created, so a failure here leaves
  // nothing to remove. From the next step on, each error return goes through
  // cleanup_new_files_on_error.
  TOVA_TRY(auto retention, load_retention_settings());
  TOVA_TRY(auto data_dir, require_data_dir(storage));
  TOVA_TRY(auto path, write_text_derived_file(data_dir, text));

  auto described = read_managed_asset(storage, path, "paste_text");
  if (!described) return err(cleanup_new_files_on_error(path, std::move(described).error()));
  const auto& file = described->asset.files.front();
  // The item id is derived from managed_path, so the save cannot go on without it.
  if (!file.managed_path)
    return err(cleanup_new_files_on_error(path, StorageError::integrity("新文本派生文件没有 managed_path")));

  const std::string file_name = path.filename().native();
  if (!is_valid_utf8(file_name))
    return err(cleanup_new_files_on_error(path, StorageError::invalid_data("文本文件名不是有效 UTF-8")));

  PasteItemRequest req;
  req.asset = &described->asset;
  req.id = new_paste_file_name(*file.managed_path);
  req.text = text;
  req.file_name = file_name;
  req.byte_size = text.size();
  req.line_count = text_line_count(text);
  req.now_ms = assets_detail::now_ms();
  req.unknown_json = &unknown_json;
  req.evidence = &evidence;
  req.retention = &retention;
  // The request points at locals and parameters of this function, which outlive the call. A failed
  // transaction also triggers removal of the file, which would otherwise have no row.
  if (auto stored = store_paste_item_with_asset(storage, req); !stored)
    return err(cleanup_new_files_on_error(path, std::move(stored).error()));
  return StoredTextPayload{assets_fs::lossy_text(path), req.id};
}

// A file described with an external path is stored as a snapshot and the snapshot's key is
// returned; any other is registered where it lies. Errors leave the source file alone, since it
// was not created here.
StorageResult<std::int64_t> register_asset_file(Storage& storage, const fs::path& path, std::string_view kind) {
  TOVA_TRY(auto described, read_managed_asset(storage, path, kind));
  if (described.asset.files.front().external_path) {
    TOVA_TRY(auto snapshot,
             store_asset_snapshot(storage, described.canonical_source, kind, "primary", "external"));
    return snapshot.asset_file_pk;
  }
  return run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<std::int64_t> {
    TOVA_TRY(auto registered, register_asset_occurrences(conn, described.asset));
    return expect_single_asset_occurrence(registered.asset_file_pks);
  });
}

}  // namespace tova
