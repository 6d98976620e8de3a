// Content groups as the content browser sees them: the group summary written in every group list,
// the mutation argument read from the UI (object or array form), the list read, the mutation's
// write task and a group opened with all its member records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/content_browser/items.h"
#include "records/content_groups/group_store.h"
#include "records/content_groups/mutations.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// A group in every list the browser receives is the unified group itself, written
// {"id","name","members","createdAtMs","favoriteCount","revision","legacyKind","legacyId"}, the
// absent values as null.
using ContentGroupSummary = ContentGroup;
const json::Record<ContentGroup>& describe(json::Tag<ContentGroup>);

// {"action": ..., fields} or [action, every field in order, revision included]; `revision` null or
// absent switches the revision guard off.
const json::Union<ContentGroupMutation>& describe(json::Tag<ContentGroupMutation>);
// Written {"groupId","groups"}.
const json::Record<ContentGroupMutationResult>& describe(json::Tag<ContentGroupMutationResult>);

// A group with the content items of its members (summary mode), in member order.
struct ContentGroupRecords {
  ContentGroup group;
  std::vector<ContentItem> records;
};
// Written {"group","records"}.
const json::Record<ContentGroupRecords>& describe(json::Tag<ContentGroupRecords>);

// Every group, as list_unified_groups gives it, read on one pooled read connection inside one read
// transaction. The caller holds the storage guard.
Result<std::vector<ContentGroupSummary>, StorageError> fetch_content_groups(Storage& storage);

// The group `group_id` names (its id forms, with `kind` for a bare legacy id) and its members'
// items, both from one read transaction: "image_group_not_found" when no group matches, then the
// data-folder refusal, and "image_group_members_changed" when a member gives no item.
Result<ContentGroupRecords, StorageError> read_content_group_records(Storage& storage, const std::string& group_id,
                                                                     std::optional<RecordKind> kind);

// The whole write task of one group mutation: the user's own write (source "manual" with the AI
// change ids of `approved`) and the thread's LAN mark flag are installed before the storage guard
// is taken and put back after it is released, whatever the outcome; in between one write
// transaction applies the mutation and lists the groups again. The error is the text for the UI.
Result<ContentGroupMutationResult, std::string> run_content_group_mutation(const StorageState& state,
                                                                           const ContentGroupMutation& mutation,
                                                                           std::vector<std::string> approved);

}  // namespace tova
