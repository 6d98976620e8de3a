/*
 * Lists, creates and edits the groups of one record kind for an AI client. Each tool function
 * derives the AI scope from the settings and does its storage work in a single transaction. Create
 * and add share one write path, while the edit tool turns its name and arguments into a list of
 * mutations and applies them in turn. Scope and visibility are tested inside the write
 * transaction, ahead of the first mutation, so the check and the change see the same state. The
 * JSON answer is built once the transaction call has returned.
 */
#include "automation/library/kind_groups.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "automation/library/args.h"
#include "automation/library/result_scope.h"
#include "automation/library/write_scope.h"
#include "records/ai_scope.h"
#include "records/record_groups/executor.h"
#include "records/record_groups/mutation.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// The visible group of the kind with that id, or AI_RECORD_UNAVAILABLE: a group with one hidden
// member is as unknown as a missing one.
Result<GroupSummaryDto, StorageError> kind_visible_group(const db::Connection& conn, const AiWriteScope& scope,
                                                         RecordKind kind, std::string_view group_id) {
  // Searches the same listing that list_kind_groups answers with, so a group can be changed only
  // if the client could also have listed it.
  TOVA_TRY(std::vector<GroupSummaryDto> groups, list_visible_kind_groups(conn, scope, kind));
  const GroupSummaryDto* group = find_group_by_id(groups, group_id);
  if (!group) return err(ai_record_unavailable_error());
  // Copies the row out, because the pointer aims into the local vector, which ends with this call.
  return *group;
}

// {"requestId", "status": "added", "group"}, or the bare acknowledgement when the change's own
// group is not among the rows: the change has committed, so it must not answer an error.
json::Value kind_group_added_result(std::string_view request_id, const GroupSummaryDto* group) {
  json::Object result;
  result.append("requestId", std::string(request_id));
  if (!group) return bare_acknowledgement(result);
  result.append("status", "added");
  result.append("group", kind_group_json(*group));
  return result;
}

// The mutations one edit tool makes of its arguments, checked against the group as it is now.
Result<std::vector<GroupMutation>, StorageError> kind_edit_mutations(const GroupEditArgs& args, std::string_view tool,
                                                                const GroupSummaryDto& group) {
  using GM = GroupMutation;
  std::vector<GroupMutation> mutations;
  if (tool == "remove_group_members") {
    if (!args.record_ids) return err(StorageError::invalid_data("recordIds is required"));
    const std::unordered_set<std::string> present(group.record_ids.begin(), group.record_ids.end());
    const bool all_members = std::all_of(args.record_ids->begin(), args.record_ids->end(),
                                         [&](const std::string& id) { return present.count(id) > 0; });
    // The empty list needs its own test: all_of over no elements is true, so without it an empty
    // recordIds would produce no mutations and still be answered as "updated".
    if (args.record_ids->empty() || !all_members) return err(ai_record_unavailable_error());
    // One Remove per id, in the order given: ids [a, b] give two mutations.
    for (const std::string& id : *args.record_ids) mutations.push_back(GM{GM::Remove{args.group_id, id}});
  } else if (tool == "reorder_group") {
    if (!args.record_ids) return err(StorageError::invalid_data("recordIds is required"));
    mutations.push_back(GM{GM::Reorder{args.group_id, *args.record_ids}});
  } else if (tool == "rename_group") {
    if (!args.name) return err(StorageError::invalid_data("name is required"));
    mutations.push_back(GM{GM::Rename{args.group_id, *args.name}});
  } else if (tool == "dissolve_group") {
    mutations.push_back(GM{GM::Dissolve{args.group_id}});
  } else {
    // edit_kind_group loads the group before calling this, so an unknown tool name on a hidden
    // group answers AI_RECORD_UNAVAILABLE and not this message.
    return err(StorageError::invalid_data("Unknown workspace tool"));
  }
  return mutations;
}

// The write of create and add: the records' scope, the visibility of the group they join (add
// only), then the mutation under the retention settings; the kind's groups after the change.
Result<std::vector<GroupSummaryDto>, StorageError> kind_group_join(Storage& storage, const Config& settings,
                                                                   RecordKind kind,
                                                                   const std::vector<std::string>& record_ids,
                                                                   const std::string* group_id,
                                                                   const GroupMutation& mutation) {
  // Loaded before the write transaction opens, so a failure here ends the call without one having
  // started.
  TOVA_TRY(const RetentionSettings retention, load_retention_settings());
  const AiWriteScope scope = ai_write_scope_of(settings);
  TOVA_TRY(GroupMutationResult changed,
           run_write_transaction(storage, [&](db::Connection& conn) -> Result<GroupMutationResult, StorageError> {
             // The records are tested before the group, so when both are out of scope the caller
             // gets the error of the record check.
             TOVA_CHECK(check_records_in_ai_scope(conn, scope, kind, record_ids));
             // A null group_id means create, where there is no group to test yet. For add, only
             // the success of the lookup matters and the loaded row is dropped.
             if (group_id) TOVA_CHECK(kind_visible_group(conn, scope, kind, *group_id));
             return apply_group_mutation(conn, kind, mutation, retention);
           }));
  return std::move(changed.groups);
}

}  // namespace

