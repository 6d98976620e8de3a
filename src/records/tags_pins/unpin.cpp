/*
 * Unpins history records and can take that back once through a token. An unpin records the old pin
 * order, removes the pins, lets retention archive what is now over its limits, and only then
 * captures a guard of each touched record into a receipt. The undo captures the same guards again
 * and compares them before it writes anything; if they match, it merges the pins into the present
 * order, renumbers them and takes the archived records out of the archive. Receipts live in a
 * temporary table, so they belong to one database connection and end with it.
 */
#include "records/tags_pins/unpin.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "records/content_groups/group_store.h"

namespace tova {

namespace {

using db::SqlValue;

// Every pin lookup, listing and update below passes this scope, so the unpin and its undo address
// the same pins.
constexpr std::string_view kHistoryScope = "history";

// A record of the guard written as the array of its values in field order, as the receipt
// stores its pairs; the descriptions read that array back positionally.
template <typename T>
json::Value pair_value(const T& value) {
  // The order of fields in the type's describe function is the stored format: a head with key
  // "record" and token "t1" becomes ["record","t1"], without names. Reordering those fields
  // changes what each position means.
  json::Array out;
  for (const auto& field : describe(json::Tag<T>{}).fields()) out.push_back(field.write(value));
  return json::Value(std::move(out));
}

// Raised from capture_guard, so it can end an unpin while its receipt is being written as well as
// an undo.
StorageError guarded_record_gone() { return StorageError::invalid_data("置顶记录已变化，无法撤销"); }


// The receipt of an unpin that removed `restored_ids`, with the guards of every record it touched;
// stored under a fresh token, after which only the 100 newest receipts stay. The token.
Result<std::string, StorageError> write_unpin_receipt(const db::Connection& conn, std::string_view kind,
                                                      std::vector<RecordPin> previous_pins,
                                                      std::vector<std::string> restored_ids,
                                                      std::vector<std::string> archived_ids) {
  // A record that was unpinned and then archived by the same call stands in both lists but needs
  // one guard: restored [a, b] and archived [b, c] give [a, b, c]. The set holds views into the
  // two lists, which therefore must not be moved from before this loop is done.
  std::vector<std::string> guarded;
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&restored_ids, &archived_ids})
    for (const auto& id : *list)
      if (seen.insert(id).second) guarded.push_back(id);
  // Captured after the unpin and the archiving have been written, so the guards describe the state
  // the undo expects to find, not the one before the unpin.
  TOVA_TRY(auto guards, collect_unpin_guards(conn, kind, guarded));
  TOVA_TRY(auto token, new_unpin_undo_token(conn));

  const UnpinReceipt receipt{std::string(kind), std::move(previous_pins), std::move(restored_ids),
                             std::move(archived_ids), std::move(guards)};
  TOVA_TRY(const auto inserted,
           conn.execute("INSERT INTO history_unpin_undo VALUES (?1, ?2, ?3)",
                        {SqlValue(token), SqlValue(clock().now_ms()), SqlValue(serialize_unpin_receipt(receipt))}));
  (void)inserted;
  // LIMIT -1 means no limit in SQLite, so the subquery lists everything after the newest receipts
  // that are kept. The rowid settles the order of receipts stamped with the same millisecond.
  TOVA_TRY(const auto trimmed,
           conn.execute(fmt::format("DELETE FROM history_unpin_undo WHERE token IN (SELECT token FROM "
                                    "history_unpin_undo ORDER BY created_at_ms DESC, rowid DESC LIMIT -1 OFFSET {})",
                                    kUnpinUndoReceiptsKept)));
  (void)trimmed;
  return token;
}

