// How a record is organised locally (its group, pins, tags, note, clipboard origin), as LAN sync
// reads it for every record it sends. The reader comes with the data-exchange subsystem; until it
// is installed every record reads as having no organisation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_slot.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova::lan_sync {

// The kinds as the organisation reader numbers them.
enum class OrganizedRecordKind : int { Image = 0, Paste = 1, PathReference = 2 };

struct RecordGroupPart {
  std::string group_id;  // the local group's id
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;
  bool operator==(const RecordGroupPart&) const = default;
};

struct RecordOrganizationPart {
  std::optional<RecordGroupPart> group;
  bool pinned_history = false;
  bool pinned_favorites = false;
  bool pinned_archive = false;
  std::vector<std::string> tags;  // non-system tags, by name key then id
  std::optional<std::string> note;
  bool clipboard_collected = false;
  bool operator==(const RecordOrganizationPart&) const = default;
};

// Nothing when the reader is not installed.
using LoadRecordOrganization = std::function<Result<std::optional<RecordOrganizationPart>, StorageError>(
    const db::Connection& conn, OrganizedRecordKind kind, std::string_view record_id)>;

HookSlot<LoadRecordOrganization>& load_record_organization_slot();
void set_load_record_organization_hook(LoadRecordOrganization hook);

// The installed reader's answer, or no organisation.
Result<std::optional<RecordOrganizationPart>, StorageError> load_record_organization(const db::Connection& conn,
                                                                                      OrganizedRecordKind kind,
                                                                                      std::string_view record_id);

}  // namespace tova::lan_sync
