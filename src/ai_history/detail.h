// The operation detail: one operation with its changes, labels, privacy concealment, undo state
// and counts, read on the caller's connection inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}
namespace tova::db {
class Connection;
}

namespace tova::ai_history {

inline constexpr std::uint64_t kDetailTextBudget = 4194304;       // the detail command
inline constexpr std::uint64_t kSmallTextBudget = 1000;           // at or below: the short change limit
inline constexpr std::size_t kDetailChangeLimit = 10000;
inline constexpr std::size_t kShortDetailChangeLimit = 100;
inline constexpr std::uint64_t kDetailOutputBudget = 16777216;    // bytes of compact JSON
inline constexpr std::string_view kPrivateRecordLabel = "Private record";
inline constexpr std::string_view kTruncationMarker = "\u2026";

// The change limit a text budget selects.
std::size_t detail_change_limit(std::uint64_t text_budget);

// The detail object, keys in the detail's order; invalid data "AI_HISTORY_NOT_FOUND" when no
// operation has the id. `reveal_private` shows private records in full (callers pass it only for
// the main window).
Result<json::Value, StorageError> load_ai_operation_detail(const db::Connection& conn, std::string_view operation_id,
                                                           bool reveal_private, std::uint64_t text_budget);

// get_ai_operation_detail's body, the storage read lock already held: one read transaction.
Result<json::Value, StorageError> read_ai_operation_detail(Storage& storage, std::string_view operation_id,
                                                           bool reveal_private);

// Changes of the operation still pending.
Result<std::int64_t, StorageError> count_pending_operation_changes(const db::Connection& conn,
                                                                   std::string_view operation_id);
// Changes of the operation still undoable (retained, pending or confirmed); the detail reports 0
// for a running operation without asking.
Result<std::int64_t, StorageError> count_undoable_operation_changes(const db::Connection& conn,
                                                                    std::string_view operation_id);

// The label of a change whose stored record label is empty: for a record an AI change created
// (and whose text nobody's AI change touched), the record's name and the rest of the label;
// otherwise the label unchanged and no remainder. Unparsable creation JSON is a JSON error.
struct SplitRecordLabel {
  std::string record_label;
  std::optional<std::string> tag_name;
};
Result<SplitRecordLabel, StorageError> split_ai_created_record_label(const db::Connection& conn,
                                                                     std::string_view kind,
                                                                     std::string_view record_id,
                                                                     std::string_view label);

// Cuts every string longer than `max_chars` characters (Unicode scalar values) to its first
// `max_chars` followed by "…"; arrays and objects are walked, keys kept. Second: whether
// anything was cut.
std::pair<json::Value, bool> truncate_json_strings(const json::Value& value, std::uint64_t max_chars);

// Side effect of a record's creation ("creation" bundle) the detail marks: "archive", "privacy"
// or none.
std::optional<std::string_view> automatic_side_effect(std::string_view bundle_id, std::string_view kind,
                                                      std::string_view record_id, std::string_view field,
                                                      std::string_view field_key);

}  // namespace tova::ai_history
