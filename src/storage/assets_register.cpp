// Registration of assets and their file occurrences, reference counting, release to the
// collection queue and retention. Everything here runs inside the caller's write transaction.
#include <fmt/format.h>

#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"

namespace tova {

using db::SqlValue;

namespace {

// Largest value a signed 64-bit SQLite INTEGER holds, 2^63 - 1. Sizes arrive as uint64 and are
// compared with this before opt_u64 casts them; one more, 2^63, would be stored as a negative
// number.
constexpr std::uint64_t kSqliteIntegerMax = 9'223'372'036'854'775'807ULL;

// An absent value binds as SQL NULL. The COALESCE in the asset update and the IS comparisons in
// the occurrence lookup both depend on that.
SqlValue opt_text(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }
// The cast does no range check of its own, so callers compare the value with kSqliteIntegerMax
// first.
SqlValue opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? SqlValue(static_cast<std::int64_t>(*v)) : SqlValue(nullptr);
}
SqlValue opt_i64(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

// Separates "the query found no row" from real database failures, so that callers of
// fetch_gc_queue_state can treat a file that isn't queued as a normal case.
bool is_no_rows(const StorageError& e) {
  const auto* s = e.as<StorageError::Sqlite>();
  return s && s->error.kind == SqliteError::Kind::QueryReturnedNoRows;
}

}  // namespace

// Stops at the first problem and touches no database. An empty file list passes; callers that need
// exactly one file check that afterwards with expect_single_asset_occurrence.
StorageResult<Unit> validate_new_asset(const NewAsset& asset) {
  if (trim_white_space(asset.kind).empty()) return err(StorageError::invalid_data("资源 kind 不能为空"));
  // The comparison is exact, so a different case or surrounding spaces make the status invalid,
  // while kind is only required to be non-blank.
  if (asset.status != "available" && asset.status != "missing" && asset.status != "pending_delete")
    return err(StorageError::invalid_data(fmt::format("无效的资源状态：{}", asset.status)));
  if (asset.content_sha256 && !assets_fs::is_sha256_hex(*asset.content_sha256))
    return err(StorageError::invalid_data(fmt::format("无效的 SHA-256：{}", *asset.content_sha256)));
  for (const auto& f : asset.files) TOVA_CHECK(validate_asset_file_occurrence(f));
  return Unit{};
}

StorageResult<Unit> validate_asset_file_occurrence(const NewAssetFile& file) {
  // Equal has_value() results mean both paths are set or neither is; both cases are refused. The
  // code that picks a location later relies on this when it dereferences external_path because
  // managed_path is empty.
  if (file.managed_path.has_value() == file.external_path.has_value())
    return err(StorageError::invalid_data("资源文件必须且只能设置 managed_path 或 external_path 之一"));
  if (file.managed_path) TOVA_CHECK(assets_detail::check_registration_managed_path(*file.managed_path));
  if (file.sha256 && !assets_fs::is_sha256_hex(*file.sha256))
    return err(StorageError::invalid_data(fmt::format("无效的 SHA-256：{}", *file.sha256)));
  // A file recorded as present must be identifiable by content, because its path can later hold
  // other bytes. An absent file may leave out the digest, the size or both.
  if (file.is_present && (!file.sha256 || !file.byte_size))
    return err(StorageError::invalid_data(
        "当前存在的资源文件必须记录 sha256 与 byte_size，不能只依赖可变路径作为身份"));
  return Unit{};
}

// A file that isn't queued comes back as a no-rows error instead of an empty optional. Callers
// must test the error with is_no_rows before passing it on, or every unqueued file would look like
// a failure.
StorageResult<GcQueueState> fetch_gc_queue_state(const db::Connection& conn, std::int64_t asset_file_pk) {
  TOVA_TRY(auto row, conn.query_optional<GcQueueState>(
                         "SELECT state, quarantine_path FROM asset_gc_queue WHERE asset_file_pk = ?1",
                         {SqlValue(asset_file_pk)}, [](const db::Statement& st) -> StorageResult<GcQueueState> {
                           TOVA_TRY(auto state, st.get_text(0));
                           TOVA_TRY(auto q, st.get_opt_text(1));
                           return GcQueueState{std::move(state), std::move(q)};
                         }));
  if (!row) return err(StorageError(SqliteError::no_rows()));
  return std::move(*row);
}

// Finds or creates the asset row by content digest, then finds or creates one asset_files row per
// entry. The returned keys follow the order of asset.files, and an entry listed twice yields the
// same key twice, since the second lookup finds the row the first one inserted. An error halfway
// leaves earlier statements executed, so the caller's transaction has to roll them back.
StorageResult<RegisteredAsset> register_asset_occurrences(const db::Connection& conn, const NewAsset& asset) {
  TOVA_CHECK(validate_new_asset(asset));

  std::optional<std::int64_t> found;
  // Without a digest there is nothing to match on, so such an asset takes the insert branch on
  // every call.
  if (asset.content_sha256) {
    TOVA_TRY(found, conn.query_optional<std::int64_t>(
                        "SELECT asset_pk FROM assets WHERE content_sha256 = ?1", {SqlValue(*asset.content_sha256)},
                        [](const db::Statement& st) { return st.get_i64(0); }));
  }
  if (asset.byte_size && *asset.byte_size > kSqliteIntegerMax)
    return err(StorageError::invalid_data(fmt::format("{} 超出 SQLite INTEGER", "asset.byte_size")));

  RegisteredAsset out;
  if (found) {
    out.asset_pk = *found;
    // For known content, COALESCE keeps the stored media type and size when the new ones are
    // absent: a stored size of 500 with no new size stays 500. The status is always overwritten,
    // while kind, creation time and unknown_json keep their first values.
    TOVA_CHECK(conn.execute(
        "UPDATE assets SET media_type = COALESCE(?2, media_type), byte_size = COALESCE(?3, byte_size), "
        "status = ?4 WHERE asset_pk = ?1",
        {SqlValue(*found), opt_text(asset.media_type), opt_u64(asset.byte_size), SqlValue(asset.status)}));
  } else {
    const std::int64_t created = asset.created_at_ms ? *asset.created_at_ms : assets_detail::now_ms();
    const std::string extra = json::to_compact(json::Value(asset.unknown_json));
    TOVA_CHECK(conn.execute(
        "INSERT INTO assets (kind, content_sha256, media_type, byte_size, created_at_ms, status, unknown_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {SqlValue(asset.kind), opt_text(asset.content_sha256), opt_text(asset.media_type),
         opt_u64(asset.byte_size), SqlValue(created), SqlValue(asset.status), SqlValue(extra)}));
    // Must be read straight after the insert, because the asset_files inserts below change the
    // connection's last rowid.
    out.asset_pk = conn.last_insert_rowid();
  }

