// The ledger of synced records: one row per record this device syncs with its group (under the
// record's wire key), with the stamp and digest of each part and this store's sequence number of
// the row's last change. It lives in the store, beside the records, so that what this device
// made, changed or deleted while no session ran, or before a restart, is still known at the next
// session: two devices learn what the other lacks by comparing rows changed since they last
// agreed (hub/reconcile_round.h). Triggers note every write of a record, its notes, tags, pins and
// annotation in `lan_sync_dirty`, whoever writes, and the ledger's upkeep (upkeep.h) turns those
// notes into stamps. The tables and triggers are made when a store first takes part in LAN sync.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/ledger/parts.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/ledger.h"
#include "lan_sync/model/stamps.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::lan_sync {

inline constexpr std::string_view kLedgerTable = "lan_sync_ledger";
inline constexpr std::string_view kLedgerDirtyTable = "lan_sync_dirty";
inline constexpr std::string_view kLedgerStateTable = "lan_sync_state";
inline constexpr std::string_view kLedgerMarksTable = "lan_sync_marks";

// The record table a kind lives in: paste texts and paste images share one.
enum class LedgerTable : std::uint8_t { Image = 0, Paste = 1, Path = 2 };
LedgerTable ledger_table_of(SyncRecordKind kind);
LedgerTable ledger_table_of(RecordKind kind);

enum class LedgerState : std::uint8_t {
  Live = 0,     // the record is here
  Deleted = 1,  // deleted here; it stays deleted until a change this device had not seen arrives
  Wanted = 2,   // known to exist elsewhere, not here yet: the next reconciliation asks for it
};

// A part still at its default value carries the unstamped stamp (time 0, no device): every device
// reads it the same without anyone having set it.
inline bool is_unstamped(const PartStamp& stamp) { return stamp.device.empty(); }

struct LedgerPart {
  PartStamp stamp;
  std::string digest;  // of the value this device holds (parts.h)
  bool operator==(const LedgerPart&) const = default;
};

struct LedgerRow {
  std::string wire_key;
  SyncRecordKind kind = SyncRecordKind::Ocr;
  std::string local_id;
  std::int64_t seq = 0;  // this store's sequence number of the row's last change; 0 before it is saved
  LedgerState state = LedgerState::Live;
  std::array<std::optional<LedgerPart>, kSyncPartCount> parts;
  std::string versions;  // the digest of an image record's version set
  bool collected = false;  // taken from the clipboard by collection (sending rules may leave it out)
  std::optional<LedgerPart>& operator[](SyncPart part) { return parts[static_cast<std::size_t>(part)]; }
  const std::optional<LedgerPart>& operator[](SyncPart part) const { return parts[static_cast<std::size_t>(part)]; }
  SyncStamps stamps() const;
  bool operator==(const LedgerRow&) const = default;
};

// What two devices compare of a row: 16 lower-case hex digits over its stamps and version set.
// Equal versions mean the same record state; the state of the row itself does not count.
std::string ledger_row_version(const LedgerRow& row);

// --- Pure steps on a row ----------------------------------------------------------------------

// Every part whose digest differs from the row's takes a stamp of `device` at `at_ms`, raised to
// one above the part's earlier stamp so that an edit always comes after what this device had; a
// part the row lacks is unstamped while it holds its default value, stamped otherwise. Then the
// row holds `digests`. Whether a stamp was given.
bool stamp_changed_parts(LedgerRow& row, const PartDigests& digests, const std::string& device, std::int64_t at_ms);

// After a received change was applied: every part in `taken` takes that stamp, then the row holds
// `digests` (what is stored now). A part whose value moved without being taken (a record restored
// from the trash in other values than the ledger noted, a pin that went with a favourite) changed
// here, and gets this device's stamp as stamp_changed_parts gives it; one the row lacks (a new
// record's part the change did not carry) is unstamped.
void take_received_parts(LedgerRow& row, const SyncStamps& taken, const PartDigests& digests,
                         const std::string& device, std::int64_t at_ms);

// --- The store --------------------------------------------------------------------------------

// Makes the ledger's tables and triggers when they are missing (inside the caller's
// transaction); a store that has them is left as it is.
Result<Unit, StorageError> ensure_sync_ledger(const db::Connection& conn);
// Whether the store has a ledger.
Result<bool, StorageError> sync_ledger_exists(const db::Connection& conn);

