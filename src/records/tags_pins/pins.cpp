/*
 * Keeps the order and the size limit of the pin tables. Table and column names come from
 * pin_table_for_scope and are formatted into the SQL, while ids, keys and positions are bound. A
 * single pin first renumbers its table from 0, so the row count is the next free top position; a
 * reorder only redistributes positions already in use. Functions taking a connection join the
 * caller's transaction, and those taking the storage open their own around them.
 */
#include "records/tags_pins/pins.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "records/history/record_services.h"

namespace tova {

namespace {

// The (id, position) rows of a pin list statement, in its order.
Result<std::vector<RecordPin>, StorageError> collect_pins(db::Statement& stmt) {
  // Expects the id in column 0 and the position in column 1. No rows give an empty list, and a
  // failed step discards what was read so far.
  std::vector<RecordPin> out;
  for (;;) {
    TOVA_TRY(const bool row, stmt.step());
    if (!row) break;
    RecordPin pin;
    TOVA_TRY(pin.id, stmt.get_text(0));
    TOVA_TRY(pin.position, stmt.get_i64(1));
    out.push_back(std::move(pin));
  }
  return out;
}

// One row of a pin table, as the renumbering reads it.
struct PinRow {
  std::int64_t key = 0;
  std::int64_t position = 0;
};

}  // namespace

const json::Record<RecordPin>& describe(json::Tag<RecordPin>) {
  static const auto& r = json::describe_record<RecordPin>("RecordPin", [](auto& r) {
    r.field("id", &RecordPin::id).required();
    r.field("position", &RecordPin::position).required();
  });
  return r;
}

json::Value serialize_previous_pins(const std::vector<RecordPin>& pins) { return json::encode(pins); }

StorageError pin_limit_error() { return StorageError::invalid_data(fmt::format("每类内容最多置顶 {} 条", kPinLimit)); }

StorageError pin_position_limit_error() { return StorageError::invalid_data("Pin position limit reached"); }

Result<std::int64_t, StorageError> count_live_pins(const db::Connection& conn, RecordKind kind,
                                                   const PinTable& table) {
  // A soft-deleted image keeps its pin (an undone delete finds it again) but no longer takes a
  // place under the limit.
  if (const auto live = record_kind_live_condition(kind))
    return conn.query_i64(fmt::format("SELECT count(*) FROM {0} p JOIN {1} r ON r.{2} = p.{2} WHERE r.{3}",
                                      table.pin_table, table.record_table, table.key_column, *live));
  // A kind without a live condition needs no join, since each of its pins counts.
  return conn.query_i64(fmt::format("SELECT count(*) FROM {}", table.pin_table));
}

Result<std::int64_t, StorageError> compact_pin_positions(const db::Connection& conn, const PinTable& table) {
  // The rows are gathered first and the inner block ends the SELECT before the first UPDATE;
  // changing position while a cursor walks in that order could make it meet a row twice or miss
  // one.
  std::vector<PinRow> rows;
  {
    // Ascending order, the reverse of the displayed list, so that numbering upwards leaves the top
    // pin with the highest number. The key settles equal positions the same way the lists do.
    TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT {0}, position FROM {1} ORDER BY position, {0}",
                                                 table.key_column, table.pin_table)));
    for (;;) {
      TOVA_TRY(const bool row, stmt.step());
      if (!row) break;
      PinRow pin;
      TOVA_TRY(pin.key, stmt.get_i64(0));
      TOVA_TRY(pin.position, stmt.get_i64(1));
      rows.push_back(pin);
    }
  }
  TOVA_TRY(auto update, conn.prepare(fmt::format("UPDATE {} SET position = ?2 WHERE {} = ?1", table.pin_table,
                                                 table.key_column)));
  // Positions 0, 4, 9 become 0, 1, 2: the first row is skipped and the other two are written.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto position = static_cast<std::int64_t>(i);
    // A row already at its number would be rewritten with the same value: nothing to capture.
    if (rows[i].position == position) continue;
    update.reset();
    TOVA_CHECK(update.bind(1, rows[i].key));
    TOVA_CHECK(update.bind(2, position));
    TOVA_TRY(const auto changed, update.run());
    (void)changed;
  }
  // With rows now at 0 to n-1, n is also the next free position, and callers use it so.
  return static_cast<std::int64_t>(rows.size());
}

