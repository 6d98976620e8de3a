/*
 * Loads the record of one live ledger row, digests that loaded state and builds a change from it
 * with no previous snapshot, so the builders treat it as a first send. The same digests go to
 * note_record_state, and the row that comes back, not the one passed in, stamps the change before
 * it is split. A row that is not live or a record no longer found ends in an empty list, not an
 * error.
 */
#include "lan_sync/ledger/whole_records.h"

#include "core/clock.h"
#include "lan_sync/local/builders.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/outgoing_collection.h"
#include "lan_sync/ledger/carried.h"
#include "lan_sync/ledger/parts.h"
#include "lan_sync/ledger/upkeep.h"

namespace tova::lan_sync {

Result<std::vector<SyncChange>, StorageError> build_whole_record(const db::Connection& conn, const Storage& storage,
                                                                 std::string_view source_label, const LedgerRow& row,
                                                                 const SyncScope& scope) {
  std::vector<SyncChange> out;
  if (row.state != LedgerState::Live) return out;
  std::optional<SyncChange> change;
  std::optional<PartDigests> digests;
  switch (ledger_table_of(row.kind)) {
    case LedgerTable::Image: {
      TOVA_TRY(const std::optional<ImageRecordState> record, load_sync_ocr_record(conn, row.local_id));
      // A record without its image file cannot be sent whole, so it yields nothing instead of a
      // partial change.
      if (!record || !record->image_file) return out;
      TOVA_TRY(const ImageRecordState state, load_sync_record_content(conn, storage, *record, nullptr));
      digests = image_record_digests(state);
      TOVA_TRY(change, build_record_sync_change(conn, source_label, storage, row.wire_key, state, nullptr, scope));
      break;
    }
    case LedgerTable::Paste: {
      TOVA_TRY(const std::optional<SyncPasteItem> item, load_sync_paste_item(conn, storage, row.local_id));
      if (!item) return out;
      digests = paste_item_digests(*item);
      TOVA_TRY(change, build_paste_sync_change(conn, source_label, storage, row.wire_key, *item, nullptr, scope));
      break;
    }
    case LedgerTable::Path:
      return out;
  }
  // Past this point digests is set, since the case that leaves it empty has returned. Leaving here
  // also spares the ledger row a write when nothing is sent.
  if (!change) return out;
  // An edit made here since the ledger last noted the record gets its stamp first: the values sent
  // are the store's, and each must travel with its own stamp, never with the one of the value
  // it replaced.
  TOVA_TRY(const LedgerRow noted, note_record_state(conn, row.wire_key, row.kind, row.local_id, *digests,
                                                    clock().now_ms()));
  stamp_change(*change, noted);
  split_first_image_change(out, std::move(*change), scope.selection);
  return out;
}

}  // namespace tova::lan_sync
