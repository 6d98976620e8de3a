#include "automation/state/configure.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "automation/codes.h"
#include "automation/config/load.h"
#include "automation/endpoint/server.h"
#include "automation/endpoint/snapshot.h"
#include "automation/state/lock.h"
#include "automation/state/save.h"
#include "automation/state/token.h"
#include "commands/managed_state.h"
#include "core/hook_slot.h"
#include "settings/settings.h"

namespace tova::automation {

namespace {

constexpr std::size_t kConfigureMaxFolders = 32;
constexpr std::uint32_t kConfigureLowestPort = 1024;
constexpr std::uint32_t kConfigureHighestPort = 65535;

bool list_holds_path_equal(const std::vector<std::string>& list, std::string_view path) {
  for (const std::string& entry : list)
    if (paths_equal(entry, path)) return true;
  return false;
}

// A folder not allowed before, as its canonical absolute path; it must exist and be a directory
// (symbolic links followed).
Result<std::string> resolve_requested_folder(const std::string& text) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(text, ec);
  if (ec) return err(std::string(kTransferFolderUnavailable));
  if (!std::filesystem::is_directory(resolved, ec) || ec) return err(std::string(kTransferFolderUnavailable));
  return resolved.string();
}

bool folder_lists_path_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!paths_equal(a[i], b[i])) return false;
  return true;
}

HookSlot<CancelAssistantRuns>& cancel_assistant_runs_slot() {
  static HookSlot<CancelAssistantRuns> slot;
  return slot;
}

// Steps 6 to 13: the request merged into a copy of the loaded configuration, in the order whose
// first failure decides the error.
Result<Config> configure_merged_copy(const Config& loaded, const ConfigureRequest& request) {
  Config next = loaded;
  if (request.port) {
    if (*request.port < kConfigureLowestPort || *request.port > kConfigureHighestPort)
      return err(std::string(kTransferAiPortInvalid));
    next.port = static_cast<std::uint16_t>(*request.port);
  }
  TOVA_TRY(next.allowed_folders, merge_allowed_folders(loaded.allowed_folders, request.allowed_folders));
  next.ai_enabled = request.enabled;
  if (request.restrict_file_access) next.restrict_file_access = *request.restrict_file_access;
  if (request.permissions) next.permissions = *request.permissions;
  if (request.record_filter) {
    if (!validate_record_filter(*request.record_filter)) return err(std::string(kTransferAiRecordFilterInvalid));
    next.record_filter = *request.record_filter;
  }
  if (request.record_query_limits) {
    if (!validate_record_query_limits(*request.record_query_limits))
      return err(std::string(kTransferAiQueryLimitInvalid));
    next.record_query_limits = *request.record_query_limits;
  }
  // Whatever `enabled` says, so that the first saved configuration always carries a token.
  if (next.token.empty()) {
    TOVA_TRY(next.token, random_hex_token());
  }
  return next;
}

}  // namespace

Result<std::vector<std::string>> merge_allowed_folders(const std::vector<std::string>& current,
                                                       const std::vector<std::string>& requested) {
  std::vector<std::string> merged;
  for (const std::string& text : requested) {
    // An allowed folder stays as requested without a look at the disk, even when it has gone.
    std::string entry = text;
    if (!list_holds_path_equal(current, text)) {
      TOVA_TRY(entry, resolve_requested_folder(text));
    }
    if (!list_holds_path_equal(merged, entry)) merged.push_back(std::move(entry));
  }
  return merged;
}

Status<> apply_automation_config(LockedAutomation& locked, const Config& next, const AppHandle& app) {
  AutomationFields& fields = locked.fields();
  if (next.port < kConfigureLowestPort) return err(std::string(kTransferAiPortInvalid));
  if (!fields.settings) return err(std::string(kTransferSettingsReadFailed));
  const bool port_changed = next.port != fields.settings->port;

  // The new listener accepts before the old server is told to stop, and a failed start leaves the
  // running server as it was.
  std::shared_ptr<ServerHandle> started;
  endpoint::ListeningSocket test_bind;  // held to the end of the change, then closed
  if (next.ai_enabled) {
    if (port_changed || !fields.server) {
      TOVA_TRY(started, start_automation_server(app, next));
    }
  } else if (port_changed) {
    TOVA_TRY(test_bind, endpoint::bind_automation_listener(next.port));
  }

  if (!fields.settings_dir) return err(std::string(kTransferSettingsSaveFailed));
  // A server started above goes with `started` when the save fails.
  TOVA_CHECK(save_automation_settings(next, *fields.settings_dir));
  fields.settings = next;

  if (next.ai_enabled) {
    if (started) fields.server = std::move(started);
  } else {
    std::shared_ptr<ServerHandle> stopped = std::move(fields.server);
    stopped.reset();
  }
  if (fields.server) endpoint::refresh_endpoint_snapshot(fields.server->snapshot_tx, next);
  fields.last_error.reset();
  return ok_status();
}

bool access_differs(const Config& before, const Config& after) {
  // The record filter's every member (exclusions, tags and folders in order, the time window)
  // decides what AI may see.
  return before.permissions != after.permissions || before.record_filter != after.record_filter ||
         !folder_lists_path_equal(before.allowed_folders, after.allowed_folders) ||
         before.restrict_file_access != after.restrict_file_access;
}

void set_cancel_assistant_runs_hook(CancelAssistantRuns hook) { cancel_assistant_runs_slot().set(std::move(hook)); }

void cancel_assistant_runs(AssistantCancelReason reason) {
  if (const CancelAssistantRuns hook = cancel_assistant_runs_slot().get()) hook(reason);
}

void stop_assistant_runs_on_access_change(const Config& before, const Config& after) {
  if (access_differs(before, after)) cancel_assistant_runs(AssistantCancelReason::AccessChanged);
}

Result<DeviceTransferSettingsView> configure_ai_access(const AppHandle& app, const ConfigureRequest& request) {
  // Counted as they arrive, duplicates included, before any lock is taken.
  if (request.allowed_folders.size() > kConfigureMaxFolders) return err(std::string(kTransferTooManyFolders));
  // A plain mutex: it cannot be poisoned.
  std::lock_guard configuration(settings_write_lock());
  const std::shared_ptr<AutomationState> state = app.states ? app.states->try_get<AutomationState>() : nullptr;
  if (!state) return err(std::string(kTransferStateUnavailable));
  TOVA_TRY(LockedAutomation locked, lock_automation_state(*state));
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  const Config before = *loaded;
  TOVA_TRY(const Config next, configure_merged_copy(before, request));
  TOVA_CHECK(apply_automation_config(locked, next, app));

  // From here on the change is in effect. When the reload fails (the configuration folder moved
  // meanwhile), the saved configuration is what took effect, so it is what the answer and the
  // event show.
  DeviceTransferSettingsView view;
  if (auto reloaded = load_automation_settings(locked)) {
    stop_assistant_runs_on_access_change(before, **reloaded);
    view = settings_view_of(locked, **reloaded);
  } else {
    stop_assistant_runs_on_access_change(before, next);
    view = settings_view_of(locked, next);
  }
  emit_device_transfer_settings_changed(view);
  return view;
}

}  // namespace tova::automation
