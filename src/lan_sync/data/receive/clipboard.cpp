#include "lan_sync/data/receive/clipboard.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "lan_sync/local/path_reference.h"
#include "lan_sync/data/receive/events.h"
#include "lan_sync/session/storage_session.h"
#include "storage/assets.h"
#include "storage/received_paths.h"
#include "storage/record_kind.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
constexpr std::string_view kTransferMarker = ":transfer-";
constexpr std::string_view kTransferFilesMarker = ":transfer-files-";
constexpr std::size_t kTransferIdLength = 36;

using PathResult = Result<std::optional<std::filesystem::path>, StorageError>;

PathResult verified_asset_path(Storage& storage, std::optional<std::int64_t> asset_file_pk) {
  if (!asset_file_pk) return std::optional<std::filesystem::path>();
  return resolve_asset_occurrence(storage, *asset_file_pk);
}

// A received reference's own path counts only while it lies inside the data folder (a moved or
// edited reference may point anywhere); otherwise its managed copy stands for it.
PathResult path_reference_file(Storage& storage, const PathReferenceRow& row) {
  if (!is_lan_received(RecordKind::PathRef, row.id, row.unknown_json)) return std::optional(std::filesystem::path(row.original_path));
  TOVA_TRY(const std::filesystem::path root, sync_data_directory(storage));
  if (auto inside = received_original_within(root, row.original_path)) return inside;
  // Only a managed copy counts: an external path is as untrusted as the original.
  if (!row.backup_asset_file_pk) return std::optional<std::filesystem::path>();
  TOVA_TRY(const auto backup, fetch_asset_file(storage, *row.backup_asset_file_pk));
  if (!backup || !backup->managed_path) return std::optional<std::filesystem::path>();
  return verified_asset_path(storage, row.backup_asset_file_pk);
}

// One or more decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_transfer_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A non-empty text before the first `marker`, then exactly 36 hexadecimal digits or "-".
bool has_transfer_id_after(std::string_view key, std::string_view marker) {
  const auto at = key.find(marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view id = key.substr(at + marker.size());
  return id.size() == kTransferIdLength && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

}  // namespace

PoisonMutex& received_clipboard_mutex() {
  static PoisonMutex mutex;
  return mutex;
}

Result<std::optional<std::filesystem::path>, StorageError> resolve_received_clipboard_path(Storage& storage,
                                                                                          const ApplyOutcome& outcome) {
  if (!outcome.content_received) return std::optional<std::filesystem::path>();
  switch (outcome.record_kind) {
    case SyncRecordKind::Ocr: {
      TOVA_TRY(const auto record, fetch_active_history_record(storage, outcome.local_id, false));
      if (!record) return std::optional<std::filesystem::path>();
      return verified_asset_path(storage, record->image_asset_file_pk);
    }
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage: {
      TOVA_TRY(const auto item, fetch_paste_item(storage, outcome.local_id));
      if (!item) return std::optional<std::filesystem::path>();
      return verified_asset_path(storage, item->asset_file_pk);
    }
    case SyncRecordKind::PathFile: {
      TOVA_TRY(const auto reference, load_path_reference(storage, outcome.local_id));
      if (!reference) return std::optional<std::filesystem::path>();
      return path_reference_file(storage, *reference);
    }
  }
  return std::optional<std::filesystem::path>();
}

std::string strip_verbatim_path_prefix(std::string_view path) {
  if (!path.starts_with(kVerbatimPrefix)) return std::string(path);
  const std::string_view rest = path.substr(kVerbatimPrefix.size());
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (rest.size() >= 4 && lower(rest[0]) == 'u' && lower(rest[1]) == 'n' && lower(rest[2]) == 'c' && rest[3] == '\\')
    return "\\\\" + std::string(rest.substr(4));
  const char drive = lower(rest.empty() ? '\0' : rest[0]);
  if (rest.size() >= 3 && drive >= 'a' && drive <= 'z' && rest[1] == ':' && rest[2] == '\\') return std::string(rest);
  return std::string(path);
}

std::optional<TransferClipboardSlot> transfer_clipboard_slot(std::string_view change_key) {
  const auto marker = change_key.find(kTransferMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  if (has_transfer_id_after(change_key, kTransferMarker))
    return TransferClipboardSlot{std::string(change_key), 1, 0};

  const auto first = change_key.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = change_key.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto count = parse_transfer_number(change_key.substr(0, first));
  const auto index = parse_transfer_number(change_key.substr(first + 1, second - first - 1));
  if (!count || !index || *index >= *count) return std::nullopt;
  const std::string_view rest = change_key.substr(second + 1);
  if (!has_transfer_id_after(rest, kTransferFilesMarker)) return std::nullopt;
  return TransferClipboardSlot{std::string(rest) + "-" + std::to_string(*count), *count, *index};
}

std::optional<CompletedTransferBatch> add_transfer_clipboard_file(std::deque<ClipboardBatch>& batches,
                                                                  const TransferClipboardSlot& slot, std::string path,
                                                                  std::string name) {
  auto batch = std::ranges::find(batches, slot.batch_key, &ClipboardBatch::batch_key);
  if (batch == batches.end()) {
    if (batches.size() >= kMaxPendingClipboardBatches) batches.pop_front();
    batches.push_back(ClipboardBatch{slot.batch_key, {}});
    batch = std::prev(batches.end());
  }
  batch->items[slot.index] = ClipboardBatchItem{std::move(path), std::move(name)};
  if (batch->items.size() < slot.count) return std::nullopt;

  CompletedTransferBatch done;
  done.count = slot.count;
  done.name = batch->items.begin()->second.name;
  for (const auto& [index, item] : batch->items) {
    if (index != batch->items.begin()->first) done.text.push_back('\n');
    done.text += item.path;
  }
  batches.erase(batch);
  return done;
}

void copy_lan_transfer_to_clipboard(const std::function<Result<bool>(const std::string&)>& write_clipboard,
                                    const CompletedTransferBatch& batch) {
  const auto written = write_clipboard(batch.text);
  if (written && !*written) return;
  emit_lan_clipboard_event(kLanTransferClipboardEvent, LanClipboardReport{"files", written.ok(), batch.count, batch.name});
}

}  // namespace tova::lan_sync
