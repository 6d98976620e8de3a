// Unpinning history records together with the retention run it may trigger, the undo receipt it
// leaves on the writer connection, and the undo that replays that receipt while nothing it
// guards has changed.
//
// Receipts live in the TEMP table history_unpin_undo of the writer connection: they never outlive
// the process, expire 300,000 ms after they were stored and only the 100 newest are kept. Every
// function taking a connection runs inside the caller's write transaction on the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/tags_pins/pin_update.h"
#include "records/tags_pins/pins.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova {

// How long a receipt stays usable, and how many of the newest are kept.
inline constexpr std::int64_t kUnpinUndoLifetimeMs = 300'000;
inline constexpr std::int64_t kUnpinUndoReceiptsKept = 100;

// A record's record_activity row.
struct RecordActivity {
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> restored_at_ms;
  std::int64_t restore_order = 0;
};
// The row of (kind, record id), none without one.
Result<std::optional<RecordActivity>, StorageError> read_record_activity(const db::Connection& conn,
                                                                         std::string_view kind,
                                                                         std::string_view record_id);

// One AI field head of a record: written as the pair [field key, token].
struct UnpinFieldHead {
  std::string field_key;
  std::string token;
  bool operator==(const UnpinFieldHead&) const = default;
};
const json::Record<UnpinFieldHead>& describe(json::Tag<UnpinFieldHead>);

// The activity a guard compares: written as the pair [restored_at_ms or null, restore_order].
struct UnpinActivity {
  std::optional<std::int64_t> restored_at_ms;
  std::int64_t restore_order = 0;
  bool operator==(const UnpinActivity&) const = default;
};
const json::Record<UnpinActivity>& describe(json::Tag<UnpinActivity>);

// The state of one record right after an unpin. JSON keys in this order: "id", "heads",
// "group_head", "content_group_revision", "activity"; absent values are written as null.
struct UnpinGuard {
  std::string id;
  std::vector<UnpinFieldHead> heads;  // by field key
  std::optional<std::string> group_head;
  std::optional<std::string> content_group_revision;
  std::optional<UnpinActivity> activity;
  bool operator==(const UnpinGuard&) const = default;
};
const json::Record<UnpinGuard>& describe(json::Tag<UnpinGuard>);

// What an undo needs to replay one unpin. JSON keys in this order: "kind", "previous_pins",
// "restored_ids", "archived_ids", "guards".
struct UnpinReceipt {
  std::string kind;                       // the request's kind text
  std::vector<RecordPin> previous_pins;   // the history pins before the unpin, top first
  std::vector<std::string> restored_ids;  // the ids the unpin removed, in request order
  std::vector<std::string> archived_ids;  // the ids of the kind the retention run archived
  std::vector<UnpinGuard> guards;         // one per distinct id of the two lists
  bool operator==(const UnpinReceipt&) const = default;
};
const json::Record<UnpinReceipt>& describe(json::Tag<UnpinReceipt>);

// The receipt as its compact JSON text.
std::string serialize_unpin_receipt(const UnpinReceipt& receipt);

// Creates the receipt table when missing, then drops the receipts stored more than 300,000 ms ago.
Result<Unit, StorageError> ensure_unpin_undo_table(const db::Connection& conn);
// 32 lower-case hex digits of 16 random bytes.
Result<std::string, StorageError> new_unpin_undo_token(const db::Connection& conn);

// The record's guard against its history pins. A record that is gone (or a soft-deleted image)
// fails with invalid data "置顶记录已变化，无法撤销".
Result<UnpinGuard, StorageError> capture_guard(const db::Connection& conn, std::string_view kind,
                                               std::string_view record_id);
// The guards of `ids`, in their order; the first failure ends the capture.
Result<std::vector<UnpinGuard>, StorageError> collect_unpin_guards(const db::Connection& conn, std::string_view kind,
                                                                   const std::vector<std::string>& ids);

// Whether at least one of the records of `record_table` (a pin table's record table) named by `ids`
// is not archived.
Result<bool, StorageError> any_record_active(const db::Connection& conn, std::string_view record_table,
                                             const std::vector<std::string>& ids);

// The answer of an unpin. JSON keys in this order: "pins", "previousPins", "recordIds" (as in a
// PinChange), "undoToken" (null without a receipt), "archivedCount".
struct HistoryUnpinResult {
  PinChange change;
  std::optional<std::string> undo_token;
  std::uint64_t archived_count = 0;
};
const json::Record<HistoryUnpinResult>& describe(json::Tag<HistoryUnpinResult>);

// Unpins the pinned ones of `record_ids` from the kind's history pins, runs the retention rules of
// that kind alone (unless every unpinned record is archived already) and stores a receipt, all in
// one write transaction under the calling thread's AI write context. With `group_id` the ids must
// be that group's members in member order. The caller holds the storage read guard and has read
// `settings`.
Result<HistoryUnpinResult, StorageError> unpin_history_records(Storage& storage, const RetentionSettings& settings,
                                                               std::string_view kind,
                                                               const std::vector<std::string>& record_ids,
                                                               const std::optional<std::string>& group_id);

// Replays the receipt of `token` in one write transaction: every guard is checked before anything
// is written, the unpinned records go back next to their old neighbours, the kind's history pins
// are renumbered densely, the archived records come back with their activity as it was, and the
// receipt is consumed. A failure changes nothing, the receipt included.
Result<Unit, StorageError> undo_history_unpin_tx(Storage& storage, std::string_view token);

}  // namespace tova
