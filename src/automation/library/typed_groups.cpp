/*
 * Answers the group tools whose members are typed references that may mix record kinds. A call is
 * first claimed by name and argument shape, then decoded and checked for shape, and only then run
 * in a transaction against the scope built from the settings. Listing leaves out groups the scope
 * does not fully admit, while a change fails as soon as a named member or the group is not
 * visible. Every change answers with the group's state afterwards and the members it touched.
 */
#include "automation/library/typed_groups.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "automation/library/group_steps.h"
#include "automation/library/write_scope.h"
#include "core/json_record.h"
#include "records/ai_scope.h"
#include "records/content_groups/mutations.h"
#include "records/record_groups/listing.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

// Both public functions look the tool up here, so a tool handled further down stays unreachable
// until it is named in this list.
constexpr std::array<std::string_view, 7> kTypedGroupToolNames = {
    "list_groups",  "create_group",   "add_group_members",    "rename_group",
    "reorder_group", "dissolve_group", "remove_group_members",
};

// Counted in bytes and inclusive: an id of 1024 bytes passes, one of 1025 is refused.
constexpr std::size_t kMaxTypedMemberIdBytes = 1024;

// The arguments of a typed change. `taskId` and `taskName` are gone before this reads them.
struct TypedGroupArgs {
  std::string request_id;
  // The optional fields stay empty when their key is absent, which is how the later checks tell a
  // missing argument from one that does not belong to the tool.
  std::optional<std::string> name;
  std::optional<std::string> group_id;
  std::optional<std::vector<RecordRef>> members;
  // When given, it must equal the group's current revision; when absent, the change runs against
  // whatever state the group has.
  std::optional<std::string> revision;
};

// Gives read_group_members the out-parameter form that read_with takes.
Status<> typed_read_members(const json::Value& value, std::optional<std::vector<RecordRef>>& out) {
  TOVA_TRY(out, read_group_members(value));
  return ok_status();
}

const json::Record<TypedGroupArgs>& describe(json::Tag<TypedGroupArgs>) {
  static const auto& r = json::describe_record<TypedGroupArgs>("Args", [](auto& r) {
    r.field("requestId", &TypedGroupArgs::request_id).required();
    r.field("name", &TypedGroupArgs::name);
    r.field("groupId", &TypedGroupArgs::group_id);
    r.field("members", &TypedGroupArgs::members).read_with(typed_read_members);
    r.field("revision", &TypedGroupArgs::revision);
    // A call holding both "members" and "kind" is claimed by is_typed_group_call and then refused
    // here, because "kind" is not a declared field.
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.positional(false);
  });
  return r;
}

// The shape rules a typed change meets before any storage work; the member list it runs with.
Result<std::vector<RecordRef>> typed_shape_members(std::string_view tool, const TypedGroupArgs& args) {
  std::size_t minimum = 1;
  if (tool == "create_group") {
    if (args.group_id || args.revision) return err(std::string("New groups take name and members, not groupId or revision"));
    minimum = 2;
  } else if (tool == "rename_group") {
    if (args.members) return err(std::string("This operation does not take members"));
    // The empty list lets the later member loop pass without work, so the group's own visibility
    // check decides.
    return std::vector<RecordRef>{};
  } else {
    if (args.name) return err(std::string("This operation does not take a name"));
    if (tool == "dissolve_group") {
      if (args.members) return err(std::string("This operation does not take members"));
      return std::vector<RecordRef>{};
    }
  }
  if (!args.members) return err(std::string("members is required"));
  const std::vector<RecordRef>& members = *args.members;
  const bool ids_fit = std::all_of(members.begin(), members.end(), [](const RecordRef& m) {
    return !m.id.empty() && m.id.size() <= kMaxTypedMemberIdBytes;
  });
  // Duplicates collapse in the set: three references of which two are equal give a size of 2
  // against 3, and the call is refused.
  const std::unordered_set<RecordRef> distinct(members.begin(), members.end());
  // One member is enough to add, reorder or remove but not to create, which answers "Choose 2 to
  // 1000 distinct typed members". The upper bound in the message is written out, so it has to be
  // changed along with the constant.
  if (members.size() < minimum || members.size() > kMaxContentGroupMembers || !ids_fit || distinct.size() != members.size())
    return err(fmt::format("Choose {} to 1000 distinct typed members", minimum));
  return members;
}

Result<json::Value, StorageError> list_typed_groups(const db::Connection& conn, const AiWriteScope& scope) {
  TOVA_TRY(std::vector<ContentGroup> groups, list_unified_groups(conn));
  json::Array listed;
  for (const ContentGroup& group : groups) {
    // A group that is not visible is skipped silently, whereas a failing check ends the whole
    // listing with its error.
    TOVA_TRY(const bool visible, check_group_members_in_ai_scope(conn, scope, group));
    if (visible) listed.push_back(content_group_json(group));
  }
  json::Object result;
  result.append("groups", std::move(listed));
  return json::Value(std::move(result));
}

// The group object of the group the mutation worked on, or null when it is gone.
json::Value typed_group_after(const ContentGroupMutationResult& changed) {
  for (const ContentGroup& group : changed.groups)
    if (group.id == changed.group_id) return content_group_json(group);
  return nullptr;
}

