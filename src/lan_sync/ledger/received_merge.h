// The ledger's part in applying one received change: before the change touches the record, the
// record's own edits are stamped (so a value edited here and not sent yet is never taken for an
// old one); each carried part is then taken or kept by the one rule of merge.h; afterwards the row
// takes the stamps of what was taken and the digests of what is stored. A record deleted here
// comes back only with a change it had not seen; a change about a record this device lacks
// leaves the key wanted, so that the next reconciliation asks for the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/ledger/carried.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/parts.h"
#include "lan_sync/model/change.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

class ReceivedMerge {
 public:
  // What the change is to the record.
  enum class Outcome : std::uint8_t {
    Apply,    // merge it part by part (the record may be new here)
    Skip,     // nothing of it applies (deleted here, or about a record not here yet)
  };

  // An inactive merge: the store keeps no ledger, or the change carries no stamps (a device
  // transfer, live text); the appliers decide as before.
  ReceivedMerge() = default;

  // Reads the record's row (the local record's own edits stamped when `local` is given: its
  // digests now) and decides what the change is to it.
  static Result<ReceivedMerge, StorageError> begin(const db::Connection& conn, const Storage& storage,
                                                   const SyncChange& change,
                                                   std::string_view local_id, const std::optional<PartDigests>& local,
                                                   std::int64_t now_ms);

  bool active() const { return active_; }
  Outcome outcome() const { return outcome_; }
  // The ledger knows the record (its row is live): a change may apply to it without a base.
  bool known() const { return row_ && row_->state == LedgerState::Live; }
  // Whether the received part replaces the local one; noted for the row when it does.
  bool take(SyncPart part);
  // The ledger holds the record as deleted here.
  bool deleted_here() const { return row_ && row_->state == LedgerState::Deleted; }
  // The row of a record deleted here takes `versions` as its version set, and is saved.
  Result<Unit, StorageError> note_deleted_versions(const db::Connection& conn, std::string versions);
  // Whether take() took the part.
  bool took(SyncPart part) const;
  // Whether the change carries the part and the local one stays (the sender lacks the winner).
  bool kept(SyncPart part) const;
  // Any carried part was kept: a value here beats the sender's.
  bool kept_any() const;

  // After the apply (inside the same transaction): the row takes the stamps of the parts taken and
  // the digests now stored (none: the record is not here), and is saved; the record's note goes.
  Result<Unit, StorageError> finish(const db::Connection& conn, const SyncChange& change, std::string_view local_id,
                                    const std::optional<PartDigests>& stored);

 private:
  bool active_ = false;
  Outcome outcome_ = Outcome::Apply;
  std::optional<LedgerRow> row_;
  CarriedParts carried_{};
  SyncStamps received_;
  std::array<std::optional<std::string>, kSyncPartCount> received_digests_{};
  std::string device_;   // this device, for a value that moved here without being taken
  std::int64_t now_ms_ = 0;
  SyncStamps taken_;
  std::array<bool, kSyncPartCount> took_{};
  std::array<bool, kSyncPartCount> kept_{};
};

}  // namespace tova::lan_sync
