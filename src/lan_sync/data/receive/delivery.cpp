#include "lan_sync/data/receive/delivery.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "commands/shell_utils.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/data/receive/apply.h"
#include "lan_sync/data/receive/cleanup.h"
#include "lan_sync/data/receive/clipboard.h"
#include "lan_sync/data/receive/events.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/lan_status.h"
#include "storage/retention.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

constexpr std::string_view kTransferKeyMarker = ":transfer-";

// A received file the transfer clipboard copy may take.
struct TransferClipboardItem {
  std::string key;
  std::string path;
  std::string name;
};
// A received file the sync clipboard copy may take.
struct SyncClipboardCandidate {
  std::string path;
  SyncRecordKind kind = SyncRecordKind::Ocr;
};

// What one call collects while it applies.
struct DeliveryTally {
  HistoryChangeSummary summary;
  bool received_any = false;
  std::optional<std::string_view> workspace;
  std::vector<TransferClipboardItem> transfer_items;
  std::vector<SyncClipboardCandidate> sync_candidates;
  std::optional<std::string> error;
  // The settings as the batch began (none: unreadable); a synchronised record's file is looked
  // up only when its kind's copy setting is on, since finding it reads and hashes the file.
  std::optional<ReceivedCopySettings> copy_settings;
};

std::string storage_changed_text() { return StorageError::invalid_data(std::string(kSyncStorageChanged)).display(); }

// Whether the scope takes a synchronised change at all (before its parts are trimmed).
bool sync_change_allowed(const SyncScope& scope, const SyncChange& change) {
  if (!kind_gate_open(scope, change.record_kind)) return false;
  if (!change.collected || collected_switch(scope, change.record_kind)) return true;
  return change.organization && change.organization->selected.has_value();
}

bool copy_setting_on(const ReceivedCopySettings& settings, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::Ocr: return settings.copy_image_paths;
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage: return settings.copy_paste_paths;
    case SyncRecordKind::PathFile: return settings.copy_file_paths;
  }
  return false;
}

SessionKindTables& session_tables_of_kind(SyncStorageSession& session, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::Ocr: return session.images;
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage: return session.pastes;
    case SyncRecordKind::PathFile: return session.paths;
  }
  return session.images;
}

std::string_view workspace_of(SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::Ocr: return "image";
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage: return "paste";
    case SyncRecordKind::PathFile: return "path";
  }
  return "image";
}

void sort_unique_ids(std::vector<std::string>& ids) {
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The display name of a transferred file: the change's file name, else the path's last component.
std::string transfer_display_name(const SyncChange& change, const std::filesystem::path& path) {
  if (change.file) return change.file->name;
  return lossy_utf8(path.filename().native());
}

// Takes one applied outcome into the tally.
void record_outcome(DeliveryTally& tally, SyncStorageSession& session, Storage& storage, const SyncChange& change,
                    bool transfer, const ApplyOutcome& outcome) {
  if (transfer) {
    // A transferred record is never offered back to the group.
    session_tables_of_kind(session, outcome.record_kind).skipped.insert(outcome.local_id);
    session_tables_of_kind(session, change.record_kind).skipped.insert(outcome.local_id);
    session.applied_transfer_keys.insert(change.key);
  }
  if (outcome.created) tally.workspace = workspace_of(outcome.record_kind);
  if (outcome.content_received) tally.received_any = true;

  const bool wanted =
      transfer || (tally.copy_settings && copy_setting_on(*tally.copy_settings, outcome.record_kind));
  auto file = wanted ? resolve_received_clipboard_path(storage, outcome)
                     : Result<std::optional<std::filesystem::path>, StorageError>(std::nullopt);
  if (transfer) {
    if (file && *file)
      tally.transfer_items.push_back({change.key, (*file)->string(), transfer_display_name(change, **file)});
  } else if (!file) {
    std::fprintf(stderr, "Could not resolve a synced clipboard path: %s\n", file.error().display().c_str());
  } else if (*file) {
    tally.sync_candidates.push_back({(*file)->string(), outcome.record_kind});
  }

  HistoryChangeSummary& s = tally.summary;
  switch (outcome.record_kind) {
    case SyncRecordKind::Ocr:
      s.received_ids.push_back(outcome.local_id);
      if (outcome.created) s.created_image_ids.push_back(outcome.local_id);
      break;
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage:
      s.received_paste_ids.push_back(outcome.local_id);
      if (outcome.created) s.created_paste_ids.push_back(outcome.local_id);
      s.auxiliary_changed = true;
      break;
    case SyncRecordKind::PathFile:
      s.received_path_ids.push_back(outcome.local_id);
      if (outcome.created) s.created_path_ids.push_back(outcome.local_id);
      s.auxiliary_changed = true;
      break;
  }
  s.archived_ids.insert(s.archived_ids.end(), outcome.archived_ids.begin(), outcome.archived_ids.end());
  if (outcome.auxiliary_changed()) s.auxiliary_changed = true;
}

// Applies the events in order into the tally; stops at the first error that is not the change's
// own fault.
void apply_events(DeliveryTally& tally, const ReceivedChangeAppliers& appliers, SyncStorageSession& session,
                  Storage& storage, std::vector<SyncEvent>& events, const SyncScope& scope,
                  const RetentionSettings& retention) {
  for (SyncEvent& event : events) {
    SyncChange& change = event.change;
    const bool transfer = event.one_time;
    if (transfer) {
      if (!change.created || change.key.find(kTransferKeyMarker) == std::string::npos) {
        tally.error = std::string(kSyncInvalidData);
        return;
      }
      if (session.applied_transfer_keys.contains(change.key)) continue;
    } else if (!apply_receive_rule_to_change(scope, change, sync_change_allowed(scope, change))) {
      continue;
    }
    auto applied = apply_received_change(session, storage, change, retention, appliers);
    if (!applied) {
      tally.error = std::move(applied).error();
      return;
    }
    if (!*applied) continue;
    const ApplyOutcome& outcome = **applied;
    if (outcome.refused) {
      // Skipped alone: the user sees it among the file warnings; the batch goes on.
      add_file_warning(session.file_warnings, outcome.refused->key, outcome.refused->text);
      continue;
    }
    record_outcome(tally, session, storage, change, transfer, outcome);
  }
}

void copy_sync_candidates(const ReceivedDeliveryEnvironment& environment, const std::vector<SyncClipboardCandidate>& candidates,
                          const SyncScope& session_scope) {
  PoisonLock lock(received_clipboard_mutex());
  auto settings = environment.settings();
  if (!settings) return;
  const ReceivedStatusView status = environment.status();
  if (status.state != kLanStateConnected && status.state != kLanStateHosting) return;
  const SyncScope scope = combine_sending_rules(session_scope, status.scope);

  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const SyncClipboardCandidate& candidate : candidates) {
    if (!kind_gate_open(scope, candidate.kind) || !copy_setting_on(*settings, candidate.kind)) continue;
    std::string text = strip_verbatim_path_prefix(candidate.path);
    if (seen.insert(text).second) paths.push_back(std::move(text));
  }
  if (paths.empty()) return;
  std::string joined;
  for (const std::string& path : paths) {
    if (&path != &paths.front()) joined.push_back('\n');
    joined += path;
  }
  const auto written = environment.write_clipboard(joined);
  if (written && !*written) return;
  emit_lan_clipboard_event(kLanSyncClipboardEvent, LanClipboardReport{"files", written.ok(), paths.size(), ""});
}

