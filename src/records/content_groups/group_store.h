// Content groups in their own tables (content_groups, content_group_members): the in-memory group
// that all group code shares for both generations, its loader, its revision, its writer and the
// member snapshot of the archive undo. Every function runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "records/content_groups/record_ref.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// The most members one group may have.
inline constexpr std::size_t kMaxContentGroupMembers = 1000;

// One group, a content group or a legacy group seen through the unified model. Ids: "content:"
// and 32 hex digits for a group created new; "legacy:<kind>:<legacy id>" for a legacy group, kept
// by the row that continues it.
struct ContentGroup {
  std::optional<std::int64_t> created_at_ms;
  std::string id;
  std::string name;
  std::vector<RecordRef> members;  // in group order
  std::string revision;            // 64 lower-case hex digits; empty until computed
  std::optional<std::string> legacy_id;
  std::unordered_set<RecordRef> favorite_members;  // filled by load_content_groups only
  std::uint64_t favorite_count = 0;
  std::optional<RecordKind> legacy_kind;  // present exactly when legacy_id is
};

// The content groups that have at least one present member, in ascending id order, members by
// (position, kind, record id), revisions computed. No id: all groups (a kind alone matches
// nothing); an id: that group; an id and a kind: that group or the one continuing the legacy
// group of that kind with that legacy id.
Result<std::vector<ContentGroup>, StorageError> load_content_groups(const db::Connection& conn,
                                                                    const std::optional<std::string>& group_id,
                                                                    std::optional<RecordKind> kind);

// The compact text the revision hashes: [id, name, members, created_at_ms or null].
std::string group_revision_text(const ContentGroup& group);
// The group with its revision set to the SHA-256 of group_revision_text in lower-case hex.
ContentGroup compute_group_revision(ContentGroup group);

// Writes the group row (only the name changes on a later save) and its member rows: live members
// get the positions 0, 1, 2, ... skipping those that soft-deleted image members keep; a group
// continuing a legacy image group takes in that group's trashed images; each member's legacy
// group object is removed. More than 1000 members: image_group_invalid_members, nothing written.
Result<Unit, StorageError> save_content_group(const db::Connection& conn, const ContentGroup& group);

// [[kind, record id, position, group name], ...] of every member row of the content group that
// holds the record, in (position, kind, record id) order; "[]" when it is in none.
Result<std::string, StorageError> record_group_snapshot_json(const db::Connection& conn, RecordKind kind,
                                                             std::string_view record_id);

}  // namespace tova
