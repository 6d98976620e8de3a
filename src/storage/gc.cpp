// The collection pass over asset_gc_queue.
#include "storage/gc.h"

#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "core/text_util.h"
#include "core/json.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

// Outcome of an entry that ran through to finalize_gc_entry; deleted_asset is true when the owning
// assets row went along with the occurrence.
struct Removed {
  bool deleted_asset = false;
};
// Outcome of an entry whose occurrence turned out to be needed: its queue row is gone, and
// collect_entry adds nothing to the report for it.
struct Restored {};
using EntryOutcome = std::variant<Removed, Restored>;

// The paths of one entry, worked out once in process_entry and handed on to the restore steps.
// home and quarantine are built on d, not on r; r goes along as the reference for the path checks.
struct EntryPaths {
  fs::path d;      // data directory as the storage holds it
  fs::path r;      // its canonical form
  fs::path home;   // H
  fs::path quarantine;  // Q
  std::string quarantine_relative;  // the "/"-joined form written to the queue
};

// The plain names of a relative path accepted by check_gc_managed_path, joined by "/".
std::string joined_names(const fs::path& rel) {
  std::vector<std::string_view> names;
  for (const auto& c : split_path_components(rel.native()))
    if (c.kind == PathComponent::Kind::Normal) names.push_back(c.text);
  return assets_detail::join_names(names);
}

// Compares the queue row with the asset_files row it points to. It runs at the start of an entry
// and again right before the unlink, because the locks are released between the steps.
StorageResult<Unit> verify_gc_queue_identity(Storage& storage, const GcQueueEntry& entry) {
  struct Row {
    // All three columns may be NULL. A NULL in any of them ends in an integrity error further
    // down, never in a match.
    std::optional<std::string> managed_path, sha256;
    std::optional<std::int64_t> byte_size;
  };
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto row, conn->query_optional<Row>(
                         "SELECT managed_path, sha256, byte_size FROM asset_files WHERE asset_file_pk = ?1",
                         {SqlValue(entry.asset_file_pk)}, [](const db::Statement& st) -> StorageResult<Row> {
                           TOVA_TRY(auto m, st.get_opt_text(0));
                           TOVA_TRY(auto s, st.get_opt_text(1));
                           TOVA_TRY(auto b, st.get_opt_i64(2));
                           return Row{std::move(m), std::move(s), b};
                         }));
  if (!row)
    return err(StorageError::integrity(fmt::format("GC 队列引用的 asset_file 已不存在：{}", entry.asset_file_pk)));
  // Negative sizes must be refused before the cast to unsigned below, which would turn -1 into
  // 18446744073709551615.
  if (!row->byte_size || *row->byte_size < 0)
    return err(StorageError::integrity(
        fmt::format("GC 队列引用的 asset_file 缺少合法 byte_size：{}", entry.asset_file_pk)));
  // The path has to match byte for byte, while the hash is compared without regard to ASCII case,
  // so "AB12" and "ab12" count as the same digest.
  const bool same = row->managed_path && *row->managed_path == entry.managed_path && row->sha256 &&
                    assets_fs::equal_ignore_ascii_case(*row->sha256, entry.expected_sha256) &&
                    static_cast<std::uint64_t>(*row->byte_size) == entry.expected_byte_size;
  if (!same)
    return err(StorageError::integrity(fmt::format(
        "GC 队列身份与当前 asset_file 不一致，拒绝物理操作：asset_file_pk={}", entry.asset_file_pk)));
  return Unit{};
}

