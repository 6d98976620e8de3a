/*
 * Keeps the favourite mark as a field inside a record's JSON flags and the pin order in a separate
 * table. Changing a mark reads the flags, edits one key and writes the whole text back on the
 * caller's connection. The functions that open a transaction install the write context first,
 * change the data, and read the result back in a new transaction after the write one has ended.
 * Loading and reordering pins share one SQL condition, so a pin that the list hides is not
 * expected in a reorder either.
 */
#include "records/history/favorites.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/text_util.h"
#include "core/json.h"
#include "records/history/record_services.h"
#include "records/tags_pins/pin_sql.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/ai_write_context.h"
#include "storage/record_kind.h"
#include "storage/record_rows.h"

namespace tova {


namespace {

// The favourite condition over ocr_records aliased r; every pin reading applies it.
constexpr std::string_view kFavoriteConditionSql =
    "r.deleted_at_ms IS NULL AND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' "
    "AND CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";

// An integer from 1 to 2^63-1: the only value that counts as an earlier favourite time.
bool holds_favorite_time(const json::Object& flags) {
  const json::Value* value = flags.find("favoriteAtMs");
  // A missing field, a string, a negative number or a fraction ends here.
  if (!value || !value->is_uint()) return false;
  const std::uint64_t ms = value->as_uint();
  // The upper bound keeps the time within the signed 64-bit integer that the SQL condition casts
  // to. Zero counts as no favourite, as it does there.
  return ms > 0 && ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// One pin as the reorder sees it: the id is checked against the request and the position is handed
// out again.
struct PinnedFavorite {
  std::string id;
  std::int64_t position = 0;
};

// The order has to match the one in load_pinned_favorite_history, since the reorder treats element
// k as the k-th pin from the top. Equal positions are settled by record_pk, so the order does not
// vary between calls.
Result<std::vector<PinnedFavorite>, StorageError> current_pinned_favorites(const db::Connection& conn) {
  TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT r.id, fp.position FROM favorite_pins fp "
                                               "JOIN ocr_records r ON r.record_pk = fp.record_pk WHERE {} "
                                               "ORDER BY fp.position DESC, fp.record_pk DESC",
                                               kFavoriteConditionSql)));
  std::vector<PinnedFavorite> out;
  for (;;) {
    // An error from a step or a column leaves the function at once, so a partly read list is not
    // returned.
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    PinnedFavorite pin;
    TOVA_TRY(pin.id, stmt.get_text(0));
    TOVA_TRY(pin.position, stmt.get_i64(1));
    out.push_back(std::move(pin));
  }
  return out;
}

// One row of the pinned statement: the record's columns, then the pin position (which only orders).
Result<OcrRecordRow, StorageError> next_pinned_favorite_row(const db::Statement& row) { return map_ocr_record_row(row); }

}  // namespace

