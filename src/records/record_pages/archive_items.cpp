#include "records/record_pages/archive_items.h"

#include <fmt/format.h>

#include <utility>

#include "core/fs_util.h"
#include "records/history/record_services.h"
#include "records/path_references/store.h"
#include "storage/assets.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/assets_fs.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

bool member_is_true(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return false;
  const json::Value* v = object.get(key);
  return v && v->is_bool() && v->as_bool();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One read transaction on a pooled connection of its own.
template <typename F>
auto read_on_own_connection(Storage& storage, F&& work) {
  return run_read_transaction(storage, std::forward<F>(work));
}

}  // namespace

const json::Record<ArchivedPasteItem>& describe(json::Tag<ArchivedPasteItem>) {
  using T = ArchivedPasteItem;
  static const auto& r = json::describe_record<T>("ArchivedPasteItem", [](auto& r) {
    r.field("createdAt", &T::created_at).omit_empty();
    r.field("restoredAt", &T::restored_at).omit_empty();
    r.field("lastEditedAt", &T::last_edited_at);
    r.field("versionCount", &T::version_count);
    r.field("selectedVersionId", &T::selected_version_id);
    r.field("id", &T::id).required();
    r.field("clipboardCollected", &T::clipboard_collected);
    r.field("lanSyncReceived", &T::lan_sync_received);
    r.field("lanTransferReceived", &T::lan_transfer_received);
    r.field("privacyReviewPending", &T::privacy_review_pending);
    r.field("path", &T::path);
    r.field("filename", &T::filename);
    r.field("kind", &T::kind);
    r.field("preview", &T::preview);
    r.field("size", &T::size);
    r.field("line_count", &T::line_count);
    r.field("modified", &T::modified);
    r.field("favoritedAt", &T::favorited_at);
    r.field("fileStatus", &T::file_status);
    r.field("archiveMonth", &T::archive_month);
    r.field("tagIds", &T::tag_ids);
    r.field("searchNoteExcerpt", &T::search_note_excerpt).omit_empty();
  });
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
    r.field("original_path", &T::original_path);
    r.field("backup_path", &T::backup_path);
    r.field("filename", &T::filename);
    r.field("size", &T::size);
    r.field("created_at", &T::created_at);
    r.field("timestamp", &T::timestamp);
    r.field("exists", &T::exists);
    r.field("archiveMonth", &T::archive_month);
    r.field("tagIds", &T::tag_ids);
    r.field("favoritedAt", &T::favorited_at);
    r.field("searchNoteExcerpt", &T::search_note_excerpt).omit_empty();
  });
  return r;
}

std::string_view paste_file_status_text(PasteFileStatus status) {
  switch (status) {
    case PasteFileStatus::Ready:
      return "ready";
    case PasteFileStatus::Missing:
      return "missing";
    case PasteFileStatus::Changed:
      return "changed";
  }
  return "ready";
}

Result<PasteItemFile, StorageError> resolve_paste_item_file(Storage& storage, const PasteItemRow& item) {
  if (item.kind == PasteKind::Image) {
    TOVA_TRY(auto path, resolve_asset_occurrence(storage, item.asset_file_pk));
    if (!path) return err(StorageError::integrity(fmt::format("paste item {} 没有关联的文件路径", item.id)));
    return PasteItemFile{std::move(*path), PasteFileStatus::Ready};
  }
  TOVA_TRY(auto row, fetch_asset_file(storage, item.asset_file_pk));
  if (!row) return err(StorageError::integrity(fmt::format("文本 paste {} 缺少资源记录", item.id)));
  PasteItemFile file;
  if (row->managed_path) {
    TOVA_TRY(const fs::path data_dir, require_data_dir(storage));
    TOVA_TRY(file.path, check_safe_managed_path(data_dir, *row->managed_path));
  } else if (row->external_path) {
    file.path = fs::path(*row->external_path);
  } else {
    return err(StorageError::integrity(fmt::format("文本 paste {} 缺少文件路径", item.id)));
  }
  auto occurrence = resolve_asset_occurrence(storage, item.asset_file_pk);
  if (!occurrence) {
    if (!occurrence.error().as<StorageError::Integrity>()) return err(std::move(occurrence).error());
    file.status = PasteFileStatus::Changed;
  } else {
    file.status = *occurrence ? PasteFileStatus::Ready : PasteFileStatus::Missing;
  }
  return file;
}

Result<std::vector<std::string>, StorageError> load_item_tag_ids(Storage& storage, RecordKind kind,
                                                                 std::string_view record_id) {
  if (trim_white_space(record_id).empty())
    return err(StorageError::invalid_data(fmt::format("{} ID 不能为空", record_kind_label(kind))));
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_CHECK(ensure_record_exists(*conn, kind, record_id));
  return record_tag_ids(*conn, kind, record_id);
}

Result<RecordActivityTimes, StorageError> load_record_activity_times(const db::Connection& conn,
                                                                     std::string_view record_id,
                                                                     std::int64_t fallback_created) {
  using Row = std::pair<std::int64_t, std::optional<std::int64_t>>;
  TOVA_TRY(auto row, conn.query_optional<Row>(
                         "SELECT created_at_ms,restored_at_ms FROM record_activity WHERE kind=?1 AND record_id=?2",
                         {db::SqlValue(std::string("paste")), db::SqlValue(std::string(record_id))},
                         [](const db::Statement& s) -> StorageResult<Row> {
                           TOVA_TRY(auto created, s.get_i64(0));
                           TOVA_TRY(auto restored, s.get_opt_i64(1));
                           return Row{created, restored};
                         }));
  if (!row) return RecordActivityTimes{fallback_created, std::nullopt};
  return RecordActivityTimes{row->first, row->second};
}