// Answers whether the file may go: no references, no retained_at_ms, and no path_references row
// that leads to the same place on disk. The checks share one read transaction. process_entry asks
// twice, before the move and again after it.
StorageResult<bool> asset_file_is_collectable(Storage& storage, std::int64_t key) {
  const auto data_dir = storage.data_directory();
  return run_read_transaction(storage, [&](db::Connection& conn) -> StorageResult<bool> {
    TOVA_TRY(auto refs, count_asset_file_references(conn, key));
    if (refs > 0) return false;
    TOVA_TRY(auto retained,
             conn.query_i64("SELECT EXISTS( SELECT 1 FROM asset_files WHERE asset_file_pk = ?1 AND "
                            "retained_at_ms IS NOT NULL )",
                            {SqlValue(key)}));
    if (retained) return false;
    // Two levels of optional: the outer one is empty when the row is missing, which is an error;
    // the inner one is empty when managed_path is NULL, which skips the path comparison.
    TOVA_TRY(auto managed, conn.query_optional<std::optional<std::string>>(
                               "SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", {SqlValue(key)},
                               [](const db::Statement& st) { return st.get_opt_text(0); }));
    if (!managed) return err(StorageError(SqliteError::no_rows()));
    if (data_dir && *managed) {
      // The data directory is resolved here because the candidates below are canonical too;
      // comparing them with an unresolved path would miss a match when the directory is reached
      // through a link.
      TOVA_TRY(auto r2, resolve_gc_data_dir(*data_dir));
      TOVA_TRY(auto rel, check_gc_managed_path(**managed));
      const fs::path m = r2 / rel;
      TOVA_TRY(auto st, conn.prepare("SELECT original_path FROM path_references"));
      for (;;) {
        TOVA_TRY(bool has_row, st.step());
        if (!has_row) break;
        TOVA_TRY(auto original, st.get_text(0));
        fs::path candidate(original);
        // A path that resolves is compared in canonical form, so different spellings of one file
        // are recognised.
        if (auto c = assets_fs::canonical(candidate)) {
          candidate = *c;
        } else {
          // When the full path does not resolve, for instance because the file already sits in
          // quarantine, the parent is resolved and the last name put back. With /x/link pointing
          // to /data/images, the missing /x/link/a.png becomes /data/images/a.png. A last
          // component such as ".." is not a plain name and is not appended; the candidate then
          // stays as it was written.
          auto comps = split_path_components(original);
          const bool plain_last = !comps.empty() && comps.back().kind == PathComponent::Kind::Normal;
          auto parent = assets_fs::canonical(candidate.parent_path());
          if (plain_last && parent) candidate = *parent / std::string(comps.back().text);
        }
        // An empty remainder means the candidate is the managed file itself, not something below
        // it.
        auto rest = relative_path_within(m, candidate);
        if (rest && rest->empty()) return false;
      }
    }
    return true;
  });
}

// Runs one statement and gives the writer connection back on return, so no writer lock is held
// here while files are checked, hashed or moved. Each call stands alone: a later failure does not
// undo an earlier statement.
StorageResult<Unit> run_on_writer(Storage& storage, std::string_view sql, const std::vector<SqlValue>& params) {
  TOVA_TRY(auto conn, lock_writer_connection(storage));
  TOVA_CHECK(conn->execute(sql, params));
  return Unit{};
}

// Brings the file back to its managed path. True means it is at home, either because it never left
// or because it was moved back; false means it is at neither place. Both places occupied is an
// error, since the code does not choose between two files.
StorageResult<bool> restore_gc_asset(const EntryPaths& p, const GcQueueEntry& entry) {
  TOVA_TRY(bool h, check_gc_path(p.home));
  TOVA_TRY(bool q, check_gc_path(p.quarantine));
  if (h && q)
    return err(StorageError::integrity(fmt::format("资源 GC 恢复时原路径与隔离路径同时存在：{} / {}",
                                                   assets_fs::lossy_text(p.home),
                                                   assets_fs::lossy_text(p.quarantine))));
  // The file is already home, but it still has to prove its identity before the entry is reported
  // as present.
  if (h) {
    TOVA_CHECK(verify_gc_file_identity(p.d, p.r, entry, p.home, "GC 已恢复资源"));
    return true;
  }
  if (!q) return false;
  const fs::path parent = p.home.parent_path();
  if (parent.empty() || !p.home.has_filename()) return err(StorageError::integrity("GC 原资源缺少父目录"));
  TOVA_CHECK(ensure_gc_directory(p.d, p.r, parent, "GC 恢复目录"));
  // rename replaces an existing target without notice, so the target is looked at once more after
  // the directory work.
  TOVA_TRY(bool appeared, check_gc_path(p.home));
  if (appeared)
    return err(StorageError::integrity(
        fmt::format("GC 恢复目标在检查后出现，拒绝覆盖：{}", assets_fs::lossy_text(p.home))));
  TOVA_CHECK(verify_gc_file_identity(p.d, p.r, entry, p.quarantine, "待恢复的 GC 隔离资源"));
  // The directory is checked again after the file's identity check, so that its state is confirmed
  // directly before the rename.
  TOVA_CHECK(check_gc_directory(p.d, p.r, parent, "GC 恢复目录"));
  if (::rename(p.quarantine.c_str(), p.home.c_str()) != 0)
    return err(io_error_with_path("恢复被重新引用的资源", p.home, assets_fs::errno_code(errno)));
  return true;
}