// Opens no transaction of its own. The flags are read, changed in memory and written back whole,
// so the caller's transaction has to cover both statements, or a change made in between would be
// overwritten. Other keys in the flags are kept.
Result<std::int64_t, StorageError> apply_record_favorite(const db::Connection& conn, RecordKind kind,
                                                         std::string_view record_id, bool favorite) {
  const RecordKindFacts& facts = record_kind_facts(kind);
  // The pin table is looked up before the record is read, so a kind for which the lookup fails is
  // refused before anything changes.
  TOVA_TRY(const PinTable pins, pin_table_for_scope(facts.name, "favorites"));
  const std::string label(record_kind_label(kind));
  struct Found {
    std::int64_t pk = 0;
    std::string flags_text;
  };
  const auto live = record_kind_live_condition(kind);
  // Table and column names cannot be bound as SQL parameters, so they are formatted in from the
  // facts of the kind, while the record id is bound as ?1. A kind without a live condition is
  // matched by id alone.
  TOVA_TRY(auto found, conn.query_optional<Found>(
                           fmt::format("SELECT {}, unknown_json FROM {} WHERE id = ?1{}", facts.key_column, facts.table,
                                       live ? fmt::format(" AND {}", *live) : std::string()),
                           {db::SqlValue(std::string(record_id))}, [](const db::Statement& s) -> Result<Found, StorageError> {
                             Found f;
                             TOVA_TRY(f.pk, s.get_i64(0));
                             TOVA_TRY(f.flags_text, s.get_text(1));
                             return f;
                           }));
  // Covers an unknown id and also a record that exists but fails the live condition.
  if (!found) return err(StorageError::not_found(label, std::string(record_id)));
  auto parsed = json::parse(found->flags_text);
  if (!parsed) return err(json_error(parsed.error().to_string()));
  json::Value flags = std::move(parsed).value();
  // The as_object() calls below need an object, so JSON such as [] or null is refused here instead
  // of being replaced.
  if (!flags.is_object())
    return err(StorageError::invalid_data(fmt::format("{} {} 的 unknown_json 必须是对象", label, record_id)));

  // Captures flags by reference and writes them as they stand at the moment of the call, so the
  // edit has to come first.
  const auto write_flags = [&]() -> Result<Unit, StorageError> {
    TOVA_TRY(const auto changed,
             conn.execute(fmt::format("UPDATE {} SET unknown_json = ?2 WHERE {} = ?1", facts.table, facts.key_column),
                          {db::SqlValue(found->pk), db::SqlValue(json::to_compact(flags))}));
    (void)changed;
    return Unit{};
  };
  if (!favorite) {
    // The row is rewritten only if the key was there to erase, so clearing a record that has no
    // mark leaves its flags column untouched.
    if (flags.as_object().erase("favoriteAtMs")) TOVA_CHECK(write_flags());
    // A stray pin goes even when the record was no favourite, so favouriting again starts unpinned.
    TOVA_TRY(const auto removed,
             conn.execute(fmt::format("DELETE FROM {} WHERE {} = ?1", pins.pin_table, pins.key_column),
                          {db::SqlValue(found->pk)}));
    (void)removed;
    // Clearing returns here and does not reach the LAN intent below.
    return found->pk;
  }

  // Favouriting again keeps the first time and notes nothing.
  if (holds_favorite_time(flags.as_object())) return found->pk;
  // Also replaces a stored value that does not count as a time. With favoriteAtMs at 0,
  // holds_favorite_time returns false and the current time is written.
  flags.as_object().set("favoriteAtMs", json::Value(static_cast<long long>(clock().now_ms())));
  TOVA_CHECK(write_flags());
  // Reached only when a new time was written. An error here comes after the flags update, so it is
  // the caller's transaction that has to undo that update.
  if (lan_mark_intent_flag()) TOVA_CHECK(note_lan_mark_intent(conn, kind, record_id, "favorite"));
  return found->pk;
}

Result<std::int64_t, StorageError> apply_history_favorite(const db::Connection& conn, std::string_view record_id,
                                                          bool favorite) {
  return apply_record_favorite(conn, RecordKind::Ocr, record_id, favorite);
}

Result<HistoryRecordDto, StorageError> set_history_favorite_tx(Storage& storage, const std::string& record_id,
                                                               bool favorite,
                                                               const std::vector<std::string>& approved_change_ids) {
  // The user's own change: reviewed AI changes are approved by id, never by the pool thread's
  // leftover context.
  AiWriteContext context;
  context.source = kWriteSourceManual;
  context.approved = approved_change_ids;
  // Has to live until the write transaction has run, so it is a named local of the whole function.
  // The context is moved in and must not be read afterwards.
  AiWriteContextGuard write_context{std::move(context)};
  // Has to exist before the transaction starts, because apply_record_favorite asks
  // lan_mark_intent_flag() while it runs.
  LanMarkIntentScope lan_marks;

  // Refuses an empty or blank id before a transaction is opened. Trimming serves this check alone:
  // the lookup uses the id exactly as given.
  if (trim_white_space(record_id).empty()) return err(StorageError::invalid_data("图片处理记录 id 不能为空"));
  TOVA_TRY(const std::int64_t record_pk,
           run_write_transaction(storage, [&](db::Connection& conn) {
             return apply_history_favorite(conn, record_id, favorite);
           }));
  // Reads the record back by key once the write has finished. A failure from here on, including
  // the not-found error, is reported although the favourite change is already stored.
  TOVA_TRY(auto row, load_history_record(storage, record_pk));
  if (!row) return err(StorageError::not_found(std::string(record_kind_label(RecordKind::Ocr)), record_id));
  return hydrate_history_records(storage, std::move(*row));
}

