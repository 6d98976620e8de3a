/*
 * Shared steps for groups whose members may be of different kinds: reading the member argument,
 * loading a group the AI may see, removing members and writing the JSON. A group is either a row
 * in content_groups or a legacy one kept in its records' own JSON, and removal takes a different
 * path for each. The functions use the caller's connection and open no transaction, so a caller
 * that changes data must hold one for a failure to undo the earlier steps.
 */
#include "automation/library/group_steps.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/json_record.h"
#include "records/ai_scope.h"
#include "records/content_groups/mutations.h"
#include "records/history/record_services.h"
#include "records/record_groups/executor.h"
#include "records/record_groups/listing.h"

namespace tova::automation {

namespace {

// One element of the `members` argument. Unlike RecordRef's own reading, a key other than the
// two is refused: a client that misspells `id` must not have its element read half.
struct GroupMemberArg {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
};

const json::Record<GroupMemberArg>& describe(json::Tag<GroupMemberArg>) {
  static const auto& r = json::describe_record<GroupMemberArg>("Member", [](auto& r) {
    r.field("kind", &GroupMemberArg::kind).required();
    r.field("id", &GroupMemberArg::id).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

StorageError steps_invalid_members_error() { return coded_storage_error("image_group_invalid_members"); }

// Stops at the first repeated reference; kind and id together make a reference, and an empty list
// counts as distinct.
bool steps_members_distinct(const std::vector<RecordRef>& members) {
  std::unordered_set<RecordRef> seen;
  for (const RecordRef& member : members)
    if (!seen.insert(member).second) return false;
  return true;
}

}  // namespace

Result<std::optional<std::vector<RecordRef>>> read_group_members(const json::Value& value) {
  using Out = std::optional<std::vector<RecordRef>>;
  TOVA_TRY(std::optional<std::vector<GroupMemberArg>> read, json::decode<std::optional<std::vector<GroupMemberArg>>>(value));
  // Keeps "no list given" apart from an empty list, which comes back as a list with no elements.
  if (!read) return Out{};
  std::vector<RecordRef> members;
  members.reserve(read->size());
  for (GroupMemberArg& member : *read) members.push_back(RecordRef{member.kind, std::move(member.id)});
  return Out{std::move(members)};
}

// A group that does not exist and one with a hidden member give the same error, so the answer does
// not reveal that a hidden group exists.
Result<ContentGroup, StorageError> load_visible_group(const db::Connection& conn, const AiWriteScope& scope,
                                                      const std::string& group_id) {
  TOVA_TRY(std::optional<ContentGroup> group, load_group_member_records(conn, group_id, std::nullopt));
  if (!group) return err(ai_record_unavailable_error());
  TOVA_TRY(const bool visible, check_group_members_in_ai_scope(conn, scope, *group));
  if (!visible) return err(ai_record_unavailable_error());
  return std::move(*group);
}

// An empty `given` list yields false; the callers that need at least one member test for that
// themselves.
bool has_member_outside_group(const std::vector<RecordRef>& given, const std::vector<RecordRef>& group_members) {
  const std::unordered_set<RecordRef> present(group_members.begin(), group_members.end());
  return std::any_of(given.begin(), given.end(), [&](const RecordRef& member) { return present.count(member) == 0; });
}

// Removes some members but never all. Both kinds of group pass the same checks first, then the
// path depends on where the group is stored.
Result<Unit, StorageError> remove_group_members_tx(const db::Connection& conn, const std::string& group_id,
                                                   const std::vector<RecordRef>& members) {
  TOVA_TRY(std::optional<ContentGroup> loaded, load_group_member_records(conn, group_id, std::nullopt));
  if (!loaded) return err(image_group_missing_error());
  ContentGroup group = std::move(*loaded);
  // At least one member must go and one must stay: from a group of three, one or two can be
  // removed. Repeats are refused, so the list's size is the true number of members leaving.
  if (members.empty() || members.size() >= group.members.size() || !steps_members_distinct(members) ||
      has_member_outside_group(members, group.members))
    return err(steps_invalid_members_error());

  // Loading succeeds for legacy groups too, so this query tells which kind it is: 1 for a row in
  // content_groups, 0 for none.
  TOVA_TRY(const std::int64_t stored,
           conn.query_i64("SELECT EXISTS(SELECT 1 FROM content_groups WHERE id=?1)", {db::SqlValue(group.id)}));
  if (stored != 0) {
    // Runs before the erase so that the guard sees the members about to leave as well as those
    // that stay.
    TOVA_CHECK(guard_group_ai_changes(conn, group.members));
    const std::unordered_set<RecordRef> removed(members.begin(), members.end());
    std::erase_if(group.members, [&](const RecordRef& member) { return removed.count(member) > 0; });
    return save_content_group(conn, group);
  }
  // A legacy group is addressed by its kind and legacy id together; without both there is nothing
  // to update.
  if (!group.legacy_kind || !group.legacy_id) return err(image_group_missing_error());
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const RecordRef& member : members) ids.push_back(member.id);
  // Only the ids are passed on, because the kind is an argument of its own and holds for the whole
  // legacy group.
  return remove_legacy_group_members(conn, *group.legacy_kind, *group.legacy_id, ids);
}

Result<Unit, StorageError> remove_legacy_group_members(const db::Connection& conn, RecordKind kind,
                                                       const std::string& legacy_id,
                                                       const std::vector<std::string>& member_ids) {
  TOVA_CHECK(validate_group_member_ids(member_ids, 1));
  // Reads the group again in its legacy form, because the record ids and the summary written back
  // at the end come from there.
  TOVA_TRY(std::vector<GroupSummaryDto> groups, query_legacy_groups(conn, kind, legacy_id));
  if (groups.empty()) return err(image_group_missing_error());
  GroupSummaryDto group = std::move(groups.front());
  const std::unordered_set<std::string> present(group.record_ids.begin(), group.record_ids.end());
  const bool all_members = std::all_of(member_ids.begin(), member_ids.end(),
                                       [&](const std::string& id) { return present.count(id) > 0; });
  // Same rule as for stored groups, checked against the legacy list: at least one record must
  // remain.
  if (member_ids.size() >= group.record_ids.size() || !all_members) return err(steps_invalid_members_error());

  // Table and key come from the kind's fixed facts; the record id is bound.
  const std::string clear_sql =
      fmt::format("UPDATE {} SET unknown_json=json_remove(unknown_json,'$.{}') WHERE id=?1",
                  record_kind_table(kind), record_kind_group_field(kind));
  // Takes the group entry out of each leaving record's JSON. The first failure returns at once,
  // with earlier records already updated on this connection.
  for (const std::string& id : member_ids) TOVA_CHECK(conn.execute(clear_sql, {db::SqlValue(id)}));

  const std::unordered_set<std::string> removed(member_ids.begin(), member_ids.end());
  // The remaining ids keep their order, and the shortened group is then written back through
  // write_legacy_group_json.
  std::erase_if(group.record_ids, [&](const std::string& id) { return removed.count(id) > 0; });
  return write_legacy_group_json(conn, kind, group);
}

// A group without a creation time gets "createdAtMs": null, so the key is present either way.
json::Value content_group_json(const ContentGroup& group) {
  json::Object out;
  out.append("id", group.id);
  out.append("name", group.name);
  out.append("members", members_json(group.members));
  out.append("revision", group.revision);
  out.append("createdAtMs", group.created_at_ms ? json::Value(static_cast<long long>(*group.created_at_ms))
                                                : json::Value(nullptr));
  return out;
}

// Keeps the members in the group's own order; an empty list gives an empty array, not null.
json::Value members_json(const std::vector<RecordRef>& members) {
  json::Array out;
  out.reserve(members.size());
  for (const RecordRef& member : members) {
    json::Object entry;
    entry.append("kind", record_kind_name(member.kind));
    entry.append("id", member.id);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tova::automation