Result<Unit, StorageError> update_record_pin(const db::Connection& conn, std::string_view kind,
                                             std::string_view scope, std::string_view record_id, bool pinned) {
  TOVA_TRY(const PinTable table, pin_table_for_scope(kind, scope));
  TOVA_TRY(const RecordKind record_kind, parse_record_kind(kind));
  const auto live = record_kind_live_condition(record_kind);
  // Because of the live condition a soft-deleted image is not found here, for unpinning as much as
  // for pinning.
  const std::string find_sql = fmt::format("SELECT {} FROM {} WHERE id = ?1 {}", table.key_column, table.record_table,
                                           live ? fmt::format("AND {}", *live) : std::string());
  TOVA_TRY(const auto key, conn.query_optional<std::int64_t>(
                               find_sql, {db::SqlValue(std::string(record_id))},
                               [](const db::Statement& s) { return s.get_i64(0); }));
  if (!key) return err(StorageError::not_found("置顶记录", std::string(record_id)));

  // Unpinning comes before the favourite test, so a record that has stopped being a favourite can
  // still be unpinned. Deleting a pin that does not exist succeeds as well.
  if (!pinned) {
    // Gaps left by an unpin stay until the next pin renumbers the table.
    TOVA_TRY(const auto removed, conn.execute(fmt::format("DELETE FROM {} WHERE {} = ?1", table.pin_table,
                                                          table.key_column),
                                              {db::SqlValue(*key)}));
    (void)removed;
    return Unit{};
  }

  if (scope == "favorites") {
    TOVA_TRY(const auto favorite,
             conn.query_i64(fmt::format("SELECT {} FROM {} WHERE {} = ?1", kPinFavoriteFlagSql, table.record_table,
                                        table.key_column),
                            {db::SqlValue(*key)}));
    if (favorite == 0) return err(StorageError::invalid_data("只有收藏记录可以在收藏页置顶"));
  }
  // Asked before the limit is tested: pinning a pinned record again must succeed even when the
  // table is full, and it keeps its position.
  TOVA_TRY(const auto already, conn.query_i64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?1)",
                                                          table.pin_table, table.key_column),
                                              {db::SqlValue(*key)}));
  if (already != 0) return Unit{};
  TOVA_TRY(const auto live_pins, count_live_pins(conn, record_kind, table));
  // One pin is about to be added, hence >=: with 9999 live pins the call goes on and fills the
  // last place, with 10000 it is refused.
  if (live_pins >= kPinLimit) return err(pin_limit_error());

  // Three rows come out as 0, 1, 2 and the new pin takes 3, the highest and therefore the top. The
  // count includes pins of soft-deleted images, so it may exceed live_pins.
  TOVA_TRY(const auto rows, compact_pin_positions(conn, table));
  TOVA_TRY(const auto inserted,
           conn.execute(fmt::format("INSERT INTO {} ({}, position, pinned_at_ms) VALUES (?1, ?2, ?3)",
                                    table.pin_table, table.key_column),
                        {db::SqlValue(*key), db::SqlValue(rows), db::SqlValue(clock().now_ms())}));
  (void)inserted;
  // Written in the same transaction as the pin, and reached only when a row was really inserted.
  if (lan_mark_intent_flag()) TOVA_CHECK(note_lan_mark_intent(conn, record_kind, record_id, "pin"));
  return Unit{};
}

Result<Unit, StorageError> update_record_pin_tx(Storage& storage, std::string_view kind, std::string_view scope,
                                                std::string_view record_id, bool pinned) {
  return run_write_transaction(storage, [&](db::Connection& conn) {
    return update_record_pin(conn, kind, scope, record_id, pinned);
  });
}