Result<json::Value, StorageError> change_typed_group(const db::Connection& conn, const AiWriteScope& scope,
                                                     std::string_view tool, const TypedGroupArgs& args,
                                                     const std::vector<RecordRef>& members) {
  using CM = ContentGroupMutation;
  // Every named member is checked before the group is loaded or anything is written, so one
  // unavailable record stops the whole change.
  for (const RecordRef& member : members) {
    TOVA_TRY(const bool visible, record_visible_in_ai_scope(conn, scope, member.kind, member.id));
    if (!visible) return err(ai_record_unavailable_error());
  }
  // Starts with the members named in the call; for an existing group its members from before the
  // change are appended. Removing B from A, B, C therefore hands B, A, B, C to members_json.
  std::vector<RecordRef> affected = members;
  json::Value group = nullptr;

  if (tool == "create_group") {
    if (!args.name) return err(StorageError::invalid_data("name is required"));
    TOVA_TRY(const ContentGroupMutationResult changed,
             apply_content_group_mutation(conn, CM{CM::Create{*args.name, members}}));
    group = typed_group_after(changed);
  } else {
    if (!args.group_id) return err(StorageError::invalid_data("groupId is required"));
    const std::string& group_id = *args.group_id;
    TOVA_TRY(const ContentGroup current, load_visible_group(conn, scope, group_id));
    // The removal below takes no revision, so this comparison is what guards it; the other changes
    // also pass the revision on with their mutation.
    if (args.revision && *args.revision != current.revision)
      return err(StorageError::invalid_data("image_group_members_changed"));
    affected.insert(affected.end(), current.members.begin(), current.members.end());

    if (tool == "remove_group_members") {
      // The named members are already known to be distinct, so comparing counts is enough to keep
      // one member: of three, two may be removed but not three.
      if (members.size() >= current.members.size() || has_member_outside_group(members, current.members))
        return err(StorageError::invalid_data(
            "Choose existing members and retain at least one; use dissolve_group for the whole group"));
      TOVA_CHECK(remove_group_members_tx(conn, group_id, members));
      // The removal returns no group, so it is loaded again to answer with the state after the
      // change.
      TOVA_TRY(const ContentGroup reloaded, load_visible_group(conn, scope, group_id));
      group = content_group_json(reloaded);
    } else {
      std::optional<CM> mutation;
      if (tool == "rename_group") {
        if (!args.name) return err(StorageError::invalid_data("name is required"));
        mutation = CM{CM::Rename{group_id, *args.name, args.revision}};
      } else if (tool == "add_group_members") {
        mutation = CM{CM::Add{group_id, members, args.revision}};
      } else if (tool == "reorder_group") {
        mutation = CM{CM::Reorder{group_id, members, args.revision}};
      } else {
        // This branch takes every tool not named above it, which today is only dissolve_group. A
        // new tool needs its own branch before it, or its calls would dissolve the group.
        mutation = CM{CM::Dissolve{group_id, args.revision}};
      }
      TOVA_TRY(const ContentGroupMutationResult changed, apply_content_group_mutation(conn, *mutation));
      // Becomes null when the mutation's result no longer holds the group, as after a dissolve.
      group = typed_group_after(changed);
    }
  }

  json::Object result;
  result.append("requestId", args.request_id);
  result.append("status", tool == "create_group" || tool == "add_group_members" ? "added" : "updated");
  result.append("group", std::move(group));
  result.append("affectedMembers", members_json(affected));
  return json::Value(std::move(result));
}

}  // namespace

bool is_typed_group_call(std::string_view tool, const json::Value& arguments) {
  if (std::find(kTypedGroupToolNames.begin(), kTypedGroupToolNames.end(), tool) == kTypedGroupToolNames.end()) return false;
  // Malformed arguments are claimed too, so that the typed form is the one to report the fault.
  if (!arguments.is_object()) return true;
  const json::Object& object = arguments.as_object();
  // {} and {"kind", "members"} are claimed, {"kind"} alone is not.
  return object.contains("members") || !object.contains("kind");
}

Result<json::Value> run_typed_group_call(Storage& storage, const Config& settings, std::string_view tool,
                                         const json::Value& arguments) {
  if (std::find(kTypedGroupToolNames.begin(), kTypedGroupToolNames.end(), tool) == kTypedGroupToolNames.end())
    return err(std::string("Unknown workspace tool"));
  const AiWriteScope scope = ai_write_scope_of(settings);
  if (tool == "list_groups") {
    if (!arguments.is_object() || !arguments.as_object().empty())
      return err(std::string("Omit kind to list complete typed groups; no other arguments are accepted"));
    auto listed = run_read_transaction(storage, [&](db::Connection& conn) { return list_typed_groups(conn, scope); });
    if (!listed) return err(listed.error().display());
    return std::move(listed).value();
  }

  // Decoding and shape checks come before the write transaction, so a badly formed call never
  // opens one.
  auto decoded = json::decode<TypedGroupArgs>(arguments);
  if (!decoded) return err("Invalid arguments: " + decoded.error());
  const TypedGroupArgs& args = *decoded;
  TOVA_TRY(const std::vector<RecordRef> members, typed_shape_members(tool, args));

  auto changed = run_write_transaction(
      storage, [&](db::Connection& conn) { return change_typed_group(conn, scope, tool, args, members); });
  if (!changed) return err(changed.error().display());
  return std::move(changed).value();
}

}  // namespace tova::automation
