/*
 * Gathers what a session has to send and sorts it into plain changes and changes that travel with
 * a file. Collection runs in one write transaction on a copy of the selection state; the copy and
 * the collected keys and states go into the session once it has succeeded. Files of new path
 * references are looked up after that, and a missing one costs only its own record. Committing a
 * rule alone uses the same copy-then-store pattern.
 */
#include "lan_sync/hub/exchange_transaction.h"

#include <tuple>
#include <utility>

#include "lan_sync/ledger/ledger.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// The record's keys and state go into the kind's maps (replacing older values).
void remember_collected(SessionKindTables& tables, const CollectedRecord& record) {
  // Two lookups are fed here: the local key leads to the wire key, and the wire key to the state.
  // The state is stored even when there is no change to send, whereas the kind is known only from
  // a change.
  tables.key_map[record.map_key] = record.map_value;
  tables.record_map[record.change_key] = record.state;
  if (record.change) tables.record_kinds[record.change_key] = record.change->record_kind;
}

// Records this session has not exchanged but the ledger knows (received in an earlier session, or
// before a restart) travel under their wire keys: an edit of one made here goes out like any other,
// whole the first time. Path references are left out: a first send of one carries its file, which
// only its own device delivers.
Result<Unit, StorageError> adopt_ledger_keys(SyncStorageSession& session, const db::Connection& conn) {
  // Without a ledger table there are no earlier keys to adopt.
  if (!conn.has_table(std::string(kLedgerTable))) return Unit{};
  // The tuples hold pointers to the session's own tables, so writes through them reach the session
  // although the loop copies each tuple.
  for (auto [tables, table, kind] :
       {std::tuple{&session.images, std::string_view("tovaline_lan_records"), LedgerTable::Image},
        std::tuple{&session.pastes, std::string_view("tovaline_lan_pastes"), LedgerTable::Paste}}) {
    TOVA_TRY(const std::int64_t present,
             conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND name=?1)",
                            {db::SqlValue(std::string(table))}));
    // Preparing a SELECT on an absent temp table would fail the whole exchange, so that kind is
    // passed over.
    if (present == 0) continue;
    TOVA_TRY(auto stmt, conn.prepare("SELECT id FROM temp." + std::string(table)));
    // The ids are gathered first and the ledger is read afterwards, so the scan has ended before
    // the ledger queries begin.
    std::vector<std::string> ids;
    for (;;) {
      TOVA_TRY(const bool more, stmt.step());
      if (!more) break;
      TOVA_TRY(std::string id, stmt.get_text(0));
      // An id that already has a wire key in this session keeps it; the ledger only fills gaps.
      if (!tables->key_map.contains(id)) ids.push_back(std::move(id));
    }
    for (const std::string& id : ids) {
      TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row_of(conn, kind, id));
      // Ids without a ledger row, or with a row in any other state, stay unmapped.
      if (row && row->state == LedgerState::Live) tables->key_map[id] = row->wire_key;
    }
  }
  return Unit{};
}

}  // namespace

// The work is done by the session's parts on the given state, which lets the caller pass a copy
// and store it only after the commit.
Result<Unit, StorageError> clear_mark_intents_on_rule_change(const SyncStorageSession& session, SelectionState& state,
                                                             const db::Connection& conn, const SelectionRule& rule) {
  return session_storage_parts(session).clear_mark_intents(state, conn, rule);
}

Result<OutgoingCollection, StorageError> collect_outgoing_changes(SelectionState& working, const SyncScope& rule,
                                                                  std::set<std::string> pending_images,
                                                                  const SyncStorageSession& session,
                                                                  const Storage& storage,
                                                                  const db::Connection& conn) {
  return session_storage_parts(session).collect_outgoing(working, rule, std::move(pending_images), session, storage,
                                                        conn);
}