  for (const auto& file : asset.files) {
    TOVA_CHECK(validate_asset_file_occurrence(file));
    if (file.byte_size && *file.byte_size > kSqliteIntegerMax)
      return err(StorageError::invalid_data(fmt::format("{} 超出 SQLite INTEGER", "asset_file.byte_size")));

    struct Occurrence {
      std::int64_t asset_file_pk;
      std::int64_t asset_pk;
    };
    // An occurrence is identified by location, digest and size together, so new content at a known
    // path gets a new row. IS is used because it matches NULL with NULL, where = would never find
    // a row stored without digest or size. The lowest key wins if several rows match.
    const char* lookup =
        file.managed_path
            ? "SELECT asset_file_pk, asset_pk FROM asset_files WHERE managed_path = ?1 AND sha256 IS ?2 "
              "AND byte_size IS ?3 ORDER BY asset_file_pk LIMIT 1"
            : "SELECT asset_file_pk, asset_pk FROM asset_files WHERE external_path = ?1 AND sha256 IS ?2 "
              "AND byte_size IS ?3 ORDER BY asset_file_pk LIMIT 1";
    // Validation guarantees that exactly one path is set, so external_path holds a value whenever
    // managed_path doesn't.
    const std::string& location = file.managed_path ? *file.managed_path : *file.external_path;
    TOVA_TRY(auto existing,
             conn.query_optional<Occurrence>(lookup, {SqlValue(location), opt_text(file.sha256), opt_u64(file.byte_size)},
                                             [](const db::Statement& st) -> StorageResult<Occurrence> {
                                               TOVA_TRY(auto f, st.get_i64(0));
                                               TOVA_TRY(auto a, st.get_i64(1));
                                               return Occurrence{f, a};
                                             }));
    if (existing) {
      // One occurrence belongs to one asset. Going on would return a file key whose row points to
      // a different asset than out.asset_pk.
      if (existing->asset_pk != out.asset_pk)
        return err(StorageError::integrity(fmt::format(
            "同一文件 occurrence 被关联到不同资源：asset_file_pk={}, existing_asset_pk={}, requested_asset_pk={}",
            existing->asset_file_pk, existing->asset_pk, out.asset_pk)));
      // The result is kept instead of being unwrapped with TOVA_TRY, because "not queued" arrives
      // as an error here and is the ordinary case.
      auto queued = fetch_gc_queue_state(conn, existing->asset_file_pk);
      if (queued) {
        // A waiting entry can be cancelled, since the collector hasn't moved the file. Any other
        // state, or a quarantine path, means the file may no longer be at its managed path, so
        // reusing the row is refused.
        if (queued->state != "pending" || queued->quarantine_path)
          return err(StorageError::invalid_data(fmt::format(
              "资源路径正在 GC 隔离或重试，拒绝复用以避免误删：asset_file_pk={}", existing->asset_file_pk)));
        // Takes the file off the queue now that it is wanted again; otherwise the collector could
        // still remove it once the entry became eligible.
        TOVA_CHECK(conn.execute("DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1",
                                {SqlValue(existing->asset_file_pk)}));
      } else if (!is_no_rows(queued.error())) {
        return err(std::move(queued).error());
      }
      // Presence is only ever raised here: a stored 1 with an incoming 0 stays 1, and a stored 0
      // with an incoming 1 becomes 1. Role, modification time and unknown_json of the existing row
      // are left alone.
      TOVA_CHECK(conn.execute(
          "UPDATE asset_files SET is_present = CASE WHEN ?2 = 1 THEN 1 ELSE is_present END WHERE asset_file_pk = ?1",
          {SqlValue(existing->asset_file_pk), SqlValue(std::int64_t{file.is_present ? 1 : 0})}));
      out.asset_file_pks.push_back(existing->asset_file_pk);
      continue;
    }

    const std::string extra = json::to_compact(json::Value(file.unknown_json));
    TOVA_CHECK(conn.execute(
        "INSERT INTO asset_files (asset_pk, managed_path, external_path, role, byte_size, modified_at_ms, sha256, "
        "is_present, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {SqlValue(out.asset_pk), opt_text(file.managed_path), opt_text(file.external_path), SqlValue(file.role),
         opt_u64(file.byte_size), opt_i64(file.modified_at_ms), opt_text(file.sha256),
         SqlValue(std::int64_t{file.is_present ? 1 : 0}), SqlValue(extra)}));
    out.asset_file_pks.push_back(conn.last_insert_rowid());
  }
  return out;
}