// Removes the rows once the file is gone. The result tells whether the assets row was deleted too,
// which feeds deleted_assets in the report. The reference count and the deletes share one write
// transaction.
StorageResult<bool> finalize_gc_entry(Storage& storage, const GcQueueEntry& entry) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<bool> {
    TOVA_TRY(auto asset_pk, conn.query_optional<std::int64_t>(
                                "SELECT asset_pk FROM asset_files WHERE asset_file_pk = ?1",
                                {SqlValue(entry.asset_file_pk)}, [](const db::Statement& st) { return st.get_i64(0); }));
    // The occurrence row vanished after the last identity check; there is only the queue entry
    // left to clear.
    if (!asset_pk) {
      TOVA_CHECK(conn.execute("DELETE FROM asset_gc_queue WHERE gc_pk = ?1", {SqlValue(entry.gc_pk)}));
      return false;
    }
    TOVA_TRY(auto refs, count_asset_file_references(conn, entry.asset_file_pk));
    if (refs > 0)
      return err(StorageError::integrity(
          fmt::format("资源文件在物理删除后被重新引用：asset_file_pk={}", entry.asset_file_pk)));
    TOVA_CHECK(conn.execute("DELETE FROM asset_files WHERE asset_file_pk = ?1", {SqlValue(entry.asset_file_pk)}));
    // An asset may own several files and goes with the last one. With two files, the first
    // collection leaves a count of 1 and returns false; the second leaves 0 and deletes the asset.
    TOVA_TRY(auto left, conn.query_i64("SELECT count(*) FROM asset_files WHERE asset_pk = ?1", {SqlValue(*asset_pk)}));
    if (left > 0) return false;
    TOVA_TRY(auto deleted, conn.execute("DELETE FROM assets WHERE asset_pk = ?1", {SqlValue(*asset_pk)}));
    return deleted > 0;
  });
}

// Ends an entry that must not be collected. The queue row is deleted last, so a failure in the
// restore or in the presence update leaves the entry queued for another attempt.
StorageResult<EntryOutcome> restore_steps(Storage& storage, const EntryPaths& p, const GcQueueEntry& entry) {
  TOVA_TRY(bool present, restore_gc_asset(p, entry));
  // is_present follows what was found on disk: 1 when the file is home, 0 when it was at neither
  // path.
  TOVA_CHECK(run_on_writer(storage, "UPDATE asset_files SET is_present = ?2 WHERE asset_file_pk = ?1",
                           {SqlValue(entry.asset_file_pk), SqlValue(std::int64_t{present ? 1 : 0})}));
  TOVA_CHECK(run_on_writer(storage, "DELETE FROM asset_gc_queue WHERE gc_pk = ?1", {SqlValue(entry.gc_pk)}));
  return EntryOutcome{Restored{}};
}

