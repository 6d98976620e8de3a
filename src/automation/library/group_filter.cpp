/*
 * Cuts a tool's result down to what the AI scope shows at this moment. Typed group results are
 * handled here: the references they name are collected, each is checked in a read transaction, and
 * the group is loaded again from storage. If something is hidden, reduce_group_result decides
 * between a refusal and a short answer. Other results go to scope_tool_result.
 */
#include "automation/library/group_filter.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/library/group_steps.h"
#include "automation/library/result_scope.h"
#include "automation/library/typed_groups.h"
#include "automation/library/write_scope.h"
#include "core/json_record.h"
#include "records/ai_scope.h"
#include "records/content_groups/record_ref.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// The references a typed result names: its affected members, then its group's members. A key
// that is missing or of another type names nothing.
Result<std::vector<RecordRef>> named_group_references(const json::Value& result) {
  std::vector<RecordRef> refs;
  // A list that is absent adds nothing, but an element that cannot be decoded ends the whole
  // filtering with an error, so no member goes unchecked.
  const auto take = [&refs](const json::Value* list) -> Status<> {
    if (!list || !list->is_array()) return ok_status();
    for (const json::Value& element : list->as_array()) {
      TOVA_TRY(RecordRef ref, json::decode<RecordRef>(element));
      refs.push_back(std::move(ref));
    }
    return ok_status();
  };
  TOVA_CHECK(take(result.get("affectedMembers")));
  const json::Value* group = result.get("group");
  if (group && group->is_object()) TOVA_CHECK(take(group->get("members")));
  return refs;
}

json::Value filter_copied_member(const json::Value& result, std::string_view key) {
  const json::Value* value = result.get(key);
  return value ? *value : json::Value(nullptr);
}

// An InvalidData error is told apart by its message alone, so this compares with the message of a
// freshly made refusal. Other storage errors must not count as "hidden".
bool filter_is_record_unavailable(const StorageError& error) {
  const auto* invalid = error.as<StorageError::InvalidData>();
  return invalid && invalid->message == ai_record_unavailable_error().as<StorageError::InvalidData>()->message;
}

Result<json::Value, StorageError> filter_typed_result(const db::Connection& conn, const AiWriteScope& scope,
                                                      const std::vector<RecordRef>& refs, const json::Value& result,
                                                      bool strict) {
  // One hidden reference is enough to reduce the whole result, and the remaining ones are not
  // looked up. With no references the loop passes and the group check below decides.
  for (const RecordRef& ref : refs) {
    TOVA_TRY(const bool visible, record_visible_in_ai_scope(conn, scope, ref.kind, ref.id));
    if (!visible) return reduce_group_result(strict, result);
  }
  json::Object out;
  out.append("requestId", filter_copied_member(result, "requestId"));
  out.append("status", filter_copied_member(result, "status"));
  const json::Value* group = result.get("group");
  // A result without a group object or a string id gets no "group" key at all.
  const json::Value* group_id = group && group->is_object() ? group->get("id") : nullptr;
  if (group_id && group_id->is_string()) {
    // The group is read again instead of copied from the result, so the client sees its present
    // name, members and revision. This also checks members that joined after the result was made.
    auto reloaded = load_visible_group(conn, scope, group_id->as_string());
    if (!reloaded) {
      // Only a missing or hidden group leads to the reduced answer; a real storage failure is
      // passed on as an error.
      if (filter_is_record_unavailable(reloaded.error())) return reduce_group_result(strict, result);
      return err(std::move(reloaded).error());
    }
    out.append("group", content_group_json(*reloaded));
  }
  return json::Value(std::move(out));
}

}  // namespace

Result<json::Value> filter_group_result(Storage& storage, const Config& settings, std::string_view tool,
                                        const json::Value& arguments, const json::Value& result, bool strict) {
  if (!is_typed_group_call(tool, arguments)) {
    auto scoped = scope_tool_result(storage, tool, arguments, result, settings, strict);
    if (!scoped) return err(scoped.error().display());
    return std::move(scoped).value();
  }
  // Decoding needs no database, so a malformed result fails before the transaction opens.
  TOVA_TRY(const std::vector<RecordRef> refs, named_group_references(result));
  const AiWriteScope scope = ai_write_scope_of(settings);
  // A refusal is an error and rolls the read back; a reduced answer is a result and commits.
  auto filtered = run_read_transaction(
      storage, [&](db::Connection& conn) { return filter_typed_result(conn, scope, refs, result, strict); });
  if (!filtered) return err(filtered.error().display());
  return std::move(filtered).value();
}

// On a first call the change has already been made, so the client still learns the request id and
// status, but no group or member. On a replay nothing was done now, and the refusal replaces the
// answer.
Result<json::Value, StorageError> reduce_group_result(bool replay, const json::Value& result) {
  if (replay) return err(ai_record_unavailable_error());
  json::Object out;
  out.append("requestId", filter_copied_member(result, "requestId"));
  out.append("status", filter_copied_member(result, "status"));
  return json::Value(std::move(out));
}

}  // namespace tova::automation
