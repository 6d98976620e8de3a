// The storage steps the typed group tools share: reading the `members` argument, loading a group
// the AI scope lets the client see, testing and removing members, and the group's JSON form.
// Every step runs inside the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/content_groups/group_store.h"
#include "records/content_groups/record_ref.h"
#include "storage/ai_write_context.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::automation {

// The `members` argument: null (or absent) is none given, unlike an empty array; an array gives
// the members in order, each an object with exactly "kind" and "id" or the pair [kind, id].
// Anything else fails with the reader's message.
Result<std::optional<std::vector<RecordRef>>> read_group_members(const json::Value& value);

// The group with that id (any kind), when it exists and it and every member are visible in the
// scope; a missing group and a hidden one are both AI_RECORD_UNAVAILABLE.
Result<ContentGroup, StorageError> load_visible_group(const db::Connection& conn, const AiWriteScope& scope,
                                                      const std::string& group_id);

// True when some given member is not among the group's members.
bool has_member_outside_group(const std::vector<RecordRef>& given, const std::vector<RecordRef>& group_members);

// Removes the members (1 to fewer than all, distinct, each a member) from a content group or a
// legacy group; "image_group_invalid_members" for any breach, "image_group_not_found" for no group.
Result<Unit, StorageError> remove_group_members_tx(const db::Connection& conn, const std::string& group_id,
                                                   const std::vector<RecordRef>& members);

// The legacy half: clears each record's group object and writes the group back to the rest.
Result<Unit, StorageError> remove_legacy_group_members(const db::Connection& conn, RecordKind kind,
                                                       const std::string& legacy_id,
                                                       const std::vector<std::string>& member_ids);

// {"id", "name", "members", "revision", "createdAtMs" (null when none)}.
json::Value content_group_json(const ContentGroup& group);
// [{"kind", "id"}, ...] in order.
json::Value members_json(const std::vector<RecordRef>& members);

}  // namespace tova::automation