// Takes one entry from queue row to deleted file: checks, move to quarantine, second check,
// unlink, row removal. It can resume after an interruption, because it looks at where the file is
// now instead of relying on the stored state. Any error leaves the remaining steps undone and
// reaches collect_entry, which reschedules the entry.
StorageResult<EntryOutcome> process_entry(Storage& storage, const fs::path& d, const GcQueueEntry& entry,
                                          std::int64_t now_ms) {
  EntryPaths p;
  p.d = d;
  // The stored text is checked before the join, because joining an absolute path with the /
  // operator would discard d altogether.
  TOVA_TRY(auto home_rel, check_gc_managed_path(entry.managed_path));
  p.home = d / home_rel;
  fs::path quarantine_rel;
  // A recorded quarantine path wins over the computed one, so a file moved by an earlier attempt
  // is looked for where that attempt put it.
  if (entry.quarantine_path) {
    TOVA_TRY(quarantine_rel, check_gc_managed_path(*entry.quarantine_path));
  } else {
    quarantine_rel = default_quarantine_path(entry.gc_pk, entry.managed_path);
  }
  p.quarantine = d / quarantine_rel;
  p.quarantine_relative = joined_names(quarantine_rel);
  auto r = assets_fs::canonical(d);
  if (!r) return err(io_error_with_path("解析资源 GC 数据目录", d, r.error()));
  p.r = *r;

  // Identity comes before the collectable check because even the restore branch may move a file.
  TOVA_CHECK(verify_gc_queue_identity(storage, entry));
  TOVA_TRY(bool collectable, asset_file_is_collectable(storage, entry.asset_file_pk));
  // An earlier attempt may have left the file in quarantine; if it has been referenced since, it
  // goes back home here.
  if (!collectable) return restore_steps(storage, p, entry);

  // The quarantine path is stored before the rename, so an interruption between the two leaves a
  // row that tells where the file may be. attempts rises here, which means failures in the steps
  // above do not lengthen the back-off.
  TOVA_CHECK(run_on_writer(storage,
                           "UPDATE asset_gc_queue SET state = 'moving', quarantine_path = ?2, attempts = attempts + 1, "
                           "updated_at_ms = ?3, last_error = NULL WHERE gc_pk = ?1",
                           {SqlValue(entry.gc_pk), SqlValue(p.quarantine_relative), SqlValue(now_ms)}));

  // Four cases follow: both paths occupied is an error, home alone means move, quarantine alone
  // means an earlier attempt already moved it, and neither means that just the rows remain to be
  // cleaned up.
  TOVA_TRY(bool h, check_gc_path(p.home));
  TOVA_TRY(bool q, check_gc_path(p.quarantine));
  if (h && q) {
    return err(StorageError::integrity(fmt::format("资源 GC 原路径与隔离路径同时存在：{} / {}",
                                                   assets_fs::lossy_text(p.home),
                                                   assets_fs::lossy_text(p.quarantine))));
  } else if (h) {
    const fs::path qdir = p.quarantine.parent_path();
    if (qdir.empty() || !p.quarantine.has_filename()) return err(StorageError::integrity("GC 隔离资源缺少父目录"));
    TOVA_CHECK(ensure_gc_directory(d, p.r, qdir, "GC 隔离目录"));
    // The same guard as in the restore: rename would silently overwrite a file that is already at
    // the target.
    TOVA_TRY(bool appeared, check_gc_path(p.quarantine));
    if (appeared)
      return err(StorageError::integrity(
          fmt::format("GC 隔离目标在检查后出现，拒绝覆盖：{}", assets_fs::lossy_text(p.quarantine))));
    TOVA_CHECK(verify_gc_file_identity(d, p.r, entry, p.home, "GC 原资源"));
    TOVA_CHECK(check_gc_directory(d, p.r, qdir, "GC 隔离目录"));
    if (::rename(p.home.c_str(), p.quarantine.c_str()) != 0)
      return err(io_error_with_path("隔离待删除资源", p.home, assets_fs::errno_code(errno)));
  } else if (q) {
    TOVA_CHECK(verify_gc_file_identity(d, p.r, entry, p.quarantine, "GC 隔离资源"));
  }

  TOVA_CHECK(run_on_writer(storage, "UPDATE asset_files SET is_present = 0 WHERE asset_file_pk = ?1",
                           {SqlValue(entry.asset_file_pk)}));
  // The question is asked again now that the file has left its managed path. A reference added
  // since the first check still saves it, because the quarantined file can be moved back; after
  // the unlink it could not.
  TOVA_TRY(collectable, asset_file_is_collectable(storage, entry.asset_file_pk));
  if (!collectable) return restore_steps(storage, p, entry);

  // The file can be missing here without an error, namely when it was at neither path; the rows
  // are then removed all the same.
  TOVA_TRY(bool still_there, check_gc_path(p.quarantine));
  if (still_there) {
    // Row and file are both compared once more, since this is the last point before the step that
    // cannot be undone.
    TOVA_CHECK(verify_gc_queue_identity(storage, entry));
    TOVA_CHECK(verify_gc_file_identity(d, p.r, entry, p.quarantine, "待删除的 GC 隔离资源"));
    if (::unlink(p.quarantine.c_str()) != 0)
      return err(io_error_with_path("删除隔离资源", p.quarantine, assets_fs::errno_code(errno)));
  }
  TOVA_TRY(bool deleted_asset, finalize_gc_entry(storage, entry));
  return EntryOutcome{Removed{deleted_asset}};
}

