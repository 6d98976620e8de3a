// The per-kind group tools: the groups of one record kind, addressed by plain record ids and a
// `kind`. An AI client only ever sees and changes groups whose members are all inside its scope:
// every tool looks the group up among the kind's visible groups. The group rules themselves
// (member counts, already grouped records, reordering) stay those of apply_group_mutation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/library/frame.h"
#include "core/json.h"
#include "records/record_groups/listing.h"
#include "storage/record_kind.h"

namespace tova {
class Storage;
}

namespace tova::automation {

struct Config;
struct CreateGroupArgs;
struct AddGroupArgs;
struct GroupEditArgs;

// {"groups": [kind_group_json...]}: the kind's groups whose members are all visible to AI, in the
// order the scope lists them; read in one read transaction.
ExecutorResult list_kind_groups(Storage& storage, const Config& settings, RecordKind kind);

// Creates a group of the records (write frame: scope check of every id, then the Create
// mutation with the retention settings). The caller has already refused fewer than two ids with
// its own plain text. Answers {"requestId", "status": "added", "group"}; when the new group cannot
// be found among the groups after the committed change, the bare {"requestId", "status"}.
ExecutorResult create_kind_group(Storage& storage, const Config& settings, const CreateGroupArgs& args);

// Adds the records to the visible group `groupId` (write frame). A group that is not visible is
// AI_RECORD_UNAVAILABLE. Answers as create_kind_group.
ExecutorResult add_kind_group_members(Storage& storage, const Config& settings, const AddGroupArgs& args);

// "rename_group", "reorder_group", "remove_group_members" or "dissolve_group" on the visible
// group `groupId` (write frame; every mutation of the call in one transaction). Answers
// {"requestId", "status": "updated", "kind"}.
ExecutorResult edit_kind_group(Storage& storage, const Config& settings, const GroupEditArgs& args,
                               std::string_view tool);

// {"id", "name", "recordIds"} of one group row.
json::Value kind_group_json(const GroupSummaryDto& group);
// The array of kind_group_json of the rows, in their order.
json::Value kind_groups_json(const std::vector<GroupSummaryDto>& groups);

// The first row with that id, or none.
const GroupSummaryDto* find_group_by_id(const std::vector<GroupSummaryDto>& groups, std::string_view id);
// The first row whose members include that record id, or none.
const GroupSummaryDto* find_group_with_member(const std::vector<GroupSummaryDto>& groups,
                                              std::string_view record_id);

}  // namespace tova::automation
