#include "records/tags_pins/automation_pins.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.h"
#include "records/ai_scope.h"
#include "records/record_groups/listing.h"
#include "records/tags_pins/pins.h"

namespace tova {

namespace {

// What a record must be to take a pin in the scope; the scope is one of the three here.
std::string_view pin_scope_condition(std::string_view scope) {
  if (scope == "history") return "archived_month IS NULL";
  if (scope == "archive") return "archived_month IS NOT NULL";
  return kPinFavoriteFlagSql;
}

// In the history scope a record shows inside its groups, so every group holding a requested
// record must be visible as a whole.
Result<Unit, StorageError> check_requested_groups(const db::Connection& conn, const AiWriteScope& settings,
                                                  RecordKind kind, const std::vector<std::string>& record_ids) {
  TOVA_TRY(const auto groups, load_kind_groups(conn, kind));
  const std::unordered_set<std::string_view> requested(record_ids.begin(), record_ids.end());
  for (const auto& group : groups) {
    const bool holds = std::any_of(group.record_ids.begin(), group.record_ids.end(),
                                   [&](const std::string& id) { return requested.contains(id); });
    if (!holds) continue;
    TOVA_TRY(const bool visible, check_group_in_ai_scope(conn, settings, kind, group));
    if (!visible) return err(ai_record_unavailable_error());
  }
  return Unit{};
}

// The record keys in request order, all resolved before anything is written.
Result<std::vector<std::int64_t>, StorageError> resolve_pin_keys(const db::Connection& conn, RecordKind kind,
                                                                 const PinTable& table, std::string_view scope,
                                                                 const std::vector<std::string>& record_ids) {
  const auto live = record_kind_live_condition(kind);
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE id=?1 AND ({}) {}", table.key_column,
                                      table.record_table, pin_scope_condition(scope),
                                      live ? fmt::format("AND {}", *live) : std::string());
  std::vector<std::int64_t> keys;
  keys.reserve(record_ids.size());
  for (const auto& id : record_ids) {
    TOVA_TRY(const auto key, conn.query_optional<std::int64_t>(sql, {db::SqlValue(id)},
                                                               [](const db::Statement& s) { return s.get_i64(0); }));
    if (!key) return err(StorageError::invalid_data("Record is unavailable in the selected pin scope"));
    keys.push_back(*key);
  }
  return keys;
}

// Puts one record on top of the table unless it already holds a pin there.
Result<Unit, StorageError> add_top_pin(const db::Connection& conn, RecordKind kind, const PinTable& table,
                                       std::int64_t key) {
  TOVA_TRY(const auto pinned, conn.query_i64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {}=?1)",
                                                         table.pin_table, table.key_column),
                                             {db::SqlValue(key)}));
  if (pinned != 0) return Unit{};
  TOVA_TRY(const auto count, count_live_pins(conn, kind, table));
  if (count >= kPinLimit) return err(pin_limit_error());
  TOVA_TRY(const auto highest,
           conn.query_i64(fmt::format("SELECT COALESCE(MAX(position), -1) FROM {}", table.pin_table)));
  if (highest == std::numeric_limits<std::int64_t>::max()) return err(pin_position_limit_error());
  auto position = highest + 1;
  // Positions only climb; at the table's ceiling the pins are renumbered instead of refused.
  if (position > kMaxPinPosition) {
    TOVA_TRY(position, compact_pin_positions(conn, table));
  }
  TOVA_TRY(auto insert, conn.prepare(fmt::format("INSERT INTO {} ({}, position, pinned_at_ms) VALUES (?1, ?2, ?3)",
                                                 table.pin_table, table.key_column)));
  TOVA_CHECK(insert.bind(1, key));
  TOVA_CHECK(insert.bind(2, position));
  TOVA_CHECK(insert.bind(3, clock().now_ms()));
  TOVA_TRY(const auto inserted, insert.run());
  (void)inserted;
  return Unit{};
}

}  // namespace

Result<Unit, StorageError> apply_automation_pins(Storage& storage, const AiWriteScope& settings, RecordKind kind,
                                                 const std::vector<std::string>& record_ids, std::string_view scope,
                                                 bool pinned) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(check_records_in_ai_scope(conn, settings, kind, record_ids));
    if (scope == "history") TOVA_CHECK(check_requested_groups(conn, settings, kind, record_ids));
    TOVA_TRY(const PinTable table, pin_table_for_scope(record_kind_name(kind), scope));
    const std::unordered_set<std::string_view> distinct(record_ids.begin(), record_ids.end());
    if (distinct.size() < record_ids.size())
      return err(StorageError::invalid_data("Choose 1 to 200 unique record IDs"));
    TOVA_TRY(const auto keys, resolve_pin_keys(conn, kind, table, scope, record_ids));

    if (pinned) {
      for (const auto key : keys) TOVA_CHECK(add_top_pin(conn, kind, table, key));
      return Unit{};
    }
    const std::string remove = fmt::format("DELETE FROM {} WHERE {}=?1", table.pin_table, table.key_column);
    for (const auto key : keys) {
      TOVA_TRY(const auto removed, conn.execute(remove, {db::SqlValue(key)}));
      (void)removed;
    }
    return Unit{};
  });
}

}  // namespace tova