Result<std::optional<PasteEditSummary>, StorageError> load_paste_edit_summary(Storage& storage, std::int64_t item_pk) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  return conn->query_optional<PasteEditSummary>(
      "SELECT last_edited_at_ms, selected_version_id, "
      "(SELECT count(*) FROM paste_text_versions v WHERE v.item_pk = e.item_pk) "
      "FROM paste_text_edits e WHERE e.item_pk = ?1",
      {db::SqlValue(item_pk)}, [](const db::Statement& s) -> StorageResult<PasteEditSummary> {
        PasteEditSummary summary;
        TOVA_TRY(summary.last_edited_at_ms, s.get_opt_i64(0));
        TOVA_TRY(summary.selected_version_id, s.get_opt_text(1));
        TOVA_TRY(summary.version_count, s.get_i64(2));
        return summary;
      });
}

bool is_lan_transfer_received(std::string_view id, const json::Value& unknown_json) {
  if (member_is_true(unknown_json, "lanTransferReceived")) return true;
  constexpr std::string_view kPrefix = "lan-live-";
  if (id.size() != kPrefix.size() + 64 || id.substr(0, kPrefix.size()) != kPrefix) return false;
  for (const char c : id.substr(kPrefix.size()))
    if (!is_lower_hex(c)) return false;
  return true;
}

std::string truncate_preview(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == n) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

Result<ArchivedPasteItem, StorageError> load_archived_paste_item(Storage& storage, const PasteItemRow& item) {
  ArchivedPasteItem out;
  TOVA_TRY(out.tag_ids, load_item_tag_ids(storage, RecordKind::Paste, item.id));
  TOVA_TRY(const PasteItemFile file, resolve_paste_item_file(storage, item));
  const bool image = item.kind == PasteKind::Image;
  out.preview = image ? std::string("[图片]") : truncate_preview(item.text_content.value_or(std::string()), 200);
  if (!item.archived_month)
    return err(StorageError::integrity(fmt::format("paste item {} 缺少 archived_month", item.id)));
  TOVA_TRY(const RecordActivityTimes times, read_on_own_connection(storage, [&](db::Connection& conn) {
             return load_record_activity_times(conn, item.id, item.modified_at_ms);
           }));
  TOVA_TRY(out.restored_at, read_on_own_connection(storage, [&](db::Connection& conn) {
             return record_restored_at(conn, RecordKind::Paste, item.id);
           }));
  TOVA_TRY(const auto summary, load_paste_edit_summary(storage, item.item_pk));

  out.created_at = times.created;
  if (summary) {
    out.last_edited_at = summary->last_edited_at_ms;
    out.selected_version_id = summary->selected_version_id;
    out.version_count = static_cast<std::uint64_t>(summary->version_count < 0 ? 0 : summary->version_count);
  }
  out.id = item.id;
  out.clipboard_collected = clipboard_collection_origin(RecordKind::Paste, item.id, item.unknown_json);
  out.lan_sync_received = is_lan_received(RecordKind::Paste, item.id, item.unknown_json);
  out.lan_transfer_received = is_lan_transfer_received(item.id, item.unknown_json);
  out.privacy_review_pending = privacy_review_pending(item.unknown_json);
  out.path = assets_fs::lossy_text(file.path);
  out.filename = item.filename;
  out.kind = image ? "image" : "text";
  out.size = static_cast<std::uint64_t>(item.byte_size < 0 ? 0 : item.byte_size);
  out.line_count = static_cast<std::uint64_t>(item.line_count < 0 ? 0 : item.line_count);
  out.modified = item.modified_at_ms;
  out.favorited_at = favorite_at_ms(item.unknown_json);
  out.file_status = std::string(paste_file_status_text(file.status));
  out.archive_month = *item.archived_month;
  return out;
}

Result<PathRefArchiveDto, StorageError> load_archived_path_reference(Storage& storage, const PathReferenceRow& row) {
  PathRefArchiveDto out;
  TOVA_TRY(out.tag_ids, load_item_tag_ids(storage, RecordKind::PathRef, row.id));
  TOVA_TRY(const auto backup, resolve_path_reference_backup(storage, row));
  if (backup) out.backup_path = assets_fs::lossy_text(*backup);
  const bool lan_received = is_lan_received(RecordKind::PathRef, row.id, row.unknown_json);
  const fs::path examined = lan_received && backup ? *backup : fs::path(row.original_path);
  out.exists = assets_fs::stat_path(examined).ok();
  if (!row.archived_month) return err(StorageError::integrity(fmt::format("文件引用 {} 缺少 archived_month", row.id)));
  TOVA_TRY(out.restored_at, read_on_own_connection(storage, [&](db::Connection& conn) {
             return record_restored_at(conn, RecordKind::PathRef, row.id);
           }));
  out.id = row.id;
  out.clipboard_manually_saved = member_is_true(row.unknown_json, "clipboard_collection_manual");
  out.clipboard_collected = clipboard_collection_origin(RecordKind::PathRef, row.id, row.unknown_json);
  out.clipboard_collected_at = clipboard_collected_at(RecordKind::PathRef, row.id, row.unknown_json, row.created_at_ms);
  out.lan_sync_received = lan_received;
  out.lan_transfer_received = member_is_true(row.unknown_json, "lanTransferReceived");
  out.privacy_review_pending = privacy_review_pending(row.unknown_json);
  out.original_path = row.original_path;
  out.filename = row.filename;
  out.size = static_cast<std::uint64_t>(row.byte_size < 0 ? 0 : row.byte_size);
  out.created_at = row.created_at_ms;
  out.timestamp = row.created_at_ms;
  out.archive_month = *row.archived_month;
  out.favorited_at = favorite_at_ms(row.unknown_json);
  return out;
}

}  // namespace tova
