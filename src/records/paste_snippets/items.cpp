/*
 * Turns one stored paste row into the item sent as JSON. The loader gathers tag ids, file status,
 * activity times and the edit summary one after another, stopping at the first error, then hands
 * them to a pure assembly function that does no reading of its own. Encoding goes through a field
 * description built once and shared.
 */
#include "records/paste_snippets/items.h"

#include <utility>

#include "records/history/record_services.h"
#include "records/record_pages/archive_items.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova {

namespace {

constexpr std::size_t kPreviewChars = 200;

// Stored counts are signed but the item's are unsigned. Without the clamp a stored -1 would become
// 18446744073709551615; here it becomes 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

const json::Record<PasteItemDto>& describe(json::Tag<PasteItemDto>) {
  using T = PasteItemDto;
  // Built on the first call and reused by reference afterwards. The List keys leave out an absent
  // favourite time or month.
  static const auto& r =
      json::describe_record<T>("PasteItemDto", [](auto& r) { describe_paste_item_fields(r, PasteItemKeys::List); });
  return r;
}

json::Value paste_item_json(const PasteItemDto& dto) { return json::encode(dto); }

PasteItemDto paste_item_dto(const PasteItemRow& row, std::vector<std::string> tag_ids, const PasteItemFile& file,
                            const RecordActivityTimes& times, const std::optional<PasteEditSummary>& summary) {
  const bool image = row.kind == PasteKind::Image;
  PasteItemDto dto;
  dto.created_at = times.created;
  dto.restored_at = times.restored;
  // Without a summary the version count stays 0 and both optional fields stay empty.
  if (summary) {
    dto.last_edited_at = summary->last_edited_at_ms;
    dto.selected_version_id = summary->selected_version_id;
    dto.version_count = non_negative(summary->version_count);
  }
  dto.id = row.id;
  dto.clipboard_collected = clipboard_collection_origin(RecordKind::Paste, row.id, row.unknown_json);
  dto.lan_sync_received = is_lan_received(RecordKind::Paste, row.id, row.unknown_json);
  dto.lan_transfer_received = is_lan_transfer_received(row.id, row.unknown_json);
  dto.privacy_review_pending = privacy_review_pending(row.unknown_json);
  dto.path = assets_fs::lossy_text(file.path);
  dto.filename = row.filename;
  dto.kind = image ? "image" : "text";
  // An image row never shows its text content; a text row without content gets its preview from an
  // empty string.
  dto.preview = image ? std::string("[图片]") : truncate_preview(row.text_content.value_or(std::string()), kPreviewChars);
  dto.size = non_negative(row.byte_size);
  dto.line_count = non_negative(row.line_count);
  dto.modified = row.modified_at_ms < 0 ? 0 : row.modified_at_ms;
  dto.favorited_at = favorite_at_ms(row.unknown_json);
  dto.archive_month = row.archived_month;
  dto.file_status = std::string(paste_file_status_text(file.status));
  dto.tag_ids = std::move(tag_ids);
  return dto;
}

Result<PasteItemDto, StorageError> load_paste_items(Storage& storage, PasteItemRow row) {
  // Must run before the assembly, which only moves the ids in and cannot report an error.
  TOVA_TRY(auto tag_ids, load_item_tag_ids(storage, RecordKind::Paste, row.id));
  TOVA_TRY(const PasteItemFile file, resolve_paste_item_file(storage, row));
  TOVA_TRY(const RecordActivityTimes times, run_read_transaction(storage, [&](db::Connection& conn) {
             return load_record_activity_times(conn, row.id, row.modified_at_ms);
           }));
  TOVA_TRY(const auto summary, load_paste_edit_summary(storage, row.item_pk));
  return paste_item_dto(row, std::move(tag_ids), file, times, summary);
}

}  // namespace tova
