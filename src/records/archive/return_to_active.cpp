#include "records/archive/return_to_active.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "storage/ai_write_context.h"
#include "storage/db.h"
#include "storage/record_rows.h"

namespace tova {

namespace {

constexpr std::int64_t kLargestSortKey = std::numeric_limits<std::int64_t>::max();

StorageError sort_key_exhausted() { return StorageError::integrity("OCR sort_key 已达到 INTEGER 上限"); }

// Hands out the keys from the base upward while walking `ids` backwards, so the first id ends on
// top. Every id takes a key, also one that changes nothing.
Result<std::vector<std::string>, StorageError> move_to_active(db::Connection& conn,
                                                              const std::vector<std::string>& ids) {
  TOVA_TRY(std::int64_t key, next_history_sort_key(conn));
  TOVA_TRY(auto update, conn.prepare("UPDATE ocr_records SET archived_month = NULL, sort_key = ?2, "
                                     "row_version = row_version + 1, updated_at_ms = ?3 "
                                     "WHERE id = ?1 AND archived_month IS NOT NULL AND deleted_at_ms IS NULL"));
  std::vector<std::string> moved;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const std::int64_t now_ms = clock().now_ms();
    update.reset();
    TOVA_CHECK(update.bind(1, *it));
    TOVA_CHECK(update.bind(2, key));
    TOVA_CHECK(update.bind(3, now_ms));
    TOVA_TRY(const std::int64_t changed, update.run());
    if (changed > 0) moved.push_back(*it);
    if (key == kLargestSortKey) return err(sort_key_exhausted());
    ++key;
  }
  return moved;
}

}  // namespace

Result<std::vector<HistoryRecordDto>, StorageError> unarchive_history_records(
    Storage& storage, const std::vector<std::string>& ids, const std::vector<std::string>& approved_change_ids) {
  // The user's own action: pending AI changes pass only by the ids the user approved, never by the
  // context a pool thread was left with.
  AiWriteContext context;
  context.source = kWriteSourceManual;
  context.approved = approved_change_ids;
  AiWriteContextGuard write_context{std::move(context)};

  TOVA_TRY(const auto moved,
           run_write_transaction(storage, [&](db::Connection& conn) { return move_to_active(conn, ids); }));

  // Another writer may run between the commit and each read; a record it archived again or
  // removed is no longer active and is not reported.
  std::vector<HistoryRecordDto> upserted;
  upserted.reserve(moved.size());
  for (const auto& id : moved) {
    TOVA_TRY(auto row, fetch_active_history_record(storage, id, true));
    if (!row || row->archived_month) continue;
    TOVA_TRY(auto dto, hydrate_history_records(storage, std::move(*row)));
    upserted.push_back(std::move(dto));
  }
  return upserted;
}

}  // namespace tova
