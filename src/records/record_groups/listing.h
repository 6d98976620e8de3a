// The group listings: legacy groups (a Membership object inside each member record) and content
// groups read together, per kind as GroupSummaryDto items and for all kinds as ContentGroup
// values. All of them read only, on the connection and transaction the caller supplies, except
// read_kind_groups_tx, which runs its own read transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_groups/group_store.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// The legacy group object under "imageGroup" (image records) or "recordGroup" (paste items and
// path references). Only the JSON shape is checked: empty texts and any position are accepted.
struct Membership {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;  // absent and null both mean none
};
const json::Record<Membership>& describe(json::Tag<Membership>);

// One group of one kind, as the group commands answer it; createdAtMs is left out when absent.
struct GroupSummaryDto {
  std::string id;
  std::string name;
  std::vector<std::string> record_ids;  // in member order
  std::uint64_t favorite_count = 0;
  std::optional<std::int64_t> created_at_ms;
};
const json::Record<GroupSummaryDto>& describe(json::Tag<GroupSummaryDto>);

// The standard-error line for a record whose group object does not read: the record counts as in
// no legacy group.
std::string unreadable_membership_line(RecordKind kind, std::string_view record_id, std::string_view message);

// The legacy groups of a kind (or only the one with `group_id`) in ascending id order: records of
// the kind carrying the group object that are in no content group of that kind, trashed images
// left out. Name from the first row read; members by unsigned position, then record id; creation
// time the smallest positive one.
Result<std::vector<GroupSummaryDto>, StorageError> query_legacy_groups(const db::Connection& conn, RecordKind kind,
                                                                       const std::optional<std::string>& group_id);

// The groups of a kind: its legacy groups, then every content group with members of the kind
// (only those members), under the legacy id when the group continues a legacy group of this kind.
// Equal ids are not merged.
Result<std::vector<GroupSummaryDto>, StorageError> load_kind_groups(const db::Connection& conn, RecordKind kind);

// A legacy group of a kind in the unified model: id "legacy:<kind>:<legacy id>", every member of
// that kind, no favourite set, revision computed.
ContentGroup legacy_group_as_content_group(RecordKind kind, GroupSummaryDto summary);

// Every group: content groups under their own ids and legacy groups as "legacy:<kind>:<id>",
// latest creation time first, groups without one last, ties by id.
Result<std::vector<ContentGroup>, StorageError> list_unified_groups(const db::Connection& conn);

// load_kind_groups on a pooled read connection inside one read transaction.
Result<std::vector<GroupSummaryDto>, StorageError> read_kind_groups_tx(Storage& storage, RecordKind kind);

}  // namespace tova
