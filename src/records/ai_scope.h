// The user's AI access scope as the automation writers test it: whether records and groups are
// visible to AI, and the group refusal they share with the group code. The settings are the
// landed AiWriteScope: its workspace switches and its per-kind record filter. Nothing here writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/content_groups/group_store.h"
#include "records/record_groups/listing.h"
#include "storage/ai_write_context.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// Invalid data "AI_RECORD_UNAVAILABLE: ...": a record or group the AI may not see.
StorageError ai_record_unavailable_error();

// The visibility predicate of the kind over alias `r` with its values: the settings' record
// filter, or the constant false when the kind's workspace is closed or no filter was given.
Result<RecordFilterSql, StorageError> ai_scope_record_filter(const AiWriteScope& settings, RecordKind kind);

// 1 to 200 ids of 1 to 1,024 bytes ("Choose 1 to 200 record IDs"), each naming a record of the
// kind that the settings let the AI see; else AI_RECORD_UNAVAILABLE at the first one that fails.
Result<Unit, StorageError> check_records_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                     RecordKind kind, const std::vector<std::string>& record_ids);

// Whether a group as load_kind_groups lists it is visible. The group found by its id for the kind
// (load_group_member_records) is tested as check_group_members_in_ai_scope does, and the listed
// member ids are tested under the kind as well (all a group the lookup does not find has). No
// member at all: false.
Result<bool, StorageError> check_group_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                   RecordKind kind, const GroupSummaryDto& group);

// Whether the kind's table holds a row with this id that the strict predicate lets through
// (private records always hidden). A missing and a hidden record are both false.
Result<bool, StorageError> record_visible_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                      RecordKind kind, std::string_view record_id);

// Whether a group loaded by id is visible: its member references together with every row of
// content_group_members for its id (each pair once), each under its own kind. No member: false.
Result<bool, StorageError> check_group_members_in_ai_scope(const db::Connection& conn, const AiWriteScope& settings,
                                                           const ContentGroup& group);

// The kind's groups in load_kind_groups order, keeping those check_group_in_ai_scope shows.
Result<std::vector<GroupSummaryDto>, StorageError> list_visible_kind_groups(const db::Connection& conn,
                                                                            const AiWriteScope& settings,
                                                                            RecordKind kind);

// A tag as the AI sees it: {"id", "name"}.
struct VisibleTag {
  std::string id;
  std::string name;
  friend bool operator==(const VisibleTag&, const VisibleTag&) = default;
};

// The tags that are neither the private marker nor among `excluded_tag_ids` and that at least one
// record visible under the strict predicate carries, ordered by name key, then tag_pk.
Result<std::vector<VisibleTag>, StorageError> list_visible_tags(const db::Connection& conn,
                                                                const AiWriteScope& settings,
                                                                const std::vector<std::string>& excluded_tag_ids);

// Invalid data with the bare code "image_group_not_found".
StorageError image_group_missing_error();

}  // namespace tova
