/*
 * Applies one pin or unpin request to several records inside a single write transaction. The
 * request is narrowed in steps: ids are resolved to keys, records outside the scope drop out, and
 * for a plain selection so do those already in the wanted state. The limit is tested before the
 * first write, so a selection is pinned whole or refused. The pin list is read before and after
 * the writes through the same connection, which makes the two lists differ by this change alone.
 */
#include "records/tags_pins/pin_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "records/history/record_services.h"
#include "records/record_groups/listing.h"

namespace tova {

namespace {

// A requested record that passed the scope test.
struct PinTarget {
  std::string id;
  // Integer key of the record row; the insert and delete statements bind this, not the text id.
  std::int64_t key = 0;
};

}  // namespace

Result<Unit, StorageError> check_group_members(const db::Connection& conn, RecordKind kind,
                                               const std::string& group_id,
                                               const std::vector<std::string>& record_ids) {
  TOVA_TRY(const auto groups, load_kind_groups(conn, kind));
  const auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == group_id; });
  if (group == groups.end()) return err(coded_storage_error("image_group_not_found"));
  // Vector comparison covers order as well as content, so a group that was merely rearranged since
  // the caller read it is refused too.
  if (group->record_ids != record_ids) return err(coded_storage_error("image_group_members_changed"));
  return Unit{};
}

const json::Record<PinChange>& describe(json::Tag<PinChange>) {
  static const auto& r = json::describe_record<PinChange>("PinChange", [](auto& r) {
    r.field("pins", &PinChange::pins).required();
    r.field("previousPins", &PinChange::previous_pins).required();
    r.field("recordIds", &PinChange::record_ids).required();
  });
  return r;
}

json::Value serialize_pin_change(const PinChange& change) { return json::encode(change); }

Result<PinChange, StorageError> apply_pin_update_tx(Storage& storage, std::string_view kind, std::string_view scope,
                                                    const std::optional<std::string>& group_id,
                                                    const std::vector<std::string>& record_ids, bool pinned) {
  TOVA_TRY(const PinTable table, pin_table_for_scope(kind, scope));
  TOVA_TRY(const RecordKind record_kind, parse_record_kind(kind));
  // The views point into record_ids, which outlives the set. A repeated id would otherwise count
  // twice towards the limit and be inserted twice.
  const std::unordered_set<std::string_view> distinct(record_ids.begin(), record_ids.end());
  if (record_ids.empty() || distinct.size() < record_ids.size())
    return err(StorageError::invalid_data("content_selection_invalid"));

  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<PinChange, StorageError> {
    // Runs inside the transaction so that membership cannot change between this test and the
    // writes.
    if (group_id) TOVA_CHECK(check_group_members(conn, record_kind, *group_id, record_ids));
    PinChange change;
    TOVA_TRY(change.previous_pins, list_pinned_ids(conn, kind, scope));

    const auto live = record_kind_live_condition(record_kind);
    TOVA_TRY(auto read, conn.prepare(fmt::format("SELECT {}, {}, archived_month IS NOT NULL FROM {} WHERE id = ?1 AND {}",
                                                 table.key_column, kPinFavoriteFlagSql, table.record_table,
                                                 live ? *live : std::string_view("1"))));
    std::vector<PinTarget> targets;
    for (const auto& id : record_ids) {
      // The one prepared statement serves the whole loop, and SQLite accepts new bindings only
      // after a reset.
      read.reset();
      TOVA_CHECK(read.bind(1, id));
      TOVA_TRY(const bool found, read.step());
      // A missing record, or a soft-deleted image, fails the whole selection.
      if (!found) return err(StorageError(SqliteError::no_rows()));
      TOVA_TRY(const auto key, read.get_i64(0));
      TOVA_TRY(const auto favorite, read.get_i64(1));
      TOVA_TRY(const auto archived, read.get_i64(2));
      // The favourite test holds for groups as well, while the archive test below is waived for
      // them: a group may be pinned there with members that are not archived.
      if (scope == "favorites" && favorite == 0) continue;
      if (scope == "archive" && !group_id && archived == 0) continue;
      targets.push_back({id, key});
    }

    std::unordered_set<std::string_view> previous;
    // The set views the strings in change.previous_pins, so that vector must stay untouched while
    // the set is in use.
    for (const auto& pin : change.previous_pins) previous.insert(pin.id);
    if (!group_id) {
      // A selection touches only the records whose state really changes.
      if (!pinned && previous.empty()) targets.clear();
      // Drops records already in the wanted state. When pinning A and B with A pinned, contains(A)
      // == true removes A; when unpinning the same two, contains(B) == false removes B.
      std::erase_if(targets, [&](const PinTarget& t) { return previous.contains(t.id) == pinned; });
    }
    // Groups skip the narrowing above, so already pinned members are still in targets and must not
    // be counted as new. They also end up in record_ids.
    const auto new_pins =
        static_cast<std::int64_t>(std::count_if(targets.begin(), targets.end(),
                                                [&](const PinTarget& t) { return !previous.contains(t.id); }));

    TOVA_TRY(const auto count, count_live_pins(conn, record_kind, table));
    // The -1 for an empty table makes its first pin land on position 0.
    TOVA_TRY(auto highest,
             conn.query_i64(fmt::format("SELECT COALESCE(MAX(position), -1) FROM {}", table.pin_table)));
    if (pinned && count + new_pins > kPinLimit) return err(pin_limit_error());

    if (pinned && new_pins > 0) {
      // Positions only climb here; rather than run into the table's ceiling, renumber it first.
      if (highest > kMaxPinPosition - new_pins) {
        TOVA_TRY(const auto rows, compact_pin_positions(conn, table));
        highest = rows - 1;
      }
      TOVA_TRY(auto insert, conn.prepare(fmt::format("INSERT INTO {} ({}, position, pinned_at_ms) VALUES (?1, ?2, ?3)",
                                                     table.pin_table, table.key_column)));
      // Positions climb in request order and lists read from the highest down, so the last new
      // record of the request ends up on top.
      for (const auto& target : targets) {
        if (previous.contains(target.id)) continue;
        if (highest == std::numeric_limits<std::int64_t>::max()) return err(pin_position_limit_error());
        ++highest;
        insert.reset();
        TOVA_CHECK(insert.bind(1, target.key));
        TOVA_CHECK(insert.bind(2, highest));
        TOVA_CHECK(insert.bind(3, clock().now_ms()));
        TOVA_TRY(const auto inserted, insert.run());
        (void)inserted;
        if (lan_mark_intent_flag()) TOVA_CHECK(note_lan_mark_intent(conn, record_kind, target.id, "pin"));
      }
    } else if (!pinned) {
      TOVA_TRY(auto remove, conn.prepare(fmt::format("DELETE FROM {} WHERE {} = ?1", table.pin_table,
                                                     table.key_column)));
      // A group member without a pin deletes no row, which counts as success.
      for (const auto& target : targets) {
        remove.reset();
        TOVA_CHECK(remove.bind(1, target.key));
        TOVA_TRY(const auto removed, remove.run());
        (void)removed;
      }
    }

    TOVA_TRY(change.pins, list_pinned_ids(conn, kind, scope));
    change.record_ids.reserve(targets.size());
    for (auto& target : targets) change.record_ids.push_back(std::move(target.id));
    return change;
  });
}

}  // namespace tova