void copy_transfer_item(const ReceivedDeliveryEnvironment& environment, SyncStorageSession& session,
                        const TransferClipboardItem& item) {
  PoisonLock lock(received_clipboard_mutex());
  auto settings = environment.settings();
  if (!settings || !settings->copy_transfer_files) {
    session.pending_clipboard_batches.clear();
    return;
  }
  const auto slot = transfer_clipboard_slot(item.key);
  if (!slot) return;
  auto complete =
      add_transfer_clipboard_file(session.pending_clipboard_batches, *slot, strip_verbatim_path_prefix(item.path), item.name);
  if (complete) copy_lan_transfer_to_clipboard(environment.write_clipboard, *complete);
}

Result<RetentionSettings> batch_retention(const ReceivedDeliveryEnvironment& environment) {
  if (environment.retention) return environment.retention();
  auto loaded = load_retention_settings();
  if (!loaded) return err(loaded.error().display());
  return std::move(loaded).value();
}

// No events: only the asset clean-up, on the session's own store.
Result<std::uint64_t> clean_up_only(const StorageState& storage, const std::filesystem::path& database_path) {
  auto exclusive = write_storage_state(storage);
  if (!exclusive) return err(std::move(exclusive).error());
  if (!check_session_database(exclusive->operator->(), database_path)) return err(storage_changed_text());
  run_lan_asset_cleanup(*exclusive);
  return std::uint64_t{0};
}

}  // namespace

Result<std::uint64_t> deliver_received_events(const ReceivedDeliveryEnvironment& environment,
                                              const ReceivedChangeAppliers& appliers, SyncStorageSession& session,
                                              const StorageState& storage,
                                              const std::filesystem::path& database_path,
                                              std::vector<SyncEvent> events, const SyncScope& scope) {
  if (events.empty()) return clean_up_only(storage, database_path);
  TOVA_TRY(const RetentionSettings retention, batch_retention(environment));

  DeliveryTally tally;
  if (auto settings = environment.settings()) tally.copy_settings = *settings;
  {
    auto shared = read_storage_state(storage);
    if (!shared) return err(std::move(shared).error());
    if (!check_session_database(shared->operator->(), database_path)) return err(storage_changed_text());
    apply_events(tally, appliers, session, **shared, events, scope, retention);
  }
  HistoryChangeSummary& summary = tally.summary;
  for (auto* ids : {&summary.received_ids, &summary.received_paste_ids, &summary.created_paste_ids,
                    &summary.received_path_ids, &summary.created_path_ids, &summary.archived_ids})
    sort_unique_ids(*ids);
  // The collection needs the store exclusively, so it runs once the batch let go of it.
  run_lan_asset_cleanup(storage);

  if (!tally.error && tally.received_any) {
    auto settings = environment.settings();
    emit_lan_sync_received(settings && settings->receive_sound);
  }
  if (tally.workspace) emit_workspace_content_added(*tally.workspace, "background");
  if (!tally.sync_candidates.empty()) copy_sync_candidates(environment, tally.sync_candidates, scope);
  for (const TransferClipboardItem& item : tally.transfer_items) copy_transfer_item(environment, session, item);
  const std::uint64_t received =
      summary.received_ids.size() + summary.received_paste_ids.size() + summary.received_path_ids.size();
  if (received > 0) emit_lan_sync_history_changed(summary);
  if (tally.error) return err(std::move(*tally.error));
  return received;
}

Result<std::uint64_t> DeliveryFollowUpSteps::deliver(SyncStorageSession& storage_session, const StorageState& storage,
                                                    const std::filesystem::path& database_path,
                                                    std::vector<SyncEvent> events, const SyncScope& scope) const {
  return deliver_received_events(environment_, appliers_, storage_session, storage, database_path, std::move(events),
                                 scope);
}

}  // namespace tova::lan_sync