// The queue rows that `where` (with its ORDER BY and LIMIT) selects.
StorageResult<std::vector<GcQueueEntry>> read_queue_rows(Storage& storage, const std::string& where,
                                                        std::vector<SqlValue> params) {
  // Rows are copied out completely and the read connection is released on return, so the caller
  // can work the entries while taking connections of its own. A value out of range fails the whole
  // read and goes to the caller, not into that row's back-off.
  std::vector<GcQueueEntry> out;
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto st, conn->prepare(
                        "SELECT gc_pk, asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
                        "quarantine_path, state, attempts, eligible_at_ms, last_error FROM asset_gc_queue WHERE " +
                        where));
  TOVA_CHECK(st.bind_all(params));
  for (;;) {
    TOVA_TRY(bool has_row, st.step());
    if (!has_row) break;
    GcQueueEntry e;
    TOVA_TRY(e.gc_pk, st.get_i64(0));
    TOVA_TRY(e.asset_file_pk, st.get_i64(1));
    TOVA_TRY(e.managed_path, st.get_text(2));
    TOVA_TRY(e.expected_sha256, st.get_text(3));
    TOVA_TRY(auto size, st.get_i64(4));
    if (size < 0)
      return err(StorageError(SqliteError::conversion_failure(4, "Integer", "out of range integral type conversion attempted")));
    e.expected_byte_size = static_cast<std::uint64_t>(size);
    TOVA_TRY(e.quarantine_path, st.get_opt_text(5));
    TOVA_TRY(e.state, st.get_text(6));
    TOVA_TRY(auto attempts, st.get_i64(7));
    // 0xFFFFFFFF is the largest value the 32-bit attempts field holds; a larger one would be cut
    // off by the cast.
    if (attempts < 0 || attempts > 0xFFFFFFFFLL)
      return err(StorageError(SqliteError::conversion_failure(7, "Integer", "out of range integral type conversion attempted")));
    e.attempts = static_cast<std::uint32_t>(attempts);
    TOVA_TRY(e.eligible_at_ms, st.get_i64(8));
    TOVA_TRY(e.last_error, st.get_opt_text(9));
    out.push_back(std::move(e));
  }
  return out;
}

// Works one entry and records its outcome; a failing entry is rescheduled.
StorageResult<Unit> collect_entry(AssetGcReport& report, Storage& storage, const fs::path& d, const GcQueueEntry& entry,
                                  std::int64_t now_ms) {
  // A failing entry is not an error of this function: it is written to the queue and to
  // report.failures, and the caller goes on. An error is returned when that bookkeeping itself
  // fails.
  auto outcome = process_entry(storage, d, entry, now_ms);
  if (outcome) {
    if (const auto* removed = std::get_if<Removed>(&*outcome)) {
      report.removed_asset_file_pks.push_back(entry.asset_file_pk);
      if (removed->deleted_asset) ++report.deleted_assets;
    }
    return Unit{};
  }
  const std::string text = outcome.error().display();
  TOVA_TRY(auto conn, lock_writer_connection(storage));
  // The delay uses the stored attempts value, which process_entry may just have raised, not
  // entry.attempts. A first failure before the move step waits 60000 ms (attempts 0), one after it
  // 120000 ms (attempts 1). The formula must stay in step with asset_gc_retry_delay_ms.
  TOVA_CHECK(conn->execute(
      "UPDATE asset_gc_queue SET state = 'retry', updated_at_ms = ?2, last_error = ?3, "
      "eligible_at_ms = ?2 + MIN(86400000, 60000 * (1 << MIN(attempts, 11))) WHERE gc_pk = ?1",
      {SqlValue(entry.gc_pk), SqlValue(now_ms), SqlValue(text)}));
  report.failures.push_back(AssetGcFailure{entry.managed_path, text, entry.gc_pk, entry.asset_file_pk});
  return Unit{};
}

// The data directory of a store on disk; a store in memory has no files to collect.
StorageResult<fs::path> gc_data_dir(const Storage& storage) {
  // A database path that is a bare file name has an empty parent path and is refused like a
  // missing one.
  const auto& db_path = storage.database_path();
  if (!db_path || !db_path->has_filename() || db_path->parent_path().empty())
    return err(StorageError::invalid_data("内存数据库不能执行 managed-file GC"));
  return db_path->parent_path();
}

}  // namespace

std::int64_t asset_gc_retry_delay_ms(std::uint32_t attempts) {
  // Capping the shift at 11 keeps it in range for any attempts value and is enough to reach the
  // ceiling: 10 gives 61440000 ms, 11 would give 122880000 ms and is cut to 86400000 ms.
  const std::uint32_t shift = attempts < 11 ? attempts : 11;
  const std::int64_t delay = 60'000LL * (1LL << shift);
  return delay < 86'400'000LL ? delay : 86'400'000LL;
}

