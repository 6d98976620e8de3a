#include "lan_sync/data/receive/events.h"

#include "core/clock.h"
#include "core/events.h"
#include "core/json_record.h"

namespace tova::lan_sync {

namespace {

struct ReceivedNotice {
  std::int64_t received_at = 0;  // milliseconds since the Unix epoch
};

const json::Record<ReceivedNotice>& describe(json::Tag<ReceivedNotice>) {
  static const auto& r = json::describe_record<ReceivedNotice>(
      "ReceivedNotice", [](auto& r) { r.field("receivedAt", &ReceivedNotice::received_at); });
  return r;
}

}  // namespace

const json::Record<HistoryChangeSummary>& describe(json::Tag<HistoryChangeSummary>) {
  static const auto& r = json::describe_record<HistoryChangeSummary>("HistoryChangeSummary", [](auto& r) {
    r.field("receivedIds", &HistoryChangeSummary::received_ids);
    r.field("createdImageIds", &HistoryChangeSummary::created_image_ids);
    r.field("receivedPasteIds", &HistoryChangeSummary::received_paste_ids);
    r.field("createdPasteIds", &HistoryChangeSummary::created_paste_ids);
    r.field("receivedPathIds", &HistoryChangeSummary::received_path_ids);
    r.field("createdPathIds", &HistoryChangeSummary::created_path_ids);
    r.field("archivedIds", &HistoryChangeSummary::archived_ids);
    r.field("auxiliaryChanged", &HistoryChangeSummary::auxiliary_changed);
  });
  return r;
}

const json::Record<LanClipboardReport>& describe(json::Tag<LanClipboardReport>) {
  static const auto& r = json::describe_record<LanClipboardReport>("LanClipboardReport", [](auto& r) {
    r.field("kind", &LanClipboardReport::kind);
    r.field("success", &LanClipboardReport::success);
    r.field("count", &LanClipboardReport::count);
    r.field("name", &LanClipboardReport::name);
  });
  return r;
}

void emit_lan_sync_received(bool receive_sound_enabled) {
  if (!receive_sound_enabled) return;
  events().emit_to("main", kLanSyncReceivedEvent, json::encode(ReceivedNotice{clock().now_ms()}));
}

void emit_lan_sync_history_changed(const HistoryChangeSummary& summary) {
  events().emit_to("main", kLanSyncHistoryChangedEvent, json::encode(summary));
}

void emit_lan_clipboard_event(std::string_view event, const LanClipboardReport& report) {
  events().emit_to("main", event, json::encode(report));
}

}  // namespace tova::lan_sync