// Where a restored pin goes in the working order: right above the nearest later neighbour of the
// old list that is pinned now, else right below the nearest earlier one, else at its old index.
std::size_t anchor_index(const std::vector<std::string>& working, const std::vector<RecordPin>& previous,
                         std::size_t i) {
  // A linear search, run for each neighbour tried; an id that is not pinned now gives no index.
  const auto find = [&](const std::string& id) -> std::optional<std::size_t> {
    const auto it = std::find(working.begin(), working.end(), id);
    if (it == working.end()) return std::nullopt;
    return static_cast<std::size_t>(it - working.begin());
  };
  // With the old list [A, B, C] and [A, X, C] pinned now, restoring B finds C at index 2 and gives
  // [A, X, B, C]. Pins added since then keep their place relative to the others.
  for (std::size_t j = i + 1; j < previous.size(); ++j)
    if (const auto k = find(previous[j].id)) return *k;
  // The condition tests j before lowering it, so the unsigned index runs from i - 1 down to 0 and
  // the loop is skipped for i = 0. With the old list [A, B, C] and [A, B, X] pinned now, C finds B
  // at index 1 and goes to 2, above X.
  for (std::size_t j = i; j-- > 0;)
    if (const auto k = find(previous[j].id)) return *k + 1;
  // Nothing of the old list is pinned any more. The clamp keeps the index valid for an insert when
  // the present list is shorter than the old one.
  return std::min(i, working.size());
}

// Takes an archived record of the receipt out of the archive and puts back the activity it had,
// so it does not look freshly restored.
Result<Unit, StorageError> unarchive_with_activity(const db::Connection& conn, std::string_view kind,
                                                   const PinTable& table, const std::string& id) {
  // Both statements must accept the same two bound values. Tables other than the image one get no
  // time written here, so the clause on ?2 merely uses the parameter; it holds because a time is
  // always bound.
  const std::string update =
      kind == "ocr"
          ? std::string(
                "UPDATE ocr_records SET archived_month=NULL, row_version=row_version+1, "
                "updated_at_ms=?2 WHERE id=?1")
          : fmt::format("UPDATE {} SET archived_month=NULL WHERE id=?1 AND ?2 IS NOT NULL", table.record_table);
  // Read before the archive mark is cleared, because these are the values written back afterwards.
  TOVA_TRY(const auto before, read_record_activity(conn, kind, id));
  TOVA_TRY(const auto restored, conn.execute(update, {SqlValue(id), SqlValue(clock().now_ms())}));
  (void)restored;
  // Without an earlier activity row, or without a restore time in it, NULL is written. The update
  // below changes an existing row and never inserts one; the order falls back to 0 when there was
  // no earlier row.
  const SqlValue restored_at = before && before->restored_at_ms ? SqlValue(*before->restored_at_ms) : SqlValue(nullptr);
  TOVA_TRY(const auto stamped,
           conn.execute("UPDATE record_activity SET restored_at_ms=?3,restore_order=?4 WHERE kind=?1 AND record_id=?2",
                        {SqlValue(std::string(kind)), SqlValue(id), restored_at,
                         SqlValue(before ? before->restore_order : std::int64_t{0})}));
  (void)stamped;
  return Unit{};
}

}  // namespace

Result<std::optional<RecordActivity>, StorageError> read_record_activity(const db::Connection& conn,
                                                                         std::string_view kind,
                                                                         std::string_view record_id) {
  // No activity row gives an empty optional, which is different from a row whose restore time is
  // NULL.
  return conn.query_optional<RecordActivity>(
      "SELECT created_at_ms,restored_at_ms,restore_order FROM record_activity WHERE kind=?1 AND record_id=?2",
      {SqlValue(std::string(kind)), SqlValue(std::string(record_id))},
      [](const db::Statement& s) -> Result<RecordActivity, StorageError> {
        RecordActivity row;
        TOVA_TRY(row.created_at_ms, s.get_i64(0));
        TOVA_TRY(row.restored_at_ms, s.get_opt_i64(1));
        TOVA_TRY(row.restore_order, s.get_i64(2));
        return row;
      });
}

const json::Record<UnpinFieldHead>& describe(json::Tag<UnpinFieldHead>) {
  // The order field_key, token is also the order of the stored array, see pair_value.
  static const auto& r = json::describe_record<UnpinFieldHead>("UnpinFieldHead", [](auto& r) {
    r.field("field_key", &UnpinFieldHead::field_key).required();
    r.field("token", &UnpinFieldHead::token).required();
  });
  return r;
}

