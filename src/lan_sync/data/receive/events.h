// The events of a receive, to the window "main".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


namespace tova::lan_sync {

// What a receive changed in the history; every list is present, empty when nothing of its kind
// arrived.
struct HistoryChangeSummary {
  std::vector<std::string> received_ids;
  std::vector<std::string> created_image_ids;
  std::vector<std::string> received_paste_ids;
  std::vector<std::string> created_paste_ids;
  std::vector<std::string> received_path_ids;
  std::vector<std::string> created_path_ids;
  std::vector<std::string> archived_ids;
  bool auxiliary_changed = false;
  bool operator==(const HistoryChangeSummary&) const = default;
};

// The report of a clipboard copy of received items.
struct LanClipboardReport {
  std::string kind;  // "files" or "text"
  bool success = false;
  std::uint64_t count = 0;
  std::string name;
  bool operator==(const LanClipboardReport&) const = default;
};

inline constexpr std::string_view kLanSyncReceivedEvent = "lan-sync-received";
inline constexpr std::string_view kLanSyncHistoryChangedEvent = "lan-sync-history-changed";
inline constexpr std::string_view kLanSyncClipboardEvent = "lan-sync-clipboard";
inline constexpr std::string_view kLanTransferClipboardEvent = "lan-transfer-clipboard";

// "lan-sync-received" with {receivedAt: now in milliseconds}, only when the sound switch is on
// (the caller read the settings; unreadable settings count as off).
void emit_lan_sync_received(bool receive_sound_enabled);
// "lan-sync-history-changed" with the summary.
void emit_lan_sync_history_changed(const HistoryChangeSummary& summary);
// `event` ("lan-sync-clipboard" or "lan-transfer-clipboard") with the report.
void emit_lan_clipboard_event(std::string_view event, const LanClipboardReport& report);

}  // namespace tova::lan_sync