// For callers that register one file and need its key. Both an empty list and two or more keys are
// errors, so front() is only reached with one element.
StorageResult<std::int64_t> expect_single_asset_occurrence(const std::vector<std::int64_t>& keys) {
  if (keys.size() != 1)
    return err(StorageError::invalid_data(fmt::format("期望资源恰好注册一个文件，实际为 {} 个", keys.size())));
  return keys.front();
}

// ---------------------------------------------------------------------------------------------
// References and release

StorageResult<std::int64_t> count_record_asset_references(const db::Connection& conn, std::int64_t key) {
  // Counts references from everything except annotation documents. They are left out so that
  // delete_annotations_for_asset can ask whether anything else still uses the source. A new table
  // that refers to asset files must be added here, or its files could be queued for deletion while
  // in use.
  return conn.query_i64(
      "SELECT (SELECT count(*) FROM ocr_records WHERE image_asset_file_pk = ?1) "
      "+ (SELECT count(*) FROM paste_items WHERE asset_file_pk = ?1) "
      "+ (SELECT count(*) FROM path_references WHERE backup_asset_file_pk = ?1) "
      "+ (SELECT count(*) FROM pdf_projects WHERE source_asset_file_pk = ?1) "
      "+ (SELECT count(*) FROM pdf_project_files WHERE asset_file_pk = ?1) "
      "+ (SELECT count(*) FROM ai_asset_refs WHERE asset_file_pk = ?1)",
      {SqlValue(key)});
}

