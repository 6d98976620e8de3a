// Which pending AI changes a manual edit the window is about to make would run into: the ids the
// user approves and the edit then carries back in its `aiReview`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/history/record_services.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
class StorageState;
}
namespace tova::db {
class Connection;
}

namespace tova::ai_history {

inline constexpr std::size_t kMaxEditTargets = 1000;
inline constexpr std::size_t kMaxEditTargetRecordIds = 2000;  // over all targets
inline constexpr std::size_t kMaxEditConflicts = 20000;

// One element of `targets`. Unknown keys refused; null counts as absent for the three optional
// keys.
struct EditTarget {
  RecordKind kind = RecordKind::Ocr;
  std::vector<std::string> record_ids;
  std::vector<std::string> fields;  // "text", "favorite", "archive", "group", "tags", "record", ...
  std::optional<std::vector<std::string>> tag_ids;  // a tag edit: the tags it changes
  std::optional<bool> favorite;                     // a favourite edit: the state it sets
  std::optional<bool> archive_active;               // an archive edit: true makes records active
};
// {"kind","recordIds","fields","tagIds","favorite","archiveActive"}.
const json::Record<EditTarget>& describe(json::Tag<EditTarget>);

// {"id","label","field"}: label is the record's text id; "content_group" is reported as "group".
struct EditConflict {
  std::string id;
  std::string label;
  std::string field;
};
const json::Record<EditConflict>& describe(json::Tag<EditConflict>);

// {"count","changes"}: each change once, in the order found.
struct EditConflicts {
  std::int64_t count = 0;
  std::vector<EditConflict> changes;
};
const json::Record<EditConflicts>& describe(json::Tag<EditConflicts>);

// The limits, before any read: invalid data "AI_HISTORY_INVALID".
Result<Unit, StorageError> check_edit_target_limits(const std::vector<EditTarget>& targets);

// get_ai_edit_conflicts' body, the storage read lock held: the limits, then one deferred read
// transaction on a pooled connection around collect_ai_edit_conflicts.
Result<EditConflicts, StorageError> load_ai_edit_conflicts(Storage& storage, const std::vector<EditTarget>& targets);
// The command's whole body: the limits, then the storage read lock, then the read above; a failure
// as its display text ("数据格式错误：AI_HISTORY_INVALID", the poisoned lock's own text, ...).
Result<EditConflicts, std::string> load_ai_edit_conflicts(const StorageState& state,
                                                          const std::vector<EditTarget>& targets);

// All targets share one set of reported ids; the 20,001st entry is invalid data
// "AI_HISTORY_SELECTION_TOO_LARGE".
Result<EditConflicts, StorageError> collect_ai_edit_conflicts(const std::vector<EditTarget>& targets,
                                                              const db::Connection& conn);

// The entries found so far and the ids already reported.
class ConflictCollector {
 public:
  // Adds one row unless its id was reported; fails past the entry limit.
  Result<Unit, StorageError> add(std::string change_id, std::string record_id, std::string_view field);
  EditConflicts take() &&;

 private:
  std::vector<EditConflict> entries_;
  std::unordered_set<std::string> seen_;
};

// The steps per target, each adding what it finds.
// Bundles of the content groups and of the legacy groups of the target's records ("group" only).
Result<Unit, StorageError> collect_group_bundle_conflicts(const db::Connection& conn, const EditTarget& target,
                                                          ConflictCollector& out);
// One record's pending changes the edit's fields run into, with the favourite, archive and empty
// tag list shortcuts.
Result<Unit, StorageError> collect_record_conflicts(const db::Connection& conn, const EditTarget& target,
                                                    std::string_view record_id, ConflictCollector& out);

}  // namespace tova::ai_history
