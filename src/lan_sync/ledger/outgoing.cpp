/*
 * Passes the images, pastes and paths of a collection, in that order, through one shared helper,
 * with a single clock reading for the whole run. The helper hands a record without a state to
 * note_record_gone and one with a state to note_record_state, then copies the key and stamps of
 * the resulting row onto the record's change. The store's remaining notes are taken last, because
 * the records stamped before have by then used up their own notes and no longer count against the
 * limit.
 */
#include "lan_sync/ledger/outgoing.h"

#include "core/clock.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/ledger/carried.h"
#include "lan_sync/ledger/upkeep.h"

namespace tova::lan_sync {

namespace {

// The digests of a collected record's state, by the kind of its table.
PartDigests collected_digests(LedgerTable table, const std::shared_ptr<const void>& state) {
  // The state pointer carries no type, so the table alone selects the cast and must match what the
  // collection stored there.
  switch (table) {
    case LedgerTable::Paste:
      return paste_item_digests(*std::static_pointer_cast<const SyncPasteItem>(state));
    case LedgerTable::Path:
      return path_reference_digests(*std::static_pointer_cast<const SyncPathReference>(state));
    case LedgerTable::Image:
      break;
  }
  return image_record_digests(*std::static_pointer_cast<const ImageRecordState>(state));
}

SyncRecordKind collected_kind(LedgerTable table, const CollectedRecord& record) {
  // A record can be collected without a change and still needs a kind for its row. The paste kind
  // then comes from the state, which must not be null here; stamp_record checks that first.
  if (record.change) return record.change->record_kind;
  switch (table) {
    case LedgerTable::Paste:
      return std::static_pointer_cast<const SyncPasteItem>(record.state)->kind;
    case LedgerTable::Path:
      return SyncRecordKind::PathFile;
    case LedgerTable::Image:
      break;
  }
  return SyncRecordKind::Ocr;
}

Result<Unit, StorageError> stamp_record(const db::Connection& conn, const Storage& storage,
                                        const LedgerIdentity& identity, LedgerTable table, CollectedRecord& record,
                                        std::int64_t now_ms) {
  // Transfers are one-time sends, not synced records.
  if (record.change_key.find(":transfer-") != std::string::npos) return Unit{};
  if (!record.state) return note_record_gone(conn, storage, table, record.map_key);
  // An image record's state carries its content only when it was sent or compared in full.
  if (table == LedgerTable::Image && !std::static_pointer_cast<const ImageRecordState>(record.state)->content)
    return Unit{};
  // The change key is only a proposal: a row already held for this local id keeps its own key,
  // which the returned row then shows.
  TOVA_TRY(const LedgerRow row, note_record_state(conn, identity, record.change_key, collected_kind(table, record),
                                                  record.map_key, collected_digests(table, record.state), now_ms));
  if (record.change) {
    // The ledger's key is the record's one name on the wire, whatever this session would call it.
    if (row.wire_key != record.change_key) {
      // The key is held in three places, which must stay equal. With a row under "a:7" and a
      // session key "b:7", all three become "a:7".
      record.change_key = row.wire_key;
      record.map_value = row.wire_key;
      record.change->key = row.wire_key;
    }
    stamp_change(*record.change, row);
  }
  return Unit{};
}

}  // namespace

Result<Unit, StorageError> stamp_outgoing_collection(const db::Connection& conn, const Storage& storage,
                                                     OutgoingCollection& collection) {
  TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
  if (!identity) return Unit{};
  // This time is used only for records with no waiting note; a note brings the time of its own
  // write.
  const std::int64_t now = clock().now_ms();
  for (CollectedRecord& record : collection.images)
    TOVA_CHECK(stamp_record(conn, storage, *identity, LedgerTable::Image, record, now));
  for (CollectedRecord& record : collection.pastes)
    TOVA_CHECK(stamp_record(conn, storage, *identity, LedgerTable::Paste, record, now));
  for (CollectedPathRecord& path : collection.paths)
    TOVA_CHECK(stamp_record(conn, storage, *identity, LedgerTable::Path, path.record, now));
  TOVA_TRY(const LedgerUpkeep upkeep, take_ledger_notes(conn, storage, kLedgerNotesPerCollection));
  (void)upkeep;
  return Unit{};
}

}  // namespace tova::lan_sync