// For gc_pk 7 and "images/a.png" the result is ".asset-trash/7-a.png". The key in front keeps
// files with the same last name apart in the one trash directory.
std::string default_quarantine_path(std::int64_t gc_pk, std::string_view managed_path) {
  auto comps = split_path_components(managed_path);
  std::string last = "asset";
  if (!comps.empty() && comps.back().kind == PathComponent::Kind::Normal && is_valid_utf8(comps.back().text))
    last = std::string(comps.back().text);
  return fmt::format("{}/{}-{}", kAssetTrashDirName, gc_pk, last);
}

Result<std::vector<GcQueueEntry>, StorageError> select_due_asset_gc(
    Storage& storage, std::int64_t now_ms, std::uint32_t limit,
    const std::optional<std::vector<std::int64_t>>& asset_file_pks) {
  // A NULL filter switches the restriction off. A given list travels as one JSON text, such as
  // "[3,8]", which json_each unpacks, so the statement stays the same for any length; an empty
  // list becomes "[]" and selects nothing.
  SqlValue filter(nullptr);
  if (asset_file_pks) {
    json::Array list;
    for (auto k : *asset_file_pks) list.emplace_back(static_cast<long long>(k));
    filter = json::to_compact(json::Value(std::move(list)));
  }
  return read_queue_rows(storage,
                         "eligible_at_ms <= ?1 AND (?3 IS NULL OR asset_file_pk IN (SELECT value FROM json_each(?3))) "
                         "ORDER BY eligible_at_ms, gc_pk LIMIT ?2",
                         {SqlValue(now_ms), SqlValue(static_cast<std::int64_t>(limit)), filter});
}

Result<bool, StorageError> collect_asset_gc_entry(AssetGcReport& report, const StorageWriteGuard& exclusive,
                                                  const GcQueueEntry& chosen, std::int64_t now_ms) {
  Storage& storage = *exclusive;
  TOVA_TRY(const fs::path d, gc_data_dir(storage));
  // The fresh row is what gets collected; chosen supplies the key alone, so changes made to the
  // entry since it was selected are taken into account.
  TOVA_TRY(auto rows, read_queue_rows(storage, "gc_pk = ?2 AND eligible_at_ms <= ?1",
                                      {SqlValue(now_ms), SqlValue(chosen.gc_pk)}));
  if (rows.empty()) return false;
  TOVA_CHECK(collect_entry(report, storage, d, rows.front(), now_ms));
  return true;
}

Result<Unit, StorageError> run_asset_gc_pass(AssetGcReport& report, const StorageWriteGuard& exclusive,
                                             std::int64_t now_ms, std::uint32_t limit,
                                             const std::optional<std::vector<std::int64_t>>& asset_file_pks) {
  Storage& storage = *exclusive;
  TOVA_TRY(const fs::path d, gc_data_dir(storage));
  TOVA_TRY(auto entries, select_due_asset_gc(storage, now_ms, limit, asset_file_pks));
  // Failed entries do not end the loop; an error does so when an outcome could not be recorded.
  // What earlier entries added stays in the caller's report.
  for (const auto& entry : entries) TOVA_CHECK(collect_entry(report, storage, d, entry, now_ms));
  return Unit{};
}

Result<std::uint64_t, StorageError> count_pending_asset_gc(Storage& storage) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto n, conn->query_i64("SELECT count(*) FROM asset_gc_queue"));
  if (n < 0) return err(StorageError::integrity("GC pending count 超出 usize"));
  return static_cast<std::uint64_t>(n);
}

Result<AssetGcReport, StorageError> collect_asset_garbage(const StorageWriteGuard& exclusive, std::int64_t now_ms) {
  AssetGcReport report;
  TOVA_CHECK(run_asset_gc_pass(report, exclusive, now_ms, 256, std::nullopt));
  // Counted after the pass, and without a look at the due time, so rescheduled entries and those
  // not yet due are included.
  TOVA_TRY(report.pending, count_pending_asset_gc(*exclusive));
  return report;
}

Result<AssetGcReport, StorageError> collect_asset_garbage_for(const StorageWriteGuard& exclusive,
                                                              const std::vector<std::int64_t>& asset_file_pks) {
  AssetGcReport report;
  if (asset_file_pks.empty()) return report;
  // The limit equals the length of the list, and the due time still applies: a listed occurrence
  // whose entry is waiting for its retry is not touched.
  TOVA_CHECK(run_asset_gc_pass(report, exclusive, assets_detail::now_ms(),
                               static_cast<std::uint32_t>(asset_file_pks.size()), asset_file_pks));
  return report;
}

}  // namespace tova