ExecutorResult list_kind_groups(Storage& storage, const Config& settings, RecordKind kind) {
  const AiWriteScope scope = ai_write_scope_of(settings);
  TOVA_TRY(std::vector<GroupSummaryDto> groups,
           run_read_transaction(storage, [&](db::Connection& conn) { return list_visible_kind_groups(conn, scope, kind); }));
  json::Object result;
  result.append("groups", kind_groups_json(groups));
  return json::Value(std::move(result));
}

ExecutorResult create_kind_group(Storage& storage, const Config& settings, const CreateGroupArgs& args) {
  TOVA_TRY(const std::vector<GroupSummaryDto> groups,
           kind_group_join(storage, settings, args.kind, args.record_ids, nullptr,
                           GroupMutation{GroupMutation::Create{args.name, args.record_ids}}));
  // The arguments carry no id for the new group, so it is found through its first record: for
  // record_ids [a, b], the first row that holds a. An empty list has no front() to read and goes
  // straight to the bare acknowledgement.
  const GroupSummaryDto* group = args.record_ids.empty() ? nullptr : find_group_with_member(groups, args.record_ids.front());
  return kind_group_added_result(args.request_id, group);
}

ExecutorResult add_kind_group_members(Storage& storage, const Config& settings, const AddGroupArgs& args) {
  TOVA_TRY(const std::vector<GroupSummaryDto> groups,
           kind_group_join(storage, settings, args.kind, args.record_ids, &args.group_id,
                           GroupMutation{GroupMutation::Add{args.group_id, args.record_ids}}));
  // Unlike create, add knows the group's id. The pointer found aims into `groups`, which lives
  // until the result has been built.
  return kind_group_added_result(args.request_id, find_group_by_id(groups, args.group_id));
}

ExecutorResult edit_kind_group(Storage& storage, const Config& settings, const GroupEditArgs& args,
                               std::string_view tool) {
  TOVA_TRY(const RetentionSettings retention, load_retention_settings());
  const AiWriteScope scope = ai_write_scope_of(settings);
  TOVA_CHECK(run_write_transaction(storage, [&](db::Connection& conn) -> Result<Unit, StorageError> {
    TOVA_TRY(const GroupSummaryDto group, kind_visible_group(conn, scope, args.kind, args.group_id));
    // The whole list is built from the group as loaded before any mutation is applied, so a
    // refused argument changes nothing. The first mutation to fail stops the loop and hands its
    // error to run_write_transaction.
    TOVA_TRY(const std::vector<GroupMutation> mutations, kind_edit_mutations(args, tool, group));
    for (const GroupMutation& mutation : mutations) TOVA_CHECK(apply_group_mutation(conn, args.kind, mutation, retention));
    return Unit{};
  }));
  json::Object result;
  result.append("requestId", args.request_id);
  result.append("status", "updated");
  result.append("kind", record_kind_name(args.kind));
  return json::Value(std::move(result));
}

json::Value kind_group_json(const GroupSummaryDto& group) {
  json::Array ids;
  ids.reserve(group.record_ids.size());
  for (const std::string& id : group.record_ids) ids.emplace_back(id);
  json::Object out;
  out.append("id", group.id);
  out.append("name", group.name);
  out.append("recordIds", std::move(ids));
  return out;
}

// No rows give an empty array, not null.
json::Value kind_groups_json(const std::vector<GroupSummaryDto>& groups) {
  json::Array out;
  out.reserve(groups.size());
  for (const GroupSummaryDto& group : groups) out.push_back(kind_group_json(group));
  return out;
}

// The result points into `groups`, so it is valid only while that vector is alive and unchanged; a
// temporary must not be passed if the pointer is kept.
const GroupSummaryDto* find_group_by_id(const std::vector<GroupSummaryDto>& groups, std::string_view id) {
  const auto found = std::find_if(groups.begin(), groups.end(), [&](const GroupSummaryDto& g) { return g.id == id; });
  return found == groups.end() ? nullptr : &*found;
}

// Walks the members of each row until one matches, with the same lifetime rule for the pointer as
// find_group_by_id.
const GroupSummaryDto* find_group_with_member(const std::vector<GroupSummaryDto>& groups,
                                              std::string_view record_id) {
  const auto found = std::find_if(groups.begin(), groups.end(), [&](const GroupSummaryDto& g) {
    return std::find(g.record_ids.begin(), g.record_ids.end(), record_id) != g.record_ids.end();
  });
  return found == groups.end() ? nullptr : &*found;
}

}  // namespace tova::automation
