// Edits of one group in the unified group model, with records of any kind. Each edit decides
// whether the group can stay legacy (then the legacy executor writes it into the member records)
// or must live in the content group tables; a legacy group that takes a record of another kind
// becomes a content group under its "legacy:" id. Also the loader of one group by id, the member
// and name rules, and the guard of AI group changes awaiting review. Everything runs inside the
// caller's write transaction (BEGIN IMMEDIATE with its AI write context); nothing commits here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "records/content_groups/group_store.h"
#include "records/content_groups/record_ref.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// One edit of one group. `group_id` takes every id form ("content:..." and "legacy:<kind>:<id>");
// `revision`, when present, must be the group's current revision. The alternatives carry no
// default member initializers (see core/json_record.h), so build them with every field given.
struct ContentGroupMutation {
  struct Create {
    std::string name;
    std::vector<RecordRef> members;
  };
  // The records join after the present members.
  struct Add {
    std::string group_id;
    std::vector<RecordRef> members;
    std::optional<std::string> revision;
  };
  struct Rename {
    std::string group_id;
    std::string name;
    std::optional<std::string> revision;
  };
  struct Remove {
    std::string group_id;
    RecordRef member;
    std::optional<std::string> revision;
  };
  // The members take this order; it must be exactly the present member set.
  struct Reorder {
    std::string group_id;
    std::vector<RecordRef> members;
    std::optional<std::string> revision;
  };
  // The group ends; its records stay, ungrouped.
  struct Dissolve {
    std::string group_id;
    std::optional<std::string> revision;
  };
  struct Favorite {
    std::string group_id;
    bool favorite;
    std::optional<std::string> revision;
  };
  struct Tags {
    std::string group_id;
    std::vector<std::string> add_tag_ids;
    std::vector<std::string> remove_tag_ids;
    std::optional<std::string> revision;
  };

  std::variant<Create, Add, Rename, Remove, Reorder, Dissolve, Favorite, Tags> action;
};

// The group that was edited (the new id after Create, the removed id after Dissolve) and every
// group as list_unified_groups gives it after the change.
struct ContentGroupMutationResult {
  std::string group_id;
  std::vector<ContentGroup> groups;
};

// Carries out one edit. Refusals are the coded errors of the group executor, the first failing
// check deciding; AI_REVIEW_REQUIRED when a manual edit touches a record with a pending AI group
// change that the transaction has not approved.
Result<ContentGroupMutationResult, StorageError> apply_content_group_mutation(const db::Connection& conn,
                                                                              const ContentGroupMutation& mutation);
// The same edit without listing the groups afterwards: the id of the group it changed or made.
// For callers that list on their own (the per-kind group branch).
Result<std::string, StorageError> apply_content_group_edit(const db::Connection& conn,
                                                          const ContentGroupMutation& mutation);

// One group by id, revision computed, or none: first a content group (its own id; with a kind
// also the one continuing that kind's legacy group of this legacy id, an exact id winning), then
// the legacy groups of ocr, paste and path_ref, by their "legacy:<kind>:" prefix or, for the hinted
// kind, by the whole id.
Result<std::optional<ContentGroup>, StorageError> load_group_member_records(const db::Connection& conn,
                                                                            const std::string& group_id,
                                                                            std::optional<RecordKind> kind);

// "image_group_invalid_members" unless the list has `minimum` to 1000 references, none blank and
// none twice; then each member in order: "image_group_record_unavailable" when its record is
// missing (an image record also when trashed or without image), and with `refuse_grouped`
// "image_group_already_grouped" when it is in a content group or carries a legacy group id.
Result<Unit, StorageError> validate_content_group_members(const db::Connection& conn,
                                                          const std::vector<RecordRef>& members,
                                                          std::size_t minimum, bool refuse_grouped);

// The name trimmed of white space: 1 to 120 scalar values and no C0 or C1 control character,
// else "image_group_invalid_name".
Result<std::string, StorageError> validate_group_name(std::string_view name);

// Under the transaction's write source: "ai" and "undo" pass untouched; otherwise a record with a
// pending, unapproved AI group change refuses a "manual" edit with AI_REVIEW_REQUIRED, and every
// other edit retires the records' retained AI group changes (pending ones become superseded).
Result<Unit, StorageError> guard_group_ai_changes(const db::Connection& conn, const std::vector<RecordRef>& members);

}  // namespace tova