// The full count, which decides whether a file may be released. A file that is both source and
// rendered image of one annotation document counts twice; callers here only compare the total with
// zero.
StorageResult<std::int64_t> count_asset_file_references(const db::Connection& conn, std::int64_t key) {
  TOVA_TRY(auto records, count_record_asset_references(conn, key));
  TOVA_TRY(auto annotations,
           conn.query_i64("SELECT (SELECT count(*) FROM annotation_documents WHERE source_asset_file_pk = ?1) + "
                          "(SELECT count(*) FROM annotation_documents WHERE rendered_asset_file_pk = ?1)",
                          {SqlValue(key)}));
  return records + annotations;
}

StorageResult<bool> is_asset_file_referenced(const db::Connection& conn, std::int64_t key) {
  TOVA_TRY(auto n, count_asset_file_references(conn, key));
  return n > 0;
}

// Returns true when the file is queued and false when retention keeps it. Callers must delete the
// business references first, within the same transaction, because a file still referenced is an
// error and not a silent skip.
StorageResult<bool> enqueue_asset_file_gc(const db::Connection& conn, std::int64_t key, std::int64_t now,
                                          std::int64_t eligible_at) {
  struct Row {
    std::optional<std::string> managed_path;
    std::optional<std::int64_t> retained_at_ms;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> byte_size;
  };
  TOVA_TRY(auto row, conn.query_optional<Row>(
                         "SELECT managed_path, retained_at_ms, sha256, byte_size FROM asset_files WHERE asset_file_pk = ?1",
                         {SqlValue(key)}, [](const db::Statement& st) -> StorageResult<Row> {
                           TOVA_TRY(auto m, st.get_opt_text(0));
                           TOVA_TRY(auto r, st.get_opt_i64(1));
                           TOVA_TRY(auto s, st.get_opt_text(2));
                           TOVA_TRY(auto b, st.get_opt_i64(3));
                           return Row{std::move(m), r, std::move(s), b};
                         }));
  if (!row) return err(StorageError::not_found("资源文件", std::to_string(key)));
  // Only files under a managed path may be deleted by the collector; an external path names a file
  // that belongs to someone else.
  if (!row->managed_path)
    return err(StorageError::invalid_data(fmt::format("只允许持久删除 managed asset_file：asset_file_pk={}", key)));
  // Digest and size are copied into the queue as the expected identity of the file, so a row
  // lacking either can't be queued.
  if (!row->sha256)
    return err(StorageError::invalid_data(
        fmt::format("managed asset_file 缺少不可变 SHA-256，拒绝入队：asset_file_pk={}", key)));
  if (!row->byte_size)
    return err(StorageError::invalid_data(
        fmt::format("managed asset_file 缺少不可变 byte_size，拒绝入队：asset_file_pk={}", key)));
  TOVA_CHECK(check_gc_managed_path(*row->managed_path));
  // Retention is tested before references, so a retained file gives false even when it is still in
  // use. A leftover waiting entry is dropped too, but one that has left the pending state or has a
  // quarantine path is not touched.
  if (row->retained_at_ms) {
    TOVA_CHECK(conn.execute(
        "DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1 AND state = 'pending' AND quarantine_path IS NULL",
        {SqlValue(key)}));
    return false;
  }
  TOVA_TRY(auto referenced, is_asset_file_referenced(conn, key));
  if (referenced)
    return err(StorageError::invalid_data(
        fmt::format("资源文件仍被业务实体引用，必须在同一事务先删除引用：asset_file_pk={}", key)));
  // Queueing the same file again keeps the earlier eligibility time: 5000 in the table and 9000
  // requested stays 5000. The previous error is cleared, while state, expected digest and size and
  // creation time stay as first written.
  TOVA_CHECK(conn.execute(
      "INSERT INTO asset_gc_queue (asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
      "eligible_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
      "ON CONFLICT(asset_file_pk) DO UPDATE SET managed_path = excluded.managed_path, "
      "eligible_at_ms = MIN(asset_gc_queue.eligible_at_ms, excluded.eligible_at_ms), "
      "updated_at_ms = excluded.updated_at_ms, last_error = NULL",
      {SqlValue(key), SqlValue(*row->managed_path), SqlValue(*row->sha256), SqlValue(*row->byte_size),
       SqlValue(eligible_at), SqlValue(now)}));
  return true;
}

