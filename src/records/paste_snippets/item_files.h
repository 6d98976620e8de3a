// The parts of a paste item's view that are read beside its row: its file on disk and whether the
// file is intact, its activity times and its text-edit summary, and the small flag and preview
// helpers. The paste lists, the editor and the archive pages build their items from these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/assets.h"
#include "storage/errors.h"
#include "storage/record_rows.h"

namespace tova {

class Storage;

enum class PasteFileStatus { Ready, Changed, Missing };
std::string_view paste_file_status_text(PasteFileStatus status);

struct PasteItemFile {
  std::filesystem::path path;
  PasteFileStatus status = PasteFileStatus::Ready;
};

// The item's file and whether it is intact. An item whose file is gone or no longer matches its
// recorded size and digest keeps the path its asset row names, with status Missing or Changed;
// an image item is listed that way too, so one lost file breaks no page. Fails with integrity
// "文本 paste {} 缺少资源记录" / "paste item {} 没有关联的文件路径" when the asset row is gone, and
// "文本 paste {} 缺少文件路径" / "paste item {} 没有关联的文件路径" when it names no path.
Result<PasteItemFile, StorageError> resolve_paste_item_file(Storage& storage, const PasteItemRow& item);
// The status of the file at `path` that asset row `asset` records: Ready, Missing when it is gone,
// Changed when it is no longer the recorded file. `sharing` as for `check_asset_occurrence`.
Result<PasteItemFile, StorageError> paste_item_file_status(const AssetFile& asset, std::filesystem::path path,
                                                           const std::function<StorageResult<std::int64_t>()>& sharing);

struct RecordActivityTimes {
  std::int64_t created = 0;
  std::optional<std::int64_t> restored;
};
// The paste item's activity row, or (fallback, none) without one.
Result<RecordActivityTimes, StorageError> load_record_activity_times(const db::Connection& conn,
                                                                     std::string_view record_id,
                                                                     std::int64_t fallback_created);

struct PasteEditSummary {
  std::optional<std::int64_t> last_edited_at_ms;
  std::optional<std::string> selected_version_id;
  std::int64_t version_count = 0;
};
// The item's text-edit row with its number of versions; nothing when the item was never edited.
Result<std::optional<PasteEditSummary>, StorageError> load_paste_edit_summary(Storage& storage, std::int64_t item_pk);

// `lanTransferReceived` is true, or the id is "lan-live-" and 64 lower-case hex digits.
bool is_lan_transfer_received(std::string_view id, const json::Value& unknown_json);
// The first n characters (Unicode scalar values) of the text, with "…" when any remain.
std::string truncate_preview(std::string_view text, std::size_t n);

}  // namespace tova
