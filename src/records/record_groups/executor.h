// The group mutation executor: one GroupMutation for one record kind, carried out inside the
// caller's write transaction. A group id that names a content group (by its own id, or by the
// legacy id it took over in this kind) goes to the content branch, which hands the change to the
// content group executor; everything else, and every creation, works on legacy groups, whose
// object each member record carries in its unknown_json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "core/text_util.h"
#include "core/result.h"
#include "records/content_groups/group_store.h"
#include "records/record_groups/listing.h"
#include "records/record_groups/mutation.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova {


// The kind's groups after a change, as load_kind_groups lists them in the same transaction, and
// the kind's display units when the change left more than the retention count limit allows.
// Written {groups, deferredImageCount}; the count is null when there is none, never left out.
struct GroupMutationResult {
  std::vector<GroupSummaryDto> groups;
  std::optional<std::uint64_t> deferred_image_count;
};
const json::Record<GroupMutationResult>& describe(json::Tag<GroupMutationResult>);

// Carries out `mutation` on the writer connection inside the caller's BEGIN IMMEDIATE
// transaction; never commits or rolls back, so a refusal leaves its earlier writes to the
// caller's rollback. Refusals are coded errors; the order of the steps decides which code wins.
Result<GroupMutationResult, StorageError> apply_group_mutation(const db::Connection& conn, RecordKind kind,
                                                               const GroupMutation& mutation,
                                                               const RetentionSettings& retention);

// The `group_id` of a group request's alternative (GroupMutation, ContentGroupMutation); empty for
// a creation, which names no group.
template <typename Request>
const std::string& request_group_id(const Request& request) {
  return std::visit(
      [](const auto& alt) -> const std::string& {
        if constexpr (requires { alt.group_id; }) {
          return alt.group_id;
        } else {
          static const std::string none;
          return none;
        }
      },
      request.action);
}

// The group mutation commands' write transaction: apply_group_mutation between BEGIN IMMEDIATE
// (with the thread's AI write context) and COMMIT; rolled back on any failure.
Result<GroupMutationResult, StorageError> apply_group_mutation_tx(Storage& storage, RecordKind kind,
                                                                  const GroupMutation& mutation,
                                                                  const RetentionSettings& retention);

// The member-list rule that group ids and content references share: `minimum` to 1000 entries,
// none blank after trimming Unicode white space, none twice (T's own equality and hash).
template <typename T, typename IdOf>
bool is_valid_member_list(const std::vector<T>& list, std::size_t minimum, IdOf id_of) {
  if (list.size() < minimum || list.size() > kMaxContentGroupMembers) return false;
  std::unordered_set<T> seen;
  for (const T& entry : list)
    if (trim_white_space(id_of(entry)).empty() || !seen.insert(entry).second) return false;
  return true;
}

// "image_group_invalid_members" when the list has fewer than `minimum` or more than 1000 entries,
// an entry blank after trimming Unicode white space (the id itself stays untrimmed), or two equal
// entries.
Result<Unit, StorageError> validate_group_member_ids(const std::vector<std::string>& record_ids,
                                                     std::size_t minimum);

// Each id in order must be a usable record of the kind (a live image record with an image file;
// an object unknown_json for every kind), else "image_group_record_unavailable", and no member of
// any listed group, else "image_group_already_grouped". The first refusal ends the check.
Result<Unit, StorageError> check_records_groupable(const db::Connection& conn, RecordKind kind,
                                                   const std::vector<std::string>& record_ids,
                                                   const std::vector<GroupSummaryDto>& groups);

// The name trimmed of Unicode white space: 1 to 80 scalar values, else "image_group_invalid_name".
Result<std::string, StorageError> normalize_group_name(std::string_view name);

// Writes the whole legacy group again: every member's object {id, name, position, createdAtMs
// only when the group has one} at its index in member order, on live rows only. More than 1000
// members: "image_group_invalid_members", nothing written.
Result<Unit, StorageError> write_legacy_group_json(const db::Connection& conn, RecordKind kind,
                                                   const GroupSummaryDto& group);

// For each member in order: its tag ids without those to remove, then those to add that it lacks
// (each once, in request order), made its set of tags.
Result<Unit, StorageError> edit_member_tags(const db::Connection& conn, RecordKind kind,
                                            const std::vector<std::string>& member_ids,
                                            const std::vector<std::string>& add_tag_ids,
                                            const std::vector<std::string>& remove_tag_ids);

// 16 bytes of the system's secure random source as 32 lower-case hex digits: the id of a new
// group. "image_group_save_failed" when the source fails.
Result<std::string, StorageError> random_group_id_hex();

// A group's tag request may add and remove at most 33 ids each, and no id in both lists; else
// "image_group_save_failed".
inline constexpr std::size_t kMaxGroupTagIds = 33;
Result<Unit, StorageError> check_group_tag_lists(const std::vector<std::string>& add_tag_ids,
                                                 const std::vector<std::string>& remove_tag_ids);

}  // namespace tova