// This device as the ledger names it: its device id (the stamps' device) and its peer id in its
// group (the prefix of the wire keys of the records it makes). `new_records`: whether records made
// here join the ledger by themselves (off while no group is remembered, or under a rule that
// sends only marked records).
struct LedgerIdentity {
  std::string device_id;
  std::string peer_id;
  bool new_records = true;
  bool operator==(const LedgerIdentity&) const = default;
};
Result<Unit, StorageError> set_ledger_identity(const db::Connection& conn, const LedgerIdentity& identity);
Result<std::optional<LedgerIdentity>, StorageError> read_ledger_identity(const db::Connection& conn);

// A random id made with the ledger: another id means another ledger (a store made anew), whose
// sequence numbers mean nothing to what was agreed with the old one.
Result<std::string, StorageError> ledger_epoch(const db::Connection& conn);
// The sequence number of the row changed last (0 for an empty ledger).
Result<std::int64_t, StorageError> ledger_sequence(const db::Connection& conn);

Result<std::optional<LedgerRow>, StorageError> read_ledger_row(const db::Connection& conn, std::string_view wire_key);
Result<std::optional<LedgerRow>, StorageError> read_ledger_row_of(const db::Connection& conn, LedgerTable table,
                                                                  std::string_view local_id);
// Writes the row under the next sequence number when it differs from what is stored (or is new);
// whether it was written.
Result<bool, StorageError> save_ledger_row(const db::Connection& conn, LedgerRow& row);
// The same when the caller read what is stored under the row's key (`stored`, null: nothing).
Result<bool, StorageError> save_ledger_row(const db::Connection& conn, LedgerRow& row, const LedgerRow* stored);

// Rows changed after `after_seq`, oldest first, at most `limit`.
Result<std::vector<LedgerRow>, StorageError> ledger_rows_after(const db::Connection& conn, std::int64_t after_seq,
                                                               std::size_t limit);
// Rows waiting for a record from elsewhere, at most `limit`.
Result<std::vector<LedgerRow>, StorageError> wanted_ledger_rows(const db::Connection& conn, std::size_t limit);
// Whether any row waits for a record from elsewhere (false without a ledger).
Result<bool, StorageError> ledger_waits_for_records(const db::Connection& conn);

// The noted writes: drops the note of one record (its row is up to date).
Result<Unit, StorageError> clear_ledger_note(const db::Connection& conn, LedgerTable table, std::string_view local_id);

// What this device agreed with another device's ledger (named by that ledger's epoch, so a store
// made anew starts over): `received` is the other's sequence number up to which every row it
// listed was compared and taken here; `confirmed` is this device's sequence number up to which
// the other held every row this device offered. `device_id` names the other device.
struct LedgerMark {
  std::string epoch;
  std::string device_id;
  std::int64_t received = 0;
  std::int64_t confirmed = 0;
  bool operator==(const LedgerMark&) const = default;
};
// The mark of the ledger `epoch`; a fresh one (both 0) when none is kept.
Result<LedgerMark, StorageError> read_ledger_mark(const db::Connection& conn, std::string_view epoch);
// Every mark kept, the most recently saved first, at most `limit`.
Result<std::vector<LedgerMark>, StorageError> list_ledger_marks(const db::Connection& conn, std::size_t limit);
Result<Unit, StorageError> save_ledger_mark(const db::Connection& conn, const LedgerMark& mark);

// Records the host listed as deleted that this device holds in another version and asked for when
// no member of the room could send a copy: kept in the store, so that every later round, in this
// room or the next, asks for them again until a copy has come, however the rooms change meanwhile.
// Each is kept with the kind and the version the host listed; at most kMaxKeptWants, the oldest
// giving way.
inline constexpr std::size_t kMaxKeptWants = 500;
// The kept wants, oldest first, at most `limit` (each `deleted`, as the host listed it).
Result<std::vector<LedgerEntry>, StorageError> read_kept_wants(const db::Connection& conn, std::size_t limit);
Result<Unit, StorageError> keep_want(const db::Connection& conn, const LedgerEntry& want);
Result<Unit, StorageError> drop_kept_want(const db::Connection& conn, std::string_view wire_key);

}  // namespace tova::lan_sync