Result<std::vector<RecordPin>, StorageError> list_pinned_ids(const db::Connection& conn, std::string_view kind,
                                                             std::string_view scope) {
  TOVA_TRY(const PinTable table, pin_table_for_scope(kind, scope));
  // The alias r must match the join below. Without this filter a soft-deleted image that kept its
  // pin would appear in the list.
  const std::string_view filter = kind == "ocr" ? "WHERE r.deleted_at_ms IS NULL" : "";
  // The inner join leaves out a pin whose record row is gone. The key as second sort term keeps
  // the order stable when positions are equal.
  TOVA_TRY(auto stmt, conn.prepare(fmt::format("SELECT r.id, p.position FROM {0} p JOIN {1} r ON r.{2} = p.{2}\n"
                                               "{3} ORDER BY p.position DESC, p.{2} DESC",
                                               table.pin_table, table.record_table, table.key_column, filter)));
  return collect_pins(stmt);
}

Result<std::vector<RecordPin>, StorageError> read_pinned_ids(Storage& storage, std::string_view kind,
                                                             std::string_view scope) {
  return run_read_transaction(storage, [&](db::Connection& conn) { return list_pinned_ids(conn, kind, scope); });
}

Result<std::vector<RecordPin>, StorageError> reorder_record_pins(Storage& storage, std::string_view kind,
                                                                 std::string_view scope,
                                                                 const std::vector<std::string>& record_ids) {
  TOVA_TRY(const PinTable table, pin_table_for_scope(kind, scope));
  // Views into record_ids, used again inside the transaction to pick out the named pins. The size
  // comparison below exposes repeated ids, which would claim two positions for one record.
  const std::unordered_set<std::string_view> wanted(record_ids.begin(), record_ids.end());
  if (record_ids.size() > static_cast<std::size_t>(kPinLimit) || wanted.size() < record_ids.size())
    return err(StorageError::invalid_data("置顶排序包含重复项或超过数量上限"));

  TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    // No deleted-record filter: a soft-deleted image that still holds a pin may be named.
    TOVA_TRY(auto current, conn.prepare(fmt::format(
                               "SELECT r.id, pin.position FROM {0} pin JOIN {1} r ON r.{2} = pin.{2} "
                               "ORDER BY pin.position DESC, pin.{2} DESC",
                               table.pin_table, table.record_table, table.key_column)));
    TOVA_TRY(const auto pins, collect_pins(current));
    // With A at 9, B at 7 and C at 4, the request C, A collects 9 and 4, so C gets 9, A gets 4 and
    // B stays at 7.
    std::vector<std::int64_t> positions;
    for (const auto& pin : pins)
      if (wanted.contains(pin.id)) positions.push_back(pin.position);
    // A shortfall means that a named record holds no pin in this scope, perhaps because it was
    // unpinned after the caller read the list. An empty request matches with zero and changes
    // nothing.
    if (positions.size() != record_ids.size()) return err(StorageError::invalid_data("置顶内容已变化，请刷新后重试"));
    // The request carries text ids while the pin table is keyed by integer, so the subquery
    // translates one into the other.
    TOVA_TRY(auto update, conn.prepare(fmt::format("UPDATE {0} SET position = ?2 WHERE {1} = (SELECT {1} FROM {2} "
                                                   "WHERE id = ?1)",
                                                   table.pin_table, table.key_column, table.record_table)));
    for (std::size_t i = 0; i < record_ids.size(); ++i) {
      update.reset();
      TOVA_CHECK(update.bind(1, record_ids[i]));
      TOVA_CHECK(update.bind(2, positions[i]));
      TOVA_TRY(const auto changed, update.run());
      (void)changed;
    }
    return Unit{};
  }));
  // A separate read after the commit: it may already show a later write, and it leaves out
  // soft-deleted images even if the request named them.
  return read_pinned_ids(storage, kind, scope);
}

}  // namespace tova
