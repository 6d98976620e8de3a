// Applying the organisation a peer sent with a record change (group, tags, note, pins) to one
// local record, and the small writers every received-record applier shares: the LAN flags, the
// placement of a transferred record into its group, and the upkeep of the remembered base state.
// Everything runs inside the caller's write transaction and on its connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/data/receive/outcome.h"
#include "lan_sync/local/record_organization.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
struct RetentionSettings;
}

namespace tova::lan_sync {

struct SyncChange;
struct SyncOrganization;
class ReceivedMerge;

// A group holds at most this many records; a received group is refused for a record when this
// many other records of its table already carry the group's id.
inline constexpr std::int64_t kMaxReceivedGroupMembers = 1000;

// The kind's word inside transferred group ids ("Ocr", "Paste", "PathRef").
std::string_view transferred_group_kind_label(RecordKind kind);

// "lan-auto-group-" and the hex SHA-256 of "<kind name>:<wire key>": the local group of a
// received group key the session has no mapping for, the same for the same key every time.
std::string lan_auto_group_id(RecordKind kind, std::string_view group_key);

// "lan-group-" and the hex SHA-256 of "<key up to its first colon>:<id>:<source id>:<kind
// label>": the local group of a device-transferred group.
std::string lan_transfer_group_id(std::string_view change_key, std::string_view group_id, std::string_view source_id,
                                  RecordKind kind);

// Applies the received organisation to the record: with an active ledger merge each part (note,
// group, tags, pins) that the merge takes; otherwise each part (each pin flag) only when either
// state is missing or the local value still equals the base. Gives whether the record's
// organisation now differs from `local` (always true without a local state); false at once
// without an organisation. Errors leave what was written to the caller's rollback.
Result<bool, StorageError> apply_received_organization(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const std::optional<SyncOrganization>& organization,
                                                       const std::optional<RecordOrganizationPart>& local,
                                                       const std::optional<RecordOrganizationPart>& base,
                                                       ReceivedMerge* merge = nullptr);

// Sets `lanSyncClipboardCollected` when `collected` is true and the record is not marked yet;
// nothing otherwise.
Result<Unit, StorageError> mark_lan_clipboard_collected(const db::Connection& conn, RecordKind kind,
                                                        std::string_view record_id, bool collected);

// Places a record this apply has just created into the group the change's top-level `group`
// names (a device transfer); nothing when the change has none. A change that is no creation or
// whose key is no transfer key is "SYNC_INVALID_DATA"; a group that disagrees with the records
// already in it, a taken position, or a record that already has a group is
// "SYNC_TRANSFER_CHANGED" (both invalid data).
Result<Unit, StorageError> apply_received_transfer_group(const db::Connection& conn, const SyncChange& change,
                                                         RecordKind kind, std::string_view record_id);

// Makes the record's tag set exactly `tag_ids` while the private-tag guard is set, so adding or
// removing the private tag does not rewrite the record's privacy state; the guard's previous
// value is restored afterwards.
Result<Unit, StorageError> replace_record_tags_guarded(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const std::vector<std::string>& tag_ids);

// The state about to be remembered after an apply, so that a local change not sent yet still shows
// at the next exchange: with both a local and a base state, every part that differed between them
// (group, tag names, note, each pin flag) is put back to its base value, unless an active ledger
// merge took the received value over it. With either missing nothing changes.
void retain_locally_changed_organization(RecordOrganizationPart& stored,
                                         const std::optional<RecordOrganizationPart>& local,
                                         const std::optional<RecordOrganizationPart>& base,
                                         const ReceivedMerge* merge = nullptr);

// The retention policy for the pass after a received change: every count limit switched off but
// that of the kind the change created (none for an update); age limits stay.
RetentionSettings retention_after_received_change(const RetentionSettings& settings,
                                                  std::optional<RecordKind> created_kind);

// What an applier writes last for a record it created: `lanTransferReceived` (with
// `lanSyncReceived`) for a device transfer, else `lanSyncReceived`; then the placement into the
// change's transferred group.
Result<Unit, StorageError> mark_received_creation(const db::Connection& conn, const SyncChange& change, RecordKind kind,
                                                  std::string_view record_id, bool transfer);

// The retention pass after a change that created (`outcome.created`) or changed a record of
// `kind`, its result added to the outcome.
Result<ApplyOutcome, StorageError> outcome_after_retention(const db::Connection& conn,
                                                           const RetentionSettings& retention, RecordKind kind,
                                                           ApplyOutcome outcome);

}  // namespace tova::lan_sync
