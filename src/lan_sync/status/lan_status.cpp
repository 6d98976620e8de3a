#include "lan_sync/status/lan_status.h"

#include <mutex>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/status/sending_rules.h"

namespace tova::lan_sync {

const json::Record<IncomingFileStatus>& describe(json::Tag<IncomingFileStatus>) {
  static const auto& r = json::describe_record<IncomingFileStatus>("IncomingFileStatus", [](auto& r) {
    r.field("sequence", &IncomingFileStatus::sequence);
    r.field("peerId", &IncomingFileStatus::peer_id);
    r.field("peerName", &IncomingFileStatus::peer_name);
    r.field("name", &IncomingFileStatus::name);
    r.field("size", &IncomingFileStatus::size);
    r.field("bytes", &IncomingFileStatus::bytes);
    r.field("phase", &IncomingFileStatus::phase);
    r.field("error", &IncomingFileStatus::error);
  });
  return r;
}

const json::Record<SelectionReport>& describe(json::Tag<SelectionReport>) {
  static const auto& r = json::describe_record<SelectionReport>("SelectionReport", [](auto& r) {
    r.field("eligible", &SelectionReport::eligible);
    r.field("skippedExisting", &SelectionReport::skipped_existing);
    r.field("skippedCategory", &SelectionReport::skipped_category);
  });
  return r;
}

const json::Record<LanSyncStatus>& describe(json::Tag<LanSyncStatus>) {
  static const auto& r = json::describe_record<LanSyncStatus>("LanSyncStatus", [](auto& r) {
    r.field("state", &LanSyncStatus::state);
    r.field("deviceName", &LanSyncStatus::device_name);
    r.field("localPeerId", &LanSyncStatus::local_peer_id);
    r.field("coordinatorPeerId", &LanSyncStatus::coordinator_peer_id);
    r.field("invitation", &LanSyncStatus::invitation);
    r.field("intervalSeconds", &LanSyncStatus::interval_seconds);
    // The scope's own description: the bytes serialize_sync_scope writes after its key.
    r.field("scope", &LanSyncStatus::scope);
    r.field("peers", &LanSyncStatus::peers);
    r.field("lastSyncAt", &LanSyncStatus::last_sync_at);
    r.field("error", &LanSyncStatus::error);
    r.field("sentChanges", &LanSyncStatus::sent_changes);
    r.field("receivedChanges", &LanSyncStatus::received_changes);
    r.field("fileWarnings", &LanSyncStatus::file_warnings);
    r.field("incomingFiles", &LanSyncStatus::incoming_files).omit_empty();
    r.field("fileSession", &LanSyncStatus::file_session).omit_empty();
    r.field("activeFileTransfers", &LanSyncStatus::active_file_transfers).omit_empty();
    r.field("selectionReport", &LanSyncStatus::selection_report);
  });
  return r;
}

std::string serialize_lan_sync_status(const LanSyncStatus& status) { return json::encode_text(status); }

SyncScope initial_lan_sync_scope(const SelectionRule& selection) {
  SyncScope scope;
  scope.selection = selection;
  scope.images = true;
  scope.ocr = true;
  scope.favorites = true;
  scope.annotations = true;
  scope.paste_text = true;
  scope.paste_images = true;
  scope.paste_favorites = true;
  scope.file_favorites = true;
  return scope;
}

LanSyncStatus initial_lan_sync_status(std::string device_name, const Result<SelectionRule>& sending_rule) {
  LanSyncStatus status;
  status.device_name = std::move(device_name);
  status.scope = initial_lan_sync_scope(sending_rule ? *sending_rule : fallback_selection_rule());
  if (!sending_rule) status.error = std::string(kSyncSendingLoadFailed);
  return status;
}

LanSyncStatus lan_sync_status_snapshot(const LanSyncStatusHandle& handle) {
  // A plain lock: reading cannot leave the record half-changed, so it neither checks nor sets
  // the poison mark.
  std::lock_guard lock(handle.mutex);
  return handle.status;
}

bool retry_sending_rules_load(LanSyncStatusHandle& handle, const std::function<Result<SelectionRule>()>& load) {
  PoisonLock lock(handle.mutex);
  if (handle.status.error != kSyncSendingLoadFailed) return false;
  auto rule = load();
  if (!rule) return false;
  handle.status.scope.selection = std::move(rule).value();
  end_sending_load_failure(handle);
  return true;
}

void keep_sending_load_error(LanSyncStatusHandle& handle) {
  if (handle.sending_load_failed && !handle.status.error) handle.status.error = std::string(kSyncSendingLoadFailed);
}

void end_sending_load_failure(LanSyncStatusHandle& handle) {
  handle.sending_load_failed = false;
  if (handle.status.error == kSyncSendingLoadFailed) handle.status.error.reset();
}

}  // namespace tova::lan_sync
