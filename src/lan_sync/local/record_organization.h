// How a record is organised locally (its group, pins, tags, note, clipboard origin), as LAN sync
// reads it for every record it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova::lan_sync {

// The kinds as read_record_organization numbers them.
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

// The record's organisation: its legacy group object (unreadable: no group), its non-system tags
// by name key then id, its three pins, its note ("" when none) and whether it was collected from
// the clipboard (also $.lanSyncClipboardCollected). A record that does not exist gives the empty
// state. Database errors come back unchanged.
Result<RecordOrganizationPart, StorageError> read_record_organization(const db::Connection& conn,
                                                                      OrganizedRecordKind kind,
                                                                      std::string_view record_id);

}  // namespace tova::lan_sync