Result<OutgoingExchange> prepare_outgoing_exchange(SyncStorageSession& session, Storage& storage, SyncScope rule) {
  if (session.closed) return err(std::string("同步会话已关闭"));
  SelectionState working = session.selection;
  auto collected = run_write_transaction(storage, [&](db::Connection& conn) -> Result<OutgoingCollection, StorageError> {
    working = session.selection;  // a retried transaction starts from the same bookkeeping
    TOVA_CHECK(adopt_ledger_keys(session, conn));
    // pending_images is passed as a copy, so the session's own set is intact if the body runs
    // again or fails.
    return collect_outgoing_changes(working, rule, session.pending_images, session, storage, conn);
  });
  if (!collected) return err(collected.error().display());
  OutgoingCollection collection = std::move(collected).value();

  // From here on no step returns an error, so a committed collection is always carried over to the
  // end.
  session.selection = std::move(working);
  session.pending_images = std::move(collection.pending_images);
  session.images.skipped.insert(collection.skipped_images.begin(), collection.skipped_images.end());
  // Emptied images are named by local key, so the state is reached in two steps, local key to wire
  // key to state; a key missing from either map is skipped. This runs before the collected images
  // are remembered, so a record in both lists ends with its newly collected state.
  for (const std::string& key : collection.emptied_images) {
    const auto mapped = session.images.key_map.find(key);
    if (mapped == session.images.key_map.end()) continue;
    const auto entry = session.images.record_map.find(mapped->second);
    // Only the state is cleared. The entry stays, so the wire key remains in the map.
    if (entry != session.images.record_map.end()) entry->second.reset();
  }

  OutgoingExchange out;
  for (CollectedRecord& record : collection.images) {
    // Must come before the change is moved out, because the record's kind is read from it.
    remember_collected(session.images, record);
    if (record.change) split_first_image_change(out.changes, std::move(*record.change), rule.selection);
  }
  session.pastes.skipped.insert(collection.skipped_pastes.begin(), collection.skipped_pastes.end());
  for (CollectedRecord& record : collection.pastes) {
    remember_collected(session.pastes, record);
    if (record.change) out.changes.push_back(std::move(*record.change));
  }
  session.paths.skipped.insert(collection.skipped_paths.begin(), collection.skipped_paths.end());
  for (CollectedPathRecord& path : collection.paths) {
    CollectedRecord& record = path.record;
    // Only a newly created path reference needs its file; a later edit of one goes out below as a
    // plain change.
    if (record.change && record.change->created) {
      auto file = resolve_path_ref_sync_file(storage, path.reference);
      if (!file) {
        // Its file is gone: a warning instead of a failed exchange, and the record is left out.
        session.paths.skipped.insert(path.reference.id);
        // The warning is the file name and the error's display text, parted by a line break.
        session.file_warnings.push_back(path.reference.filename + "\n" + file.error().display());
        // Skips remember_collected, so the session's maps take no key or state from a record that
        // was not sent.
        continue;
      }
      remember_collected(session.paths, record);
      // Kept out of out.changes, so a creation is not also sent without its file.
      out.file_changes.push_back(FileChange{std::move(*record.change), std::move(file).value(), path.reference.filename});
      continue;
    }
    remember_collected(session.paths, record);
    if (record.change) out.changes.push_back(std::move(*record.change));
  }
  // One trim after the loop covers all warnings added in this pass.
  trim_file_warnings(session.file_warnings);
  return out;
}

Status<> commit_selection_rule(SyncStorageSession& session, Storage& storage, const SyncScope& rule) {
  SelectionState working = session.selection;
  auto committed = run_write_transaction(storage, [&](db::Connection& conn) {
    // Only the selection part of the scope is used here; its other fields have no effect on this
    // commit.
    return clear_mark_intents_on_rule_change(session, working, conn, rule.selection);
  });
  if (!committed) return err(committed.error().display());
  // A failed transaction returns before this line, and the working copy is dropped with whatever
  // the clean-up had changed in it.
  session.selection = std::move(working);
  return ok_status();
}

}  // namespace tova::lan_sync