const json::Record<UnpinActivity>& describe(json::Tag<UnpinActivity>) {
  // Stored as an array too: the restore time first, then the order.
  static const auto& r = json::describe_record<UnpinActivity>("UnpinActivity", [](auto& r) {
    r.field("restored_at_ms", &UnpinActivity::restored_at_ms).required();
    r.field("restore_order", &UnpinActivity::restore_order).required();
  });
  return r;
}

const json::Record<UnpinGuard>& describe(json::Tag<UnpinGuard>) {
  static const auto& r = json::describe_record<UnpinGuard>("UnpinGuard", [](auto& r) {
    r.field("id", &UnpinGuard::id).required();
    r.field("heads", &UnpinGuard::heads).required().write_with([](const std::vector<UnpinFieldHead>& heads) {
      json::Array out;
      for (const auto& head : heads) out.push_back(pair_value(head));
      return json::Value(std::move(out));
    });
    r.field("group_head", &UnpinGuard::group_head).required();
    r.field("content_group_revision", &UnpinGuard::content_group_revision).required();
    // No activity row is written as null, while a row that was never restored is written as an
    // array with null in first place, such as [null,0]. The undo can so tell the two apart.
    r.field("activity", &UnpinGuard::activity).required().write_with([](const std::optional<UnpinActivity>& a) {
      return a ? pair_value(*a) : json::Value(nullptr);
    });
  });
  return r;
}

const json::Record<UnpinReceipt>& describe(json::Tag<UnpinReceipt>) {
  static const auto& r = json::describe_record<UnpinReceipt>("UnpinReceipt", [](auto& r) {
    r.field("kind", &UnpinReceipt::kind).required();
    r.field("previous_pins", &UnpinReceipt::previous_pins).required();
    r.field("restored_ids", &UnpinReceipt::restored_ids).required();
    r.field("archived_ids", &UnpinReceipt::archived_ids).required();
    r.field("guards", &UnpinReceipt::guards).required();
  });
  return r;
}

std::string serialize_unpin_receipt(const UnpinReceipt& receipt) { return json::encode_text(receipt); }

const json::Record<HistoryUnpinResult>& describe(json::Tag<HistoryUnpinResult>) {
  static const auto& r = json::describe_record<HistoryUnpinResult>("HistoryUnpinResult", [](auto& r) {
    // Each of these three goes through two member pointers, so the parts of the nested change
    // stand at the top level of the reply beside the token and the count.
    r.field("pins", &HistoryUnpinResult::change, &PinChange::pins).required();
    r.field("previousPins", &HistoryUnpinResult::change, &PinChange::previous_pins).required();
    r.field("recordIds", &HistoryUnpinResult::change, &PinChange::record_ids).required();
    r.field("undoToken", &HistoryUnpinResult::undo_token).required();
    r.field("archivedCount", &HistoryUnpinResult::archived_count).required();
  });
  return r;
}

Result<Unit, StorageError> ensure_unpin_undo_table(const db::Connection& conn) {
  // Both transactions call this before they touch the table, since a connection that has not used
  // it yet does not have it.
  TOVA_CHECK(conn.execute_batch(
      "CREATE TEMP TABLE IF NOT EXISTS history_unpin_undo (token TEXT PRIMARY KEY, created_at_ms INTEGER NOT NULL, "
      "receipt TEXT NOT NULL)"));
  std::int64_t cutoff = 0;
  // A clock this close to the smallest instant has nothing older to purge.
  if (__builtin_sub_overflow(clock().now_ms(), kUnpinUndoLifetimeMs, &cutoff)) return Unit{};
  // Purging before the undo looks up its token is what makes an expired token read as unknown. The
  // comparison is strict: a receipt exactly as old as the lifetime is still kept.
  TOVA_TRY(const auto purged,
           conn.execute("DELETE FROM history_unpin_undo WHERE created_at_ms < ?1", {SqlValue(cutoff)}));
  (void)purged;
  return Unit{};
}

Result<std::string, StorageError> new_unpin_undo_token(const db::Connection& conn) {
  // Sixteen random bytes written as 32 lowercase hex digits.
  return conn.query_text("SELECT lower(hex(randomblob(16)))");
}

