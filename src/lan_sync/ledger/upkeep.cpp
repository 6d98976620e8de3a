/*
 * Turns the writes noted in lan_sync_dirty into stamps and tombstones in the ledger.
 * take_ledger_notes works through a batch of notes, while note_record_state, note_record_gone and
 * stamp_record_before_removal deal with one record at the moment a caller needs it. They share one
 * path: find the row, digest what the store holds, stamp the parts that moved, save the row. The
 * time of a waiting note serves as the time of the edit. The single-record functions delete the
 * note before they save the row, so both steps need to be in one transaction.
 */
#include "lan_sync/ledger/upkeep.h"

#include <utility>
#include <vector>

#include "lan_sync/local/loaders.h"
#include "lan_sync/local/path_reference.h"

namespace tova::lan_sync {

namespace {

using db::SqlValue;

// One waiting write. For a record without a row, created decides whether it may get one.
struct LedgerNote {
  LedgerTable table = LedgerTable::Image;
  std::string local_id;
  std::int64_t at_ms = 0;
  bool created = false;
};

// Records that arrived from other devices (synced, transferred, live text, received files) carry
// ids of this prefix; the appliers give them their rows.
bool received_local_id(std::string_view id) { return id.starts_with("lan-"); }

// What a record made here travels as: "<peer id>:<id>", a path reference "<peer id>:path-<id>" (its
// file's delivery is reserved under that form).
std::string own_wire_key(std::string_view peer_id, LedgerTable table, std::string_view local_id) {
  // With peer "p1" and id "7" a path gives "p1:path-7" and the other tables give "p1:7". An empty
  // id gives the bare prefix, which ledger_local_id matches against.
  std::string key(peer_id);
  key += table == LedgerTable::Path ? ":path-" : ":";
  key += local_id;
  return key;
}

Result<std::vector<LedgerNote>, StorageError> read_notes(const db::Connection& conn, std::size_t limit) {
  // The oldest writes come first, so a limited batch leaves the newest waiting. Table and id break
  // ties, which keeps the order fixed for equal times.
  TOVA_TRY(auto stmt, conn.prepare("SELECT record_table, local_id, at_ms, created FROM lan_sync_dirty "
                                   "ORDER BY at_ms, record_table, local_id LIMIT ?1"));
  TOVA_CHECK(stmt.bind(1, static_cast<std::int64_t>(limit)));
  std::vector<LedgerNote> notes;
  for (;;) {
    TOVA_TRY(const bool more, stmt.step());
    if (!more) break;
    LedgerNote note;
    TOVA_TRY(const std::int64_t table, stmt.get_i64(0));
    // A number outside the range would become a table that none of the switches handles.
    if (table < 0 || table > 2) continue;
    note.table = static_cast<LedgerTable>(table);
    TOVA_TRY(note.local_id, stmt.get_text(1));
    TOVA_TRY(note.at_ms, stmt.get_i64(2));
    TOVA_TRY(const std::int64_t created, stmt.get_i64(3));
    note.created = created != 0;
    notes.push_back(std::move(note));
  }
  return notes;
}

// The time of the record's waiting note, which it takes; none without one.
Result<std::optional<std::int64_t>, StorageError> take_note_time(const db::Connection& conn, LedgerTable table,
                                                                 std::string_view local_id) {
  // Reading and deleting in one statement means a note's time can be used only once.
  return conn.query_optional<std::int64_t>(
      "DELETE FROM lan_sync_dirty WHERE record_table = ?1 AND local_id = ?2 RETURNING at_ms",
      {SqlValue(static_cast<std::int64_t>(table)), SqlValue(std::string(local_id))},
      [](const db::Statement& s) { return s.get_i64(0); });
}

Result<LedgerIdentity, StorageError> require_identity(const db::Connection& conn) {
  TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
  // Most callers in this code end quietly without an identity. Here it is an error, because the
  // caller is about to stamp and has no device id to stamp with.
  if (!identity) return err(StorageError::invalid_data("SYNC_STORAGE_UNAVAILABLE"));
  return *identity;
}

// A row about to become a tombstone: a part written here since the row's last stamps (and
// before the deletion) takes this device's stamp at `at_ms`, so that the tombstone holds what this
// device had when it deleted the record and an older edit from elsewhere, which that write
// replaced here, does not bring the record back. Only a record in the trash still shows it.
Result<Unit, StorageError> stamp_what_went(const db::Connection& conn, const Storage& storage, LedgerRow& row,
                                           LedgerTable table, std::string_view local_id, const std::string& device,
                                           std::int64_t at_ms) {
  // For the other tables, and for an image record no longer in the trash, the row keeps the stamps
  // it had.
  if (table != LedgerTable::Image) return Unit{};
  TOVA_TRY(const std::optional<ImageRecordState> trashed, load_trashed_sync_ocr_record(conn, local_id));
  if (!trashed) return Unit{};
  // The content has to be loaded before digesting, or its parts would count as emptied and get a
  // false stamp.
  TOVA_TRY(const ImageRecordState state, load_sync_record_content(conn, storage, *trashed, nullptr));
  stamp_changed_parts(row, image_record_digests(state), device, at_ms);
  return Unit{};
}

}  // namespace

// Reads a record from the store and digests it. None means the loader found no record. The kind is
// written only when a record was found, so the caller's value otherwise stays untouched; a null
// pointer means the caller does not need it.
Result<std::optional<PartDigests>, StorageError> load_record_digests(const db::Connection& conn, const Storage& storage,
                                                                     LedgerTable table, std::string_view local_id,
                                                                     std::optional<SyncRecordKind>* kind) {
  switch (table) {
    case LedgerTable::Image: {
      TOVA_TRY(const std::optional<ImageRecordState> row, load_sync_ocr_record(conn, local_id));
      if (!row) return std::optional<PartDigests>{};
      TOVA_TRY(const ImageRecordState state, load_sync_record_content(conn, storage, *row, nullptr));
      if (kind != nullptr) *kind = SyncRecordKind::Ocr;
      return std::optional<PartDigests>(image_record_digests(state));
    }
    case LedgerTable::Paste: {
      TOVA_TRY(const std::optional<SyncPasteItem> item, load_sync_paste_item(conn, storage, local_id));
      if (!item) return std::optional<PartDigests>{};
      // The paste table holds more than one kind, so the item itself has to tell which one it is.
      if (kind != nullptr) *kind = item->kind;
      return std::optional<PartDigests>(paste_item_digests(*item));
    }
    case LedgerTable::Path: {
      TOVA_TRY(const std::optional<SyncPathReference> reference, load_sync_path_reference(conn, local_id));
      if (!reference) return std::optional<PartDigests>{};
      if (kind != nullptr) *kind = SyncRecordKind::PathFile;
      return std::optional<PartDigests>(path_reference_digests(*reference));
    }
  }
  return std::optional<PartDigests>{};
}

Result<LedgerUpkeep, StorageError> take_ledger_notes(const db::Connection& conn, const Storage& storage,
                                                     std::size_t limit) {
  LedgerUpkeep upkeep;
  TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
  if (!identity || limit == 0) return upkeep;
  // One note more than the limit is read just to learn whether others wait. With a limit of 2000,
  // a result of 2001 sets more, and the last note is dropped from the list but stays in the table
  // for a later call.
  TOVA_TRY(std::vector<LedgerNote> notes, read_notes(conn, limit + 1));
  if (notes.size() > limit) {
    upkeep.more = true;
    notes.resize(limit);
  }
  for (const LedgerNote& note : notes) {
    // Dropped notes count as taken too, so this total can be higher than the number of rows
    // changed.
    ++upkeep.taken;
    TOVA_TRY(std::optional<LedgerRow> row, read_ledger_row_of(conn, note.table, note.local_id));
    std::optional<SyncRecordKind> kind;
    // A record without a row goes on only if it was created here and the identity admits new
    // records. For example, a note for "lan-5" with no row is dropped without loading the record,
    // since the appliers give such records their rows.
    if (!row && (!note.created || !identity->new_records || received_local_id(note.local_id))) {
      TOVA_CHECK(clear_ledger_note(conn, note.table, note.local_id));
      continue;
    }
    TOVA_TRY(const std::optional<PartDigests> digests,
             load_record_digests(conn, storage, note.table, note.local_id, &kind));
    if (!row) {
      // The record was created and removed again before its note was taken. The ledger never held
      // it, so it needs no tombstone.
      if (!digests || !kind) {
        TOVA_CHECK(clear_ledger_note(conn, note.table, note.local_id));
        continue;
      }
      // The new row starts without stamps, under the key this device gives its own records.
      row = LedgerRow{};
      row->wire_key = own_wire_key(identity->peer_id, note.table, note.local_id);
      row->kind = *kind;
      row->local_id = note.local_id;
    }
    if (!digests) {
      // Only a live row becomes a tombstone. A deleted row already is one, and a wanted row must
      // go on asking for its record.
      if (row->state == LedgerState::Live) {
        // This stamps the last edits into the row before the state changes, with the time of the
        // note.
        TOVA_CHECK(stamp_what_went(conn, storage, *row, note.table, note.local_id, identity->device_id, note.at_ms));
        row->state = LedgerState::Deleted;
      }
    } else {
      // The store holds the record, so a row that was deleted or wanted becomes live again.
      row->state = LedgerState::Live;
      if (kind) row->kind = *kind;
      // The time of the write is used, not the time of this pass: an edit noted at 1000 and taken
      // at 5000 is stamped 1000, so a delay here does not make it look newer than it is.
      stamp_changed_parts(*row, *digests, identity->device_id, note.at_ms);
    }
    TOVA_TRY(const bool written, save_ledger_row(conn, *row));
    if (written) ++upkeep.changed;
    // The note goes only after the row was saved, so an error on the way leaves it in place.
    TOVA_CHECK(clear_ledger_note(conn, note.table, note.local_id));
  }
  return upkeep;
}

Result<LedgerRow, StorageError> note_record_state(const db::Connection& conn, std::string_view wire_key,
                                                  SyncRecordKind kind, std::string_view local_id,
                                                  const PartDigests& digests, std::int64_t now_ms) {
  // This form reads the identity on each call; a caller with many records can read it once and use
  // the other form.
  TOVA_TRY(const LedgerIdentity identity, require_identity(conn));
  return note_record_state(conn, identity, wire_key, kind, local_id, digests, now_ms);
}

Result<LedgerRow, StorageError> note_record_state(const db::Connection& conn, const LedgerIdentity& identity,
                                                  std::string_view wire_key, SyncRecordKind kind,
                                                  std::string_view local_id, const PartDigests& digests,
                                                  std::int64_t now_ms) {
  const LedgerTable table = ledger_table_of(kind);
  // The local id is tried first, so a record already in the ledger keeps its wire key even if the
  // caller proposes another. The search by wire key then finds a row whose local id differs, and
  // that row takes over the id given here.
  TOVA_TRY(std::optional<LedgerRow> stored, read_ledger_row_of(conn, table, local_id));
  if (!stored) {
    TOVA_TRY(stored, read_ledger_row(conn, wire_key));
  }
  LedgerRow row;
  if (stored) {
    // A copy is changed so that the stored row can be handed to save_ledger_row beside the new
    // one.
    row = *stored;
  } else {
    row.wire_key = std::string(wire_key);
  }
  row.kind = kind;
  row.local_id = std::string(local_id);
  // The caller has digests of a present record, so a deleted or wanted row turns live here.
  row.state = LedgerState::Live;
  TOVA_TRY(const std::optional<std::int64_t> noted, take_note_time(conn, table, local_id));
  // The current time stands in only when no note tells when the edit was made.
  stamp_changed_parts(row, digests, identity.device_id, noted.value_or(now_ms));
  TOVA_TRY(const bool written, save_ledger_row(conn, row, stored ? &*stored : nullptr));
  (void)written;
  return row;
}

Result<Unit, StorageError> note_record_gone(const db::Connection& conn, const Storage& storage, LedgerTable table,
                                            std::string_view local_id) {
  TOVA_TRY(std::optional<LedgerRow> row, read_ledger_row_of(conn, table, local_id));
  // The note is taken before the row is checked, so it also goes when there is no live row to
  // update.
  TOVA_TRY(const std::optional<std::int64_t> noted, take_note_time(conn, table, local_id));
  if (!row || row->state != LedgerState::Live) return Unit{};
  // Without a note no unstamped write is known, so the row's stamps already describe what went.
  // With one, its time is given to the parts that moved.
  if (noted) {
    TOVA_TRY(const LedgerIdentity identity, require_identity(conn));
    TOVA_CHECK(stamp_what_went(conn, storage, *row, table, local_id, identity.device_id, *noted));
  }
  row->state = LedgerState::Deleted;
  TOVA_TRY(const bool written, save_ledger_row(conn, *row));
  (void)written;
  return Unit{};
}

// Stamps a record's pending edits while the store can still read it, so it has to run before the
// removal; afterwards there would be nothing to digest. The row stays live, and making it a
// tombstone is left to note_record_gone or take_ledger_notes.
Result<Unit, StorageError> stamp_record_before_removal(const db::Connection& conn, const Storage& storage,
                                                       RecordKind kind, std::string_view local_id) {
  const LedgerTable table = ledger_table_of(kind);
  TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
  if (!identity) return Unit{};
  TOVA_TRY(std::optional<LedgerRow> row, read_ledger_row_of(conn, table, local_id));
  if (!row || row->state != LedgerState::Live) return Unit{};
  TOVA_TRY(const std::optional<PartDigests> digests, load_record_digests(conn, storage, table, local_id));
  // The record is read before its note is taken, so when nothing can be read the note stays for a
  // later pass.
  if (!digests) return Unit{};
  TOVA_TRY(const std::optional<std::int64_t> noted, take_note_time(conn, table, local_id));
  // No waiting note means no write since the last stamps, so the row needs no update.
  if (!noted) return Unit{};
  stamp_changed_parts(*row, *digests, identity->device_id, *noted);
  TOVA_TRY(const bool written, save_ledger_row(conn, *row));
  (void)written;
  return Unit{};
}

// Finds the local id behind a wire key, first through the ledger row and then through the form
// this device gives its own keys. None means that neither applies.
Result<std::optional<std::string>, StorageError> ledger_local_id(const db::Connection& conn, std::string_view wire_key,
                                                                 SyncRecordKind kind) {
  TOVA_TRY(const bool exists, sync_ledger_exists(conn));
  if (!exists) return std::optional<std::string>{};
  TOVA_TRY(const std::optional<LedgerRow> row, read_ledger_row(conn, wire_key));
  // A row of another table does not count, because its local id would point into the wrong store
  // table.
  if (row && ledger_table_of(row->kind) == ledger_table_of(kind)) return std::optional<std::string>(row->local_id);
  TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
  if (!identity) return std::optional<std::string>{};
  const std::string prefix = own_wire_key(identity->peer_id, ledger_table_of(kind), "");
  // For peer "p1" and a path kind, "p1:path-7" gives "7". The key must be longer than the prefix,
  // so a bare "p1:path-" gives none. The id is only cut from the key and not looked up, so the
  // record may not exist.
  if (wire_key.size() > prefix.size() && wire_key.starts_with(prefix))
    return std::optional<std::string>(std::string(wire_key.substr(prefix.size())));
  return std::optional<std::string>{};
}

}  // namespace tova::lan_sync
