/*
 * Gathers what a paste item's view needs beyond its row: the file and its state, the activity
 * times, the edit summary and a shortened preview. A lost or altered file is reported as a status,
 * whereas broken asset rows and other storage failures are errors. The functions taking `Storage`
 * obtain their own read connection where they need one, while `load_record_activity_times` works
 * on the caller's.
 */
#include "records/paste_snippets/item_files.h"

#include <fmt/format.h>

#include <utility>

#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string_view paste_file_status_text(PasteFileStatus status) {
  switch (status) {
    case PasteFileStatus::Ready:
      return "ready";
    case PasteFileStatus::Changed:
      return "changed";
    case PasteFileStatus::Missing:
      return "missing";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "ready";
}

Result<PasteItemFile, StorageError> resolve_paste_item_file(Storage& storage, const PasteItemRow& item) {
  const bool image = item.kind == PasteKind::Image;
  TOVA_TRY(auto row, fetch_asset_file(storage, item.asset_file_pk));
  if (!row)
    return err(StorageError::integrity(image ? fmt::format("paste item {} 没有关联的文件路径", item.id)
                                             : fmt::format("文本 paste {} 缺少资源记录", item.id)));
  PasteItemFile file;
  // A managed path wins when both are set. It is resolved against the data directory and checked
  // there, while an external path is used as stored.
  if (row->managed_path) {
    TOVA_TRY(const fs::path data_dir, require_data_dir(storage));
    TOVA_TRY(file.path, check_safe_managed_path(data_dir, *row->managed_path));
  } else if (row->external_path) {
    file.path = fs::path(*row->external_path);
  } else {
    return err(StorageError::integrity(image ? fmt::format("paste item {} 没有关联的文件路径", item.id)
                                             : fmt::format("文本 paste {} 缺少文件路径", item.id)));
  }
  // The read connection is locked only when the check asks for the count. The lambda refers to
  // `storage` and the local `row`, so it must not be kept beyond this call.
  return paste_item_file_status(*row, file.path, [&]() -> StorageResult<std::int64_t> {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    return count_asset_files_by_path(*conn, *row);
  });
}

Result<PasteItemFile, StorageError> paste_item_file_status(const AssetFile& asset, fs::path path,
                                                           const std::function<StorageResult<std::int64_t>()>& sharing) {
  // Size or digest no longer matching (or a path that is no regular file) is a changed file; the
  // item stays listed with the path its asset row names.
  PasteItemFile file{path, PasteFileStatus::Ready};
  auto occurrence = check_asset_occurrence(asset, std::move(path), sharing);
  if (!occurrence) {
    // Only an integrity error means the file differs from its record. Other errors say nothing
    // about the file and go to the caller.
    if (!occurrence.error().as<StorageError::Integrity>()) return err(std::move(occurrence).error());
    file.status = PasteFileStatus::Changed;
  } else if (*occurrence) {
    // The first dereference opens the result, the second the optional inside it: the path the
    // check found replaces the recorded one.
    file.path = std::move(**occurrence);
  } else {
    file.status = PasteFileStatus::Missing;
  }
  return file;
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
  // The count is a subquery on the edit row, so an edit row without versions gives 0, while an
  // item without an edit row gives no summary at all.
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
  if (const json::Value* v = unknown_json.get("lanTransferReceived"); v && v->is_bool() && v->as_bool()) return true;
  constexpr std::string_view kPrefix = "lan-live-";
  // The exact length, 9 + 64 = 73, is tested first, so the loop below looks at exactly 64
  // characters.
  if (id.size() != kPrefix.size() + 64 || id.substr(0, kPrefix.size()) != kPrefix) return false;
  for (const char c : id.substr(kPrefix.size()))
    if (!is_lower_hex(c)) return false;
  return true;
}

std::string truncate_preview(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted and a cut
    // never splits one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The cut happens on reaching character n + 1, so text of exactly n characters gets no "…".
    // For "aéb" and n = 2 the third character starts at byte 3, giving "aé…"; n = 3 returns the
    // text whole. With n = 0 any non-empty text becomes "…".
    if (chars == n) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

}  // namespace tova
