/*
 * Settles, for one received change, whether each part keeps its local value or takes the incoming
 * one, and records the result in the ledger. begin reads the row and fixes the outcome, take is
 * then asked for each part, and finish writes the answers to the row once the record has been
 * stored. The calls need this order and the same change, because the later ones rely on the row,
 * stamps and time that begin kept. An inactive merge refuses every part in take and writes nothing
 * in finish.
 */
#include "lan_sync/ledger/received_merge.h"

#include <utility>

#include "lan_sync/ledger/merge.h"
#include "lan_sync/ledger/upkeep.h"

namespace tova::lan_sync {

namespace {

// Whether the change carries a part that this device had not seen when it deleted the record.
bool carries_unseen_part(const LedgerRow& row, const CarriedParts& carried, const SyncStamps& received) {
  // One winning part is enough. A carried part without a received stamp proves nothing about what
  // the sender knew, so it is passed over.
  for (SyncPart part : kSyncParts) {
    if (!carries(carried, part)) continue;
    const auto& stamp = received[part];
    if (!stamp) continue;
    if (merge_part(part, row[part] ? std::optional(row[part]->stamp) : std::nullopt, stamp) == PartMerge::TakeReceived)
      return true;
  }
  return false;
}

}  // namespace

Result<ReceivedMerge, StorageError> ReceivedMerge::begin(const db::Connection& conn, const Storage& storage,
                                                         const SyncChange& change,
                                                         std::string_view local_id,
                                                         const std::optional<PartDigests>& local, std::int64_t now_ms) {
  ReceivedMerge merge;
  if (!change.stamps) return merge;
  TOVA_TRY(const std::optional<LedgerIdentity> identity, read_ledger_identity(conn));
  if (!identity) return merge;
  // Set only after both the stamps and the identity were found; the returns above hand back the
  // inactive default.
  merge.active_ = true;
  merge.device_ = identity->device_id;
  merge.now_ms_ = now_ms;
  merge.carried_ = carried_parts(change);
  merge.received_ = *change.stamps;
  // Only the favourite flag and the note can get a digest here; the slots of the other parts stay
  // empty.
  for (SyncPart part : kSyncParts) merge.received_digests_[static_cast<std::size_t>(part)] = carried_part_digest(change, part);

  if (local) {
    // The returned row is live and holds the digests of the record as it is now, so take compares
    // against the current values, and the outcome stays Apply.
    TOVA_TRY(LedgerRow row, note_record_state(conn, change.key, change.record_kind, local_id, *local, now_ms));
    merge.row_ = std::move(row);
    return merge;
  }
  TOVA_TRY(merge.row_, read_ledger_row(conn, change.key));
  if (merge.row_ && merge.row_->state == LedgerState::Live) {
    // The ledger still holds a record that is not here: its deletion was noted and not taken yet.
    TOVA_CHECK(note_record_gone(conn, storage, ledger_table_of(merge.row_->kind), merge.row_->local_id));
    // note_record_gone changes its own copy of the row, so the row is read again to see the
    // tombstone and any stamps it gained.
    TOVA_TRY(merge.row_, read_ledger_row(conn, change.key));
  }
  if (merge.row_ && merge.row_->state == LedgerState::Deleted) {
    // Deleted here: only a change made without knowing of the deletion brings the record back,
    // and only a whole one can; a partial one leaves it wanted until the whole record comes.
    if (!carries_unseen_part(*merge.row_, merge.carried_, *change.stamps)) {
      merge.outcome_ = Outcome::Skip;
      return merge;
    }
    // A whole record goes on with Apply while its row still says Deleted, so deleted_here stays
    // true until finish makes the row live.
    if (!change.created) {
      merge.row_->state = LedgerState::Wanted;
      TOVA_TRY(const bool written, save_ledger_row(conn, *merge.row_));
      (void)written;
      merge.outcome_ = Outcome::Skip;
    }
    return merge;
  }
  // The row is missing or already wanted at this point. A missing one gets a placeholder without
  // stamps; a wanted one is left as it is.
  if (!change.created) {
    // About a record this device does not hold (it joined later, or missed its creation).
    if (!merge.row_) {
      LedgerRow wanted;
      wanted.wire_key = change.key;
      wanted.kind = change.record_kind;
      wanted.local_id = std::string(local_id);
      wanted.state = LedgerState::Wanted;
      TOVA_TRY(const bool written, save_ledger_row(conn, wanted));
      (void)written;
      merge.row_ = std::move(wanted);
    }
    merge.outcome_ = Outcome::Skip;
  }
  return merge;
}

bool ReceivedMerge::take(SyncPart part) {
  if (!active_ || !carries(carried_, part)) return false;
  // A part never stamped here, or of a record not here, takes what arrives.
  std::optional<PartStamp> local;
  // The stamps of a deleted or wanted row do not defend a part, since there is no local value here
  // to keep.
  if (row_ && row_->state == LedgerState::Live && (*row_)[part] && !is_unstamped((*row_)[part]->stamp))
    local = (*row_)[part]->stamp;
  const std::optional<PartStamp>& received = received_[part];
  const std::optional<std::string> mine = local ? std::optional<std::string>((*row_)[part]->digest) : std::nullopt;
  if (merge_part(part, local, received, mine, received_digests_[static_cast<std::size_t>(part)]) ==
      PartMerge::TakeReceived) {
    // A part taken without a received stamp is marked in took_ only, so finish has no foreign
    // stamp to pass on for it.
    if (received) taken_[part] = received;
    took_[static_cast<std::size_t>(part)] = true;
    return true;
  }
  // Reached only for a part the change carries, so kept never reports a part the sender left out.
  kept_[static_cast<std::size_t>(part)] = true;
  return false;
}

Result<Unit, StorageError> ReceivedMerge::note_deleted_versions(const db::Connection& conn, std::string versions) {
  // deleted_here comes first because it also proves that the row exists. An equal version set
  // saves a write.
  if (!deleted_here() || row_->versions == versions) return Unit{};
  row_->versions = std::move(versions);
  TOVA_TRY(const bool written, save_ledger_row(conn, *row_));
  (void)written;
  return Unit{};
}

bool ReceivedMerge::took(SyncPart part) const { return took_[static_cast<std::size_t>(part)]; }

bool ReceivedMerge::kept(SyncPart part) const { return kept_[static_cast<std::size_t>(part)]; }

bool ReceivedMerge::kept_any() const {
  for (bool kept : kept_)
    if (kept) return true;
  return false;
}

Result<Unit, StorageError> ReceivedMerge::finish(const db::Connection& conn, const SyncChange& change,
                                                 std::string_view local_id, const std::optional<PartDigests>& stored) {
  if (!active_) return Unit{};
  const LedgerTable table = ledger_table_of(change.record_kind);
  // With nothing stored the row is left alone, but the note still goes, or take_ledger_notes would
  // later handle it as a local write.
  if (!stored) {
    TOVA_CHECK(clear_ledger_note(conn, table, local_id));
    return Unit{};
  }
  // The work is done on a copy, so row_ changes only after the save succeeded. An existing row
  // keeps its wire key; only a new one takes the key of the change.
  LedgerRow row = row_ ? *row_ : LedgerRow{};
  if (!row_) row.wire_key = change.key;
  row.kind = change.record_kind;
  row.local_id = std::string(local_id);
  // This also brings back a deleted or wanted row, now that the record is stored.
  row.state = LedgerState::Live;
  // The digests must describe the record after the apply; older ones would make the applied values
  // look like edits of this device at the next comparison.
  take_received_parts(row, taken_, *stored, device_, now_ms_);
  TOVA_TRY(const bool written, save_ledger_row(conn, row));
  (void)written;
  row_ = std::move(row);
  TOVA_CHECK(clear_ledger_note(conn, table, local_id));
  return Unit{};
}

}  // namespace tova::lan_sync
