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
  // Signed as stored: the lists clamp it at 0, the archive list sends the stored value.
  std::int64_t modified = 0;
  std::optional<std::int64_t> favorited_at;   // left out of the lists when absent; null in the archive list
  std::optional<std::string> archive_month;   // left out of the lists when absent
  std::string file_status;                    // "ready", "changed" or "missing"
  std::vector<std::string> tag_ids;
  std::optional<std::string> search_note_excerpt;  // left out when absent
  bool operator==(const PasteItemDto&) const = default;
};
const json::Record<PasteItemDto>& describe(json::Tag<PasteItemDto>);

// Where the two wire forms of a paste item differ: the archive list writes the favourite time as
// null when there is none and the month after the file status.
enum class PasteItemKeys { List, Archive };

// The keys of a paste item, in the order each form writes them. `item` leads to the PasteItemDto
// inside the described type (none when it is the item itself).
template <typename R, typename... Item>
void describe_paste_item_fields(R& r, PasteItemKeys keys, Item... item) {
  using T = PasteItemDto;
  r.field("createdAt", item..., &T::created_at).omit_empty();
  r.field("restoredAt", item..., &T::restored_at).omit_empty();
  r.field("lastEditedAt", item..., &T::last_edited_at);
  r.field("versionCount", item..., &T::version_count);
  r.field("selectedVersionId", item..., &T::selected_version_id);
  r.field("id", item..., &T::id).required();
  r.field("clipboardCollected", item..., &T::clipboard_collected);
  r.field("lanSyncReceived", item..., &T::lan_sync_received);
  r.field("lanTransferReceived", item..., &T::lan_transfer_received);
  r.field("privacyReviewPending", item..., &T::privacy_review_pending);
  r.field("path", item..., &T::path);
  r.field("filename", item..., &T::filename);
  r.field("kind", item..., &T::kind);
  r.field("preview", item..., &T::preview);
  r.field("size", item..., &T::size);
  r.field("line_count", item..., &T::line_count);
  r.field("modified", item..., &T::modified);
  if (keys == PasteItemKeys::List) {
    r.field("favoritedAt", item..., &T::favorited_at).omit_empty();
    r.field("archiveMonth", item..., &T::archive_month).omit_empty();
    r.field("fileStatus", item..., &T::file_status);
  } else {
    r.field("favoritedAt", item..., &T::favorited_at);
    r.field("fileStatus", item..., &T::file_status);
    r.field("archiveMonth", item..., &T::archive_month);
  }
  r.field("tagIds", item..., &T::tag_ids);
  r.field("searchNoteExcerpt", item..., &T::search_note_excerpt).omit_empty();
}
json::Value paste_item_json(const PasteItemDto& dto);

// Pure assembly of the view from what the steps of `load_paste_items` read.
PasteItemDto paste_item_dto(const PasteItemRow& row, std::vector<std::string> tag_ids, const PasteItemFile& file,
                            const RecordActivityTimes& times, const std::optional<PasteEditSummary>& summary);

// The view of one item: tag ids, file and status, activity times, edit summary.
Result<PasteItemDto, StorageError> load_paste_items(Storage& storage, PasteItemRow row);

}  // namespace tova