// Condenses what an undo depends on into one comparable value: the tokens of the record's fields
// and of its group, the revision of its content group and its restore activity. A record that is
// missing or no longer live is an error, not an empty guard.
Result<UnpinGuard, StorageError> capture_guard(const db::Connection& conn, std::string_view kind,
                                               std::string_view record_id) {
  TOVA_TRY(const RecordKind record_kind, parse_record_kind(kind));
  TOVA_TRY(const PinTable table, pin_table_for_scope(kind, kHistoryScope));
  const auto live = record_kind_live_condition(record_kind);
  const SqlValue kind_value{std::string(kind)};
  const SqlValue id_value{std::string(record_id)};

  // Two levels of optional: the outer one is empty when no live row matched, the inner one when
  // the row has no group id in its JSON. A kind without a live condition gets the constant 1,
  // which keeps the WHERE clause valid.
  TOVA_TRY(
      const auto group,
      conn.query_optional<std::optional<std::string>>(
          fmt::format("SELECT json_extract(unknown_json, '$.{}.id') FROM {} WHERE id = ?1 AND {}",
                      record_kind_group_field(record_kind), table.record_table, live ? *live : std::string_view("1")),
          {id_value}, [](const db::Statement& s) { return s.get_opt_text(0); }));
  if (!group) return err(guarded_record_gone());

  UnpinGuard guard;
  guard.id = std::string(record_id);
  // The head stays empty both for a record without a group and for a group without a stored head.
  if (*group) {
    TOVA_TRY(guard.group_head,
             conn.query_optional<std::string>("SELECT token FROM ai_group_heads WHERE kind = ?1 AND group_id = ?2",
                                              {kind_value, SqlValue(**group)},
                                              [](const db::Statement& s) { return s.get_text(0); }));
  }

  // The sort matters: guards are compared as whole lists, so the same heads read in another order
  // would look like a change.
  TOVA_TRY(auto heads, conn.prepare("SELECT field_key, token FROM ai_field_heads WHERE kind = ?1 AND record_id = ?2 "
                                    "AND field_key IN ('record', 'archive', 'group', ?3) ORDER BY field_key"));
  // The pin head is keyed by the name of the pin table, so only the pin state of this scope is
  // compared.
  TOVA_CHECK(heads.bind_all({kind_value, id_value, SqlValue(fmt::format("pin:{}", table.pin_table))}));
  for (;;) {
    TOVA_TRY(const bool row, heads.step());
    if (!row) break;
    UnpinFieldHead head;
    TOVA_TRY(head.field_key, heads.get_text(0));
    TOVA_TRY(head.token, heads.get_text(1));
    guard.heads.push_back(std::move(head));
  }

  // A record belongs to at most one content group: load that one, not every group per guard.
  TOVA_TRY(const auto member_of,
           conn.query_optional<std::string>("SELECT group_id FROM content_group_members WHERE kind = ?1 AND record_id = ?2",
                                            {kind_value, id_value}, [](const db::Statement& s) { return s.get_text(0); }));
  if (member_of) {
    TOVA_TRY(const auto groups, load_content_groups(conn, *member_of, std::nullopt));
    const RecordRef ref{record_kind, std::string(record_id)};
    // The loaded group counts only if its member list really has this kind and id; otherwise the
    // revision stays unset.
    for (const auto& g : groups) {
      if (std::find(g.members.begin(), g.members.end(), ref) == g.members.end()) continue;
      guard.content_group_revision = g.revision;
      break;
    }
  }

  TOVA_TRY(const auto activity, read_record_activity(conn, kind, record_id));
  if (activity) guard.activity = UnpinActivity{activity->restored_at_ms, activity->restore_order};
  return guard;
}

// One guard per id, in the order given. The first record that cannot be captured fails the whole
// collection.
Result<std::vector<UnpinGuard>, StorageError> collect_unpin_guards(const db::Connection& conn, std::string_view kind,
                                                                   const std::vector<std::string>& ids) {
  std::vector<UnpinGuard> guards;
  guards.reserve(ids.size());
  for (const auto& id : ids) {
    TOVA_TRY(auto guard, capture_guard(conn, kind, id));
    guards.push_back(std::move(guard));
  }
  return guards;
}

