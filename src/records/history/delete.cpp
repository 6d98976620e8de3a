#include "records/history/delete.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/text_util.h"
#include "core/json.h"
#include "records/history/history_rows.h"
#include "records/history/record_services.h"
#include "storage/ai_write_context.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace {

constexpr const char* kVersionEntity = "OCR 版本";

// Shared by every thread, so two deletes in the same millisecond still get distinct ids.
std::atomic<std::uint64_t> g_delete_batch_sequence{1};

}  // namespace

std::string new_delete_batch_id() {
  const std::uint64_t sequence = g_delete_batch_sequence.fetch_add(1);
  return "delete-" + std::to_string(clock().now_ms()) + "-" + std::to_string(static_cast<long long>(::getpid())) +
         "-" + std::to_string(sequence);
}

Result<std::vector<std::string>, StorageError> select_delete_batch_record_ids(const db::Connection& conn,
                                                                              std::string_view batch_id) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT id FROM ocr_records WHERE delete_batch_id = ?1 AND deleted_at_ms IS NOT NULL "
                                   "ORDER BY sort_key DESC, record_pk DESC"));
  TOVA_CHECK(stmt.bind(1, batch_id));
  std::vector<std::string> ids;
  while (true) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    TOVA_TRY(auto id, stmt.get_text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::vector<std::string>, StorageError> list_delete_batch_record_ids(Storage& storage,
                                                                            std::string_view batch_id) {
  TOVA_TRY(auto guard, lock_read_connection(storage));
  return select_delete_batch_record_ids(*guard, batch_id);
}

Result<LatestHistoryVersion, StorageError> latest_history_version(const db::Connection& conn,
                                                                  std::int64_t record_pk) {
  TOVA_TRY(auto stmt, conn.prepare("SELECT result, prompt_name, prompt_text, engine, model, unknown_json, id "
                                   "FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal DESC, version_pk DESC "
                                   "LIMIT 1"));
  TOVA_CHECK(stmt.bind(1, record_pk));
  TOVA_TRY(const bool row, stmt.step());
  if (!row) return err(StorageError(SqliteError::no_rows()));
  LatestHistoryVersion version;
  TOVA_TRY(version.result, stmt.get_text(0));
  TOVA_TRY(version.prompt_name, stmt.get_opt_text(1));
  TOVA_TRY(version.prompt_text, stmt.get_opt_text(2));
  TOVA_TRY(version.engine, stmt.get_opt_text(3));
  TOVA_TRY(version.model, stmt.get_opt_text(4));
  TOVA_TRY(const std::string flags_text, stmt.get_text(5));
  TOVA_TRY(const std::string id, stmt.get_text(6));
  auto flags = json::parse(flags_text);
  if (!flags) return err(StorageError(SqliteError::conversion_failure(5, "Text", flags.error().to_string())));
  version.ocr_status = version_ocr_status(id, *flags);
  return version;
}

Result<HistoryMutationResult, StorageError> soft_delete_history_records(Storage& storage,
                                                                        const std::vector<std::string>& ids,
                                                                        bool& committed) {
  committed = false;
  HistoryMutationResult result;
  if (ids.empty()) return result;
  std::string batch_id = new_delete_batch_id();
  const std::int64_t now = clock().now_ms();
  // A user's delete: the default write source, never the one a pool thread may have been left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  std::int64_t removed = 0;
  // The removed ids are read inside the transaction, so a committed delete always answers with
  // its undo token.
  auto removed_ids = run_write_transaction(storage, [&](db::Connection& conn) -> Result<std::vector<std::string>, StorageError> {
    TOVA_TRY(auto stmt, conn.prepare("UPDATE ocr_records SET deleted_at_ms = ?2, delete_batch_id = ?3, "
                                     "row_version = row_version + 1, updated_at_ms = ?2 "
                                     "WHERE id = ?1 AND deleted_at_ms IS NULL"));
    for (const auto& id : ids) {
      stmt.reset();
      TOVA_CHECK(stmt.bind(1, id));
      TOVA_CHECK(stmt.bind(2, now));
      TOVA_CHECK(stmt.bind(3, batch_id));
      TOVA_TRY(const std::int64_t changed, stmt.run());
      removed += changed;
    }
    return select_delete_batch_record_ids(conn, batch_id);
  });
  if (!removed_ids) return err(std::move(removed_ids).error());
  committed = removed > 0;
  result.removed_ids = std::move(removed_ids).value();
  if (removed > 0) result.undo_token = std::move(batch_id);
  return result;
}

Result<HistoryMutationResult, StorageError> restore_history_delete_batch(Storage& storage, std::string_view token,
                                                                         bool& committed) {
  committed = false;
  TOVA_TRY(const auto batch_ids, list_delete_batch_record_ids(storage, token));
  if (trim_white_space(token).empty()) return err(StorageError::invalid_data("删除撤销 token 不能为空"));
  AiWriteContextGuard write_context{AiWriteContext{}};
  auto restored = run_write_transaction(storage, [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
    const std::int64_t now = clock().now_ms();
    return conn.execute("UPDATE ocr_records SET deleted_at_ms = NULL, delete_batch_id = NULL, "
                        "row_version = row_version + 1, updated_at_ms = ?2 "
                        "WHERE delete_batch_id = ?1 AND deleted_at_ms IS NOT NULL",
                        {db::SqlValue(std::string(token)), db::SqlValue(now)});
  });
  if (!restored) return err(std::move(restored).error());
  committed = *restored > 0;

  HistoryMutationResult result;
  for (const auto& id : batch_ids) {
    TOVA_TRY(auto row, fetch_active_history_record(storage, id, true));
    if (!row || row->archived_month) continue;
    TOVA_TRY(auto dto, hydrate_history_records(storage, std::move(*row)));
    result.upserted.push_back(std::move(dto));
  }
  return result;
}

Result<HistoryMutationResult, StorageError> remove_history_version(Storage& storage, std::string_view record_id,
                                                                   std::string_view version_id, bool& committed) {
  committed = false;
  TOVA_TRY(const auto before, fetch_active_history_record(storage, record_id, true));
  if (!before) return err(StorageError::not_found(kImageRecordThing, std::string(record_id)));
  const std::int64_t expected_row_version = before->row_version;

  AiWriteContextGuard write_context{AiWriteContext{}};
  auto record_pk = run_write_transaction(storage, [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
    struct Current {
      std::int64_t record_pk = 0;
      std::int64_t row_version = 0;
    };
    TOVA_TRY(const auto current,
             conn.query_optional<Current>(
                 "SELECT record_pk, row_version FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
                 {db::SqlValue(std::string(record_id))}, [](const db::Statement& row) -> Result<Current, StorageError> {
                   Current c;
                   TOVA_TRY(c.record_pk, row.get_i64(0));
                   TOVA_TRY(c.row_version, row.get_i64(1));
                   return c;
                 }));
    if (!current) return err(StorageError::not_found(kImageRecordThing, std::string(record_id)));
    if (current->row_version != expected_row_version) {
      return err(StorageError(StorageError::Conflict{kImageRecordThing, std::string(record_id), expected_row_version,
                                                     current->row_version}));
    }
    // The last version is never deleted, whichever version was named.
    TOVA_TRY(const std::int64_t versions, conn.query_i64("SELECT count(*) FROM ocr_versions WHERE record_pk = ?1",
                                                         {db::SqlValue(current->record_pk)}));
    if (versions < 2) return err(StorageError::invalid_data("不能删除 图片处理记录的最后一个有效版本"));
    TOVA_TRY(const std::int64_t deleted,
             conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1 AND id = ?2",
                          {db::SqlValue(current->record_pk), db::SqlValue(std::string(version_id))}));
    if (deleted == 0) return err(StorageError::not_found(kVersionEntity, std::string(version_id)));

    // The record shows the newest remaining version, whether or not the deleted one was shown.
    TOVA_TRY(const auto latest, latest_history_version(conn, current->record_pk));
    auto optional_text = [](const std::optional<std::string>& v) {
      return v ? db::SqlValue(*v) : db::SqlValue(nullptr);
    };
    TOVA_TRY(const std::int64_t ignored,
             conn.execute("UPDATE ocr_records SET result = ?2, prompt_name = ?3, prompt_text = ?4, engine = ?5, "
                          "model = ?6, ocr_status = ?8, row_version = row_version + 1, updated_at_ms = ?7 "
                          "WHERE record_pk = ?1",
                          {db::SqlValue(current->record_pk), db::SqlValue(latest.result),
                           optional_text(latest.prompt_name), optional_text(latest.prompt_text),
                           optional_text(latest.engine), optional_text(latest.model), db::SqlValue(clock().now_ms()),
                           optional_text(latest.ocr_status)}));
    (void)ignored;
    TOVA_CHECK(refresh_record_privacy_after_edit(conn, RecordKind::Ocr, record_id, std::nullopt));
    return current->record_pk;
  });
  if (!record_pk) return err(std::move(record_pk).error());
  committed = true;

  TOVA_TRY(auto row, load_history_record(storage, *record_pk));
  if (!row) return err(StorageError::not_found(kImageRecordThing, std::string(record_id)));
  TOVA_TRY(auto dto, hydrate_history_records(storage, std::move(*row)));
  HistoryMutationResult result;
  result.upserted.push_back(std::move(dto));
  return result;
}

}  // namespace tova