// The tolerant form of enqueue_asset_file_gc: a file still in use, a missing row and an external
// file all end in success with nothing queued, so cleanup code can call it without checking first.
StorageResult<Unit> release_asset_file_if_unreferenced(const db::Connection& conn, std::int64_t key,
                                                       std::int64_t now) {
  TOVA_TRY(auto refs, count_asset_file_references(conn, key));
  if (refs > 0) return Unit{};
  TOVA_TRY(auto managed, conn.query_optional<std::optional<std::string>>(
                             "SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", {SqlValue(key)},
                             [](const db::Statement& st) { return st.get_opt_text(0); }));
  // Two levels of optional: the outer one is empty when the row doesn't exist, the inner one when
  // managed_path is NULL.
  if (!managed || !*managed) return Unit{};
  // Passing now twice makes the entry eligible at once. The returned flag is ignored, since a
  // retained file is an acceptable outcome.
  TOVA_CHECK(enqueue_asset_file_gc(conn, key, now, now));
  return Unit{};
}

// Returns true when an annotation document was removed, whether or not its files could then be
// queued. It does nothing while another kind of record still uses the source.
StorageResult<bool> delete_annotations_for_asset(const db::Connection& conn, std::int64_t source, std::int64_t now) {
  TOVA_TRY(auto refs, count_record_asset_references(conn, source));
  if (refs > 0) return false;
  // The rendered key has to be read before the delete, because the row is the only place it is
  // taken from.
  TOVA_TRY(auto rendered, conn.query_optional<std::int64_t>(
                              "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
                              {SqlValue(source)}, [](const db::Statement& st) { return st.get_i64(0); }));
  if (!rendered) return false;
  // Must come before both releases. count_asset_file_references counts this row for the source and
  // the rendered file, so with it in place neither would be queued.
  TOVA_CHECK(conn.execute("DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1", {SqlValue(source)}));
  TOVA_CHECK(release_asset_file_if_unreferenced(conn, *rendered, now));
  TOVA_CHECK(release_asset_file_if_unreferenced(conn, source, now));
  return true;
}

// Marks a file so that enqueue_asset_file_gc declines it from now on, and cancels a waiting entry.
// Retaining it again replaces the time and the reason.
StorageResult<Unit> retain_asset_file(const db::Connection& conn, std::int64_t key, std::string_view reason) {
  if (trim_white_space(reason).empty()) return err(StorageError::invalid_data("资源保留原因不能为空"));
  auto queued = fetch_gc_queue_state(conn, key);
  if (queued) {
    // Once collection has gone past the waiting stage the file may already have been moved, so a
    // retention mark could promise a file that isn't there.
    if (queued->state != "pending" || queued->quarantine_path)
      return err(StorageError::invalid_data(
          fmt::format("资源已进入 GC 移动/隔离阶段，不能直接保留：asset_file_pk={}", key)));
  } else if (!is_no_rows(queued.error())) {
    return err(std::move(queued).error());
  }
  TOVA_TRY(auto changed, conn.execute("UPDATE asset_files SET retained_at_ms = ?2, retained_reason = ?3 "
                                      "WHERE asset_file_pk = ?1",
                                      {SqlValue(key), SqlValue(assets_detail::now_ms()), SqlValue(std::string(reason))}));
  // No row changed means the key is unknown. This also covers a key that was found neither in the
  // queue nor among the files.
  if (changed == 0) return err(StorageError::not_found("资源文件", std::to_string(key)));
  // The state conditions repeat the check above, so the statement can remove nothing but a waiting
  // entry.
  TOVA_CHECK(conn.execute(
      "DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1 AND state = 'pending' AND quarantine_path IS NULL",
      {SqlValue(key)}));
  return Unit{};
}

}  // namespace tova