Result<bool, StorageError> any_record_active(const db::Connection& conn, std::string_view record_table,
                                             const std::vector<std::string>& ids) {
  // The ids travel as one JSON array in a single parameter, so the statement stays the same for
  // any number of them. An empty list, or ids without a row, answers false.
  TOVA_TRY(const auto found, conn.query_i64(fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE archived_month IS NULL "
                                                        "AND id IN (SELECT value FROM json_each(?1)))",
                                                        record_table),
                                            {SqlValue(json::encode_text(ids))}));
  return found != 0;
}

// Unpins those of the given records that are pinned, then runs retention for their kind, all in
// one write transaction. A kind or selection that does not qualify is refused before that
// transaction starts.
Result<HistoryUnpinResult, StorageError> unpin_history_records(Storage& storage, const RetentionSettings& settings,
                                                               std::string_view kind,
                                                               const std::vector<std::string>& record_ids,
                                                               const std::optional<std::string>& group_id) {
  TOVA_TRY(const RecordKind record_kind, parse_record_kind(kind));
  TOVA_TRY(const PinTable table, pin_table_for_scope(kind, kHistoryScope));
  // Repeated ids shrink the set: [a, b, a] has 3 entries but 2 distinct ones and is refused with
  // the same error as an empty selection.
  const std::unordered_set<std::string_view> distinct(record_ids.begin(), record_ids.end());
  if (record_ids.empty() || distinct.size() < record_ids.size())
    return err(StorageError::invalid_data("content_selection_invalid"));

  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<HistoryUnpinResult, StorageError> {
    TOVA_CHECK(ensure_unpin_undo_table(conn));
    // Checked inside the transaction, so that the membership tested is the one the writes below
    // act on.
    if (group_id) TOVA_CHECK(check_group_members(conn, record_kind, *group_id, record_ids));

    HistoryUnpinResult out;
    // Has to be read before the first pin is removed: the receipt needs the old order to find the
    // neighbours of each pin it puts back.
    TOVA_TRY(out.change.previous_pins, list_pinned_ids(conn, kind, kHistoryScope));
    std::unordered_set<std::string_view> pinned;
    for (const auto& pin : out.change.previous_pins) pinned.insert(pin.id);
    std::vector<std::string> unpinned;
    // Keeps the caller's order and quietly drops ids that are not pinned. For a group [a, b, c]
    // with only b pinned, this leaves [b].
    for (const auto& id : record_ids)
      if (pinned.contains(id)) unpinned.push_back(id);

    // With nothing to unpin, no receipt is written and retention does not run. The pins are
    // reported unchanged, and the record ids are filled in only for a group.
    if (unpinned.empty()) {
      out.change.pins = out.change.previous_pins;
      if (group_id) out.change.record_ids = record_ids;
      return out;
    }

    for (const auto& id : unpinned) TOVA_CHECK(update_record_pin(conn, kind, kHistoryScope, id, false));

    std::vector<std::string> archived;
    // Records that are all in the archive already cannot make room: no retention run.
    TOVA_TRY(const bool active, any_record_active(conn, table.record_table, unpinned));
    if (active) {
      // The caller's settings are copied, and every other kind gets a default rule in place of its
      // own, so this kind's limits are the only ones passed on.
      RetentionSettings this_kind_only = settings;
      for (const RecordKind other : kAllRecordKinds)
        if (other != record_kind) this_kind_only.rule(other) = RetentionRule{};
      TOVA_TRY(auto result, archive_records_past_retention(conn, this_kind_only, {}));
      // Holds whatever the run archived of this kind, which need not be the records just unpinned;
      // the undo takes all of them out of the archive again.
      archived = std::move(result.ids(record_kind));
    }
    out.archived_count = archived.size();

    // The unpinned list is passed as a copy because it is still needed below, while the archived
    // one is given away, which is why its size was taken before.
    TOVA_TRY(out.undo_token, write_unpin_receipt(conn, kind, out.change.previous_pins, unpinned, std::move(archived)));
    TOVA_TRY(out.change.pins, list_pinned_ids(conn, kind, kHistoryScope));
    // A group call reports all its records, a plain one only those that lost a pin: [a, b, c]
    // against [b] in the example of a group with one pinned member.
    out.change.record_ids = group_id ? record_ids : std::move(unpinned);
    return out;
  });
}

