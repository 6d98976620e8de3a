#include "records/record_pages/archive_items.h"

#include <fmt/format.h>

#include <utility>

#include "core/text_util.h"
#include "records/history/record_services.h"
#include "records/paste_snippets/items.h"
#include "records/path_references/store.h"
#include "storage/assets.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/assets_fs.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// One read transaction on a pooled connection of its own.
template <typename F>
auto read_on_own_connection(Storage& storage, F&& work) {
  return run_read_transaction(storage, std::forward<F>(work));
}

}  // namespace

const json::Record<ArchivedPasteItem>& describe(json::Tag<ArchivedPasteItem>) {
  using T = ArchivedPasteItem;
  static const auto& r = json::describe_record<T>(
      "ArchivedPasteItem", [](auto& r) { describe_paste_item_fields(r, PasteItemKeys::Archive, &T::item); });
  return r;
}

const json::Record<PathRefArchiveDto>& describe(json::Tag<PathRefArchiveDto>) {
  using T = PathRefArchiveDto;
  static const auto& r = json::describe_record<T>("PathRefArchiveDto", [](auto& r) {
    r.field("restoredAt", &T::restored_at).omit_empty();
    r.field("id", &T::id).required();
    r.field("clipboardManuallySaved", &T::clipboard_manually_saved);
    r.field("clipboardCollected", &T::clipboard_collected);
    r.field("clipboardCollectedAt", &T::clipboard_collected_at).omit_empty();
    r.field("lanSyncReceived", &T::lan_sync_received);
    r.field("lanTransferReceived", &T::lan_transfer_received);
    r.field("privacyReviewPending", &T::privacy_review_pending);
    r.field("original_path", &T::original_path).required();
    r.field("backup_path", &T::backup_path);
    r.field("filename", &T::filename).required();
    r.field("size", &T::size).required();
    r.field("created_at", &T::created_at).required();
    r.field("timestamp", &T::timestamp).required();
    r.field("exists", &T::exists).required();
    r.field("archiveMonth", &T::archive_month).required();
    r.field("tagIds", &T::tag_ids);
    r.field("favoritedAt", &T::favorited_at);
    // Page builders set the excerpt; an incoming one is dropped.
    r.field("searchNoteExcerpt", &T::search_note_excerpt)
        .omit_empty()
        .read_with([](const json::Value&, std::optional<std::string>&) { return ok_status(); });
  });
  return r;
}

Result<std::vector<std::string>, StorageError> load_item_tag_ids(Storage& storage, RecordKind kind,
                                                                 std::string_view record_id) {
  if (trim_white_space(record_id).empty())
    return err(StorageError::invalid_data(fmt::format("{} ID 不能为空", record_kind_label(kind))));
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_CHECK(ensure_record_exists(*conn, kind, record_id));
  return record_tag_ids(*conn, kind, record_id);
}

Result<ArchivedPasteItem, StorageError> load_archived_paste_item(Storage& storage, const PasteItemRow& item) {
  if (!item.archived_month)
    return err(StorageError::integrity(fmt::format("paste item {} 缺少 archived_month", item.id)));
  TOVA_TRY(PasteItemDto view, load_paste_items(storage, item));
  // The archive list sends the stored modification time as it is, and its month in every item.
  view.modified = item.modified_at_ms;
  view.archive_month = *item.archived_month;
  view.search_note_excerpt.reset();
  return ArchivedPasteItem{std::move(view)};
}

PathRefArchiveDto path_ref_archive_dto(const PathReferenceRow& row, std::vector<std::string> tag_ids,
                                       const std::optional<fs::path>& backup,
                                       std::optional<std::int64_t> restored_at) {
  PathRefArchiveDto out;
  out.tag_ids = std::move(tag_ids);
  if (backup) out.backup_path = assets_fs::lossy_text(*backup);
  const bool lan_received = is_lan_received(RecordKind::PathRef, row.id, row.unknown_json);
  const fs::path examined = lan_received && backup ? *backup : fs::path(row.original_path);
  out.exists = assets_fs::stat_path(examined).ok();
  out.restored_at = restored_at;
  out.id = row.id;
  out.clipboard_manually_saved = json::member_is_true(row.unknown_json, "clipboard_collection_manual");
  out.clipboard_collected = clipboard_collection_origin(RecordKind::PathRef, row.id, row.unknown_json);
  out.clipboard_collected_at = clipboard_collected_at(RecordKind::PathRef, row.id, row.unknown_json, row.created_at_ms);
  out.lan_sync_received = lan_received;
  out.lan_transfer_received = json::member_is_true(row.unknown_json, "lanTransferReceived");
  out.privacy_review_pending = privacy_review_pending(row.unknown_json);
  out.original_path = row.original_path;
  out.filename = row.filename;
  out.size = static_cast<std::uint64_t>(row.byte_size < 0 ? 0 : row.byte_size);
  out.created_at = row.created_at_ms;
  out.timestamp = row.created_at_ms;
  out.archive_month = row.archived_month.value_or(std::string());
  out.favorited_at = favorite_at_ms(row.unknown_json);
  return out;
}

Result<PathRefArchiveDto, StorageError> load_archived_path_reference(Storage& storage, const PathReferenceRow& row) {
  TOVA_TRY(auto tag_ids, load_item_tag_ids(storage, RecordKind::PathRef, row.id));
  TOVA_TRY(const auto backup, resolve_path_reference_backup(storage, row));
  if (!row.archived_month) return err(StorageError::integrity(fmt::format("文件引用 {} 缺少 archived_month", row.id)));
  TOVA_TRY(auto restored_at, read_on_own_connection(storage, [&](db::Connection& conn) {
             return record_restored_at(conn, RecordKind::PathRef, row.id);
           }));
  return path_ref_archive_dto(row, std::move(tag_ids), backup, restored_at);
}

}  // namespace tova
