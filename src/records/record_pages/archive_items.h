// The items of the paste and path-reference archive pages: one stored row with its tag ids, file,
// activity times, edit summary and flags, as the object the archive list sends; and the readers and
// file resolutions they are built from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/paste_snippets/item_files.h"
#include "records/paste_snippets/items.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

// A paste item of the archive list: the list's item, written in the archive list's keys
// (PasteItemKeys::Archive). Its month is always set.
struct ArchivedPasteItem {
  PasteItemDto item;
};
const json::Record<ArchivedPasteItem>& describe(json::Tag<ArchivedPasteItem>);

struct PathRefArchiveDto {
  std::optional<std::int64_t> restored_at;  // left out when absent
  std::string id;
  bool clipboard_manually_saved = false;
  bool clipboard_collected = false;
  std::optional<std::int64_t> clipboard_collected_at;  // left out when absent
  bool lan_sync_received = false;
  bool lan_transfer_received = false;
  bool privacy_review_pending = false;
  std::string original_path;
  std::optional<std::string> backup_path;
  std::string filename;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t timestamp = 0;
  bool exists = false;
  std::string archive_month;
  std::vector<std::string> tag_ids;
  std::optional<std::int64_t> favorited_at;
  std::optional<std::string> search_note_excerpt;  // left out when absent
};
const json::Record<PathRefArchiveDto>& describe(json::Tag<PathRefArchiveDto>);

// The tag ids of a paste item or path reference; a blank id or a missing row fails.
Result<std::vector<std::string>, StorageError> load_item_tag_ids(Storage& storage, RecordKind kind,
                                                                 std::string_view record_id);

Result<ArchivedPasteItem, StorageError> load_archived_paste_item(Storage& storage, const PasteItemRow& item);
Result<PathRefArchiveDto, StorageError> load_archived_path_reference(Storage& storage, const PathReferenceRow& row);
// The archive item of an archived row from what was read beside it; the file system is asked
// whether the examined file exists (the backup of a LAN-received reference, else the original).
PathRefArchiveDto path_ref_archive_dto(const PathReferenceRow& row, std::vector<std::string> tag_ids,
                                       const std::optional<std::filesystem::path>& backup,
                                       std::optional<std::int64_t> restored_at);

}  // namespace tova
