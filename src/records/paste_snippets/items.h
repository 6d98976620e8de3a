// Paste items as the lists and editors show them: the item view of one row with its tags, file
// and status, activity times and edit summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/paste_snippets/item_files.h"  // PasteItemFile, resolve_paste_item_file, activity times, edit summary
#include "records/record_pages/archive_items.h"  // load_item_tag_ids
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;

struct PasteItemDto {
  std::optional<std::int64_t> created_at;   // left out when absent
  std::optional<std::int64_t> restored_at;  // left out when absent
  std::optional<std::int64_t> last_edited_at;
  std::uint64_t version_count = 0;
  std::optional<std::string> selected_version_id;
  std::string id;
  bool clipboard_collected = false;
  bool lan_sync_received = false;
  bool lan_transfer_received = false;
  bool privacy_review_pending = false;
  std::string path;
  std::string filename;
  std::string kind;  // "text" or "image"
  std::string preview;
  std::uint64_t size = 0;
  std::uint64_t line_count = 0;
  std::uint64_t modified = 0;
  std::optional<std::int64_t> favorited_at;   // left out when absent
  std::optional<std::string> archive_month;   // left out when absent
  std::string file_status;                    // "ready", "changed" or "missing"
  std::vector<std::string> tag_ids;
  std::optional<std::string> search_note_excerpt;  // left out when absent
  bool operator==(const PasteItemDto&) const = default;
};
const json::Record<PasteItemDto>& describe(json::Tag<PasteItemDto>);
json::Value paste_item_json(const PasteItemDto& dto);

// Pure assembly of the view from what the steps of `load_paste_items` read.
PasteItemDto paste_item_dto(const PasteItemRow& row, std::vector<std::string> tag_ids, const PasteItemFile& file,
                            const RecordActivityTimes& times, const std::optional<PasteEditSummary>& summary);

// The view of one item: tag ids, file and status, activity times, edit summary.
Result<PasteItemDto, StorageError> load_paste_items(Storage& storage, PasteItemRow row);

}  // namespace tova
