// Keeping the ledger up to date with the store: the writes the triggers noted become stamps of
// this device (or tombstones), the records made here join the ledger under this device's wire
// keys, and a record about to be sent or about to take a received change is brought up to date
// first, so that an edit made here is never mistaken for an old value. Everything runs inside
// the caller's write transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/ledger/parts.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

// What one pass over the notes did.
struct LedgerUpkeep {
  std::size_t taken = 0;    // notes taken
  std::size_t changed = 0;  // rows written
  bool more = false;        // notes are left for the next pass
};

// Takes at most `limit` noted writes, oldest first. A record in the ledger gets this device's
// stamps for what changed (at the time its write was noted) or becomes a tombstone when it is
// gone; a record made here that is not in it joins it under "<peer id>:<local id>" when the
// identity takes new records (records received from other devices have rows of their own). A store
// without a ledger or an identity has nothing to take.
Result<LedgerUpkeep, StorageError> take_ledger_notes(const db::Connection& conn, const Storage& storage,
                                                     std::size_t limit);

// The row of one record whose state the caller holds now (`digests`), with every part that moved
// since the row's last stamp stamped for this device: at the time of the record's noted write
// when one waits (which it takes), else at `now_ms`. Made when the ledger has no row for the key
// (or the record). Saved; a store without a ledger identity gives "SYNC_STORAGE_UNAVAILABLE".
Result<LedgerRow, StorageError> note_record_state(const db::Connection& conn, std::string_view wire_key,
                                                  SyncRecordKind kind, std::string_view local_id,
                                                  const PartDigests& digests, std::int64_t now_ms);
// The same for a caller that read this device's identity already (a collection of many records).
Result<LedgerRow, StorageError> note_record_state(const db::Connection& conn, const LedgerIdentity& identity,
                                                  std::string_view wire_key, SyncRecordKind kind,
                                                  std::string_view local_id, const PartDigests& digests,
                                                  std::int64_t now_ms);

// A record this device deleted (or that left through retention): its row becomes a tombstone
// that keeps its stamps, and those of what was written here before the deletion that no pass had
// taken yet (as far as the trash still shows it). Nothing for a record the ledger does not hold.
Result<Unit, StorageError> note_record_gone(const db::Connection& conn, const Storage& storage, LedgerTable table,
                                            std::string_view local_id);

// A record about to be removed for good (the store's removal step): the writes of it that no
// pass has taken yet get this device's stamps now, at the time they were noted, while the record
// still stands, so that the tombstone its removal leaves holds what this device had. Nothing for a
// store without a ledger identity or a record the ledger does not hold live.
Result<Unit, StorageError> stamp_record_before_removal(const db::Connection& conn, const Storage& storage,
                                                       RecordKind kind, std::string_view local_id);

// The local record a received key stands for: the ledger's, else this device's own record when
// the key names its peer id, else none (the caller derives a new id from the key).
Result<std::optional<std::string>, StorageError> ledger_local_id(const db::Connection& conn, std::string_view wire_key,
                                                                 SyncRecordKind kind);

// The record's digests as the store holds it now (none when it is gone or deleted).
Result<std::optional<PartDigests>, StorageError> load_record_digests(const db::Connection& conn, const Storage& storage,
                                                                     LedgerTable table, std::string_view local_id,
                                                                     std::optional<SyncRecordKind>* kind = nullptr);

}  // namespace tova::lan_sync
