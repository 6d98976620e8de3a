// Opening one group: the member records of a paste or path reference group in their compact form,
// the full history records of an image group, and the pin command over a group's members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/history/history_dto.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

// One member of a paste or path reference group. `path` and `favoritedAt` are written as null
// when absent.
struct GroupMemberRecordDto {
  std::string id;
  bool clipboard_collected = false;
  std::vector<std::string> tag_ids;
  std::string kind;                          // the paste item's kind ("text", "image"), or "file"
  std::optional<std::string> path;           // where the content lies on disk
  std::optional<std::int64_t> favorited_at;  // favoriteAtMs when it is an integer above 0
};
const json::Record<GroupMemberRecordDto>& describe(json::Tag<GroupMemberRecordDto>);

// One member read inside the caller's transaction; paths resolve under `data_dir`. An image
// record is refused: image groups answer full history records.
Result<GroupMemberRecordDto, StorageError> load_group_member_record(const db::Connection& conn,
                                                                    const std::filesystem::path& data_dir,
                                                                    RecordKind kind, std::string_view record_id);

// The members of the kind's group `group_id` (an id of load_kind_groups, matched exactly) in
// member order, read in one read transaction; "image_group_not_found" when no group has the id.
Result<std::vector<GroupMemberRecordDto>, StorageError> load_record_group_records(Storage& storage, RecordKind kind,
                                                                                  const std::string& group_id);
// The same for an image group: members in the trash or gone are left out.
Result<std::vector<HistoryRecordDto>, StorageError> load_image_group_records(Storage& storage,
                                                                             const std::string& group_id);

// get_record_group_records, get_image_group_records, set_record_group_pin
void register_group_member_commands(CommandRegistry& registry);

}  // namespace tova