// Reverses one unpin from its receipt. The kind comes from the receipt, so the token alone is
// enough to find the right tables.
Result<Unit, StorageError> undo_history_unpin_tx(Storage& storage, std::string_view token) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_CHECK(ensure_unpin_undo_table(conn));
    TOVA_TRY(const auto text, conn.query_optional<std::string>("SELECT receipt FROM history_unpin_undo WHERE token=?1",
                                                               {SqlValue(std::string(token))},
                                                               [](const db::Statement& s) { return s.get_text(0); }));
    if (!text) return err(StorageError::invalid_data("本次置顶撤销已失效"));
    auto decoded = json::decode_text<UnpinReceipt>(*text);
    if (!decoded) return err(json_error(std::move(decoded).error()));
    const UnpinReceipt& receipt = *decoded;
    const std::string_view kind = receipt.kind;

    // Every check comes before the first write: the undo applies completely or not at all.
    for (const auto& stored : receipt.guards) {
      // A record that has since gone fails inside the capture with that function's own error; one
      // that is still there but differs fails on the comparison below.
      TOVA_TRY(const auto current, capture_guard(conn, kind, stored.id));
      if (!(current == stored)) return err(StorageError::invalid_data("记录的置顶、归档或组合已变化，无法撤销旧操作"));
    }

    TOVA_TRY(const PinTable table, pin_table_for_scope(kind, kHistoryScope));
    // Taken from the present and not from the receipt, so pins added or moved since the unpin keep
    // their order, and the restored ones are fitted in among them.
    TOVA_TRY(const auto current_pins, list_pinned_ids(conn, kind, kHistoryScope));
    std::vector<std::string> working;
    working.reserve(current_pins.size() + receipt.restored_ids.size());
    for (const auto& pin : current_pins) working.push_back(pin.id);

    const auto& previous = receipt.previous_pins;
    if (!previous.empty() && !receipt.restored_ids.empty()) {
      const std::unordered_set<std::string_view> restored(receipt.restored_ids.begin(), receipt.restored_ids.end());
      // Walks the old list from the top, so a pin put back earlier can anchor the next. With the
      // old list [A, B, C] and only C pinned now, A goes in above C, then B finds C at index 1,
      // which gives [A, B, C].
      for (std::size_t i = 0; i < previous.size(); ++i) {
        if (!restored.contains(previous[i].id)) continue;
        const auto at = anchor_index(working, previous, i);
        working.insert(working.begin() + static_cast<std::ptrdiff_t>(at), previous[i].id);
      }
    }

    // The pins have to exist before the renumbering, which only updates rows. Whatever position
    // each one gets here is overwritten there.
    for (const auto& id : receipt.restored_ids) TOVA_CHECK(update_record_pin(conn, kind, kHistoryScope, id, true));

    // The statement looks up the record's key from its id, since the pin table is keyed by that
    // and not by the id. It is prepared once and run for each pin.
    TOVA_TRY(auto renumber,
             conn.prepare(fmt::format("UPDATE {0} SET position=?2 WHERE {1}=(SELECT {1} FROM {2} WHERE id=?1)",
                                      table.pin_table, table.key_column, table.record_table)));
    const auto length = static_cast<std::int64_t>(working.size());
    for (std::int64_t n = 0; n < length; ++n) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before both binds.
      renumber.reset();
      TOVA_CHECK(renumber.bind(1, working[static_cast<std::size_t>(n)]));
      // The top of the list gets the highest position: three pins are numbered 2, 1, 0.
      // Renumbering all of them leaves no gaps or ties around the inserted ones.
      TOVA_CHECK(renumber.bind(2, length - 1 - n));
      TOVA_TRY(const auto changed, renumber.run());
      (void)changed;
    }

    for (const auto& id : receipt.archived_ids) TOVA_CHECK(unarchive_with_activity(conn, kind, table, id));

    // Removed in the same transaction as the restored state, so a token works once; a second undo
    // with it finds no receipt.
    TOVA_TRY(const auto consumed,
             conn.execute("DELETE FROM history_unpin_undo WHERE token=?1", {SqlValue(std::string(token))}));
    (void)consumed;
    return Unit{};
  });
}

}  // namespace tova