// Rows and versions are read in one transaction, so they belong to the same state of the database.
// Hydration waits until that transaction has ended, because it opens its own read transaction for
// each record and may read image files.
Result<std::vector<HistoryRecordDto>, StorageError> load_pinned_favorite_history(Storage& storage) {
  TOVA_TRY(auto rows, run_read_transaction(storage, [](db::Connection& conn)
                                                        -> Result<std::vector<OcrRecordRow>, StorageError> {
             // The columns are read by position in map_ocr_record_row, so their order matters, and
             // the pin position has to stay behind them.
             TOVA_TRY(auto pinned, conn.prepare(fmt::format(
                                       "SELECT {}, fp.position FROM favorite_pins fp JOIN ocr_records r "
                                       "ON r.record_pk = fp.record_pk WHERE {} "
                                       "ORDER BY fp.position DESC, fp.record_pk DESC",
                                       "r.record_pk, r.id, r.timestamp_ms, r.result, r.ocr_status, r.prompt_name, "
                                       "r.prompt_text, r.engine, r.model, r.image_asset_file_pk, r.archived_month, "
                                       "r.sort_key, r.row_version, r.deleted_at_ms, r.delete_batch_id, "
                                       "r.unknown_json, r.created_at_ms, r.updated_at_ms",
                                       kFavoriteConditionSql)));
             std::vector<OcrRecordRow> records;
             for (;;) {
               TOVA_TRY(const bool row, pinned.step());
               if (!row) break;
               TOVA_TRY(auto record, next_pinned_favorite_row(pinned));
               records.push_back(std::move(record));
             }
             // One versions statement, reused for every record.
             TOVA_TRY(auto versions, conn.prepare(fmt::format(
                                         "SELECT {} FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal",
                                         kOcrVersionColumns)));
             for (auto& record : records) {
               // SQLite refuses to bind to a statement that has been stepped and not reset, so the
               // reset comes before the next key is bound.
               versions.reset();
               TOVA_CHECK(versions.bind(1, record.record_pk));
               TOVA_TRY(record.versions, collect_ocr_versions(versions));
             }
             return records;
           }));
  std::vector<HistoryRecordDto> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // One record that fails to hydrate fails the whole list. An image that no longer matches its
    // stored facts does not count as such a failure, since hydration then returns the record
    // without a path.
    TOVA_TRY(auto dto, hydrate_history_records(storage, std::move(row)));
    out.push_back(std::move(dto));
  }
  return out;
}

// Changes the order without inventing positions. If a, b and c hold 9, 5 and 2 and the request is
// c, a, b, then c gets 9, a gets 5 and b gets 2. Gaps between positions survive.
Result<std::vector<HistoryRecordDto>, StorageError> reorder_favorite_pins_tx(
    Storage& storage, const std::vector<std::string>& record_ids) {
  // Checked before the set is built and before a transaction is opened. A list of exactly the
  // maximum size passes.
  if (record_ids.size() > kMaxFavoritePinReorderIds)
    return err(StorageError::invalid_data(fmt::format("置顶收藏不能超过 {} 条", kMaxFavoritePinReorderIds)));
  for (const auto& id : record_ids)
    if (trim_white_space(id).empty()) return err(StorageError::invalid_data("置顶收藏 id 不能为空"));
  // The views point into record_ids, which outlives the set. Repeated ids collapse, so a request
  // of a, a gives a set of one against a list of two and is refused.
  const std::unordered_set<std::string_view> wanted(record_ids.begin(), record_ids.end());
  if (wanted.size() < record_ids.size()) return err(StorageError::invalid_data("置顶收藏排序不能包含重复记录"));

  // A UI write: the default source, whatever context the pool thread was left with.
  AiWriteContextGuard write_context{AiWriteContext{}};
  TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    // Read inside the write transaction, so the set that is compared and the positions that are
    // handed out come from the same state the updates apply to.
    TOVA_TRY(const auto current, current_pinned_favorites(conn));
    // Equal sizes, no repeats in the request and each current id found in it together mean that
    // the two sets are the same. This also guarantees that current[k] exists in the update loop
    // below.
    bool same_set = current.size() == wanted.size();
    for (std::size_t i = 0; same_set && i < current.size(); ++i) same_set = wanted.contains(current[i].id);
    if (!same_set) return err(StorageError::invalid_data("置顶收藏集合已变化，请刷新后重试"));
    // The positions in use are handed out again from the highest down.
    for (std::size_t k = 0; k < record_ids.size(); ++k) {
      // The new position comes from the list read before the loop, not from the table, so earlier
      // updates in this loop cannot disturb later ones.
      TOVA_TRY(const auto changed,
               conn.execute("UPDATE favorite_pins SET position = ?2 "
                            "WHERE record_pk = (SELECT record_pk FROM ocr_records WHERE id = ?1)",
                            {db::SqlValue(record_ids[k]), db::SqlValue(current[k].position)}));
      // Finding no pin row, or more than one, fails the transaction instead of leaving the order
      // half applied.
      if (changed != 1)
        return err(StorageError::integrity(fmt::format("更新置顶收藏 {} 的顺序失败", record_ids[k])));
    }
    return Unit{};
  }));
  // Runs after the write has finished, so the answer is the stored order and not an echo of the
  // request.
  return load_pinned_favorite_history(storage);
}

// Keeps the order of the input, which for pins means top first. An empty list becomes an empty
// array.
json::Value serialize_history_record_list(const std::vector<HistoryRecordDto>& records) {
  json::Array items;
  items.reserve(records.size());
  for (const auto& record : records) items.push_back(serialize_history_record_dto(record));
  return json::Value(std::move(items));
}

}  // namespace tova
