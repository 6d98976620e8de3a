// One endpoint request under the audit: the configuration lock held for the whole call, the
// access settings checked again, the activity row opened before and closed after the dispatcher,
// and the main window told that the history changed.
#include "automation/audit/audit.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "app_config/labels.h"
#include "app_diagnostics/app_diagnostics.h"
#include "automation/codes.h"
#include "automation/config/load.h"
#include "automation/endpoint/snapshot.h"
#include "automation/protocol/mcp.h"
#include "automation/state/lock.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova::automation {

namespace {

constexpr std::string_view kHistoryChangedEvent = "ai-operation-history-changed";

bool is_event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

// The configuration the call runs under, read again now that the configuration lock is held.
Result<Config> fresh_automation_config(AutomationState& automation) {
  TOVA_TRY(LockedAutomation locked, lock_automation_state(automation));
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  return *loaded;
}

// A call that ran but whose row stays "running": the response still goes out; the failure goes
// to standard error and, as its kind alone, to the application error log.
void report_unfinished_activity(const std::string& error) {
  std::fputs("AI activity receipt could not be finalized\n", stderr);
  record_app_diagnostic_event(classify_error_kind(AppDiagnosticOperation::HistoryWrite, error));
}

}  // namespace

Result<std::optional<json::Value>> handle_audited_mcp_request(const AppHandle& app, json::Value request,
                                                              const Config& admitted) {
  // A std::mutex: a holder that failed has released it on the way out, so it is never poisoned.
  // Nothing a tool call reaches takes it again.
  std::lock_guard configuration(settings_write_lock());
  auto automation = app.states ? app.states->try_get<AutomationState>() : nullptr;
  if (!automation) return err(std::string(kTransferStateUnavailable));
  TOVA_TRY(const Config fresh, fresh_automation_config(*automation));
  if (!fresh.ai_enabled || fresh.port != admitted.port || !endpoint::same_token(fresh.token, admitted.token))
    return err(std::string(kTransferAccessDenied));

  auto storage = app.states->try_get<StorageState>();
  if (!storage) return err(std::string(kTransferStateUnavailable));
  std::optional<ToolCallActivity> activity;
  {
    TOVA_TRY(StorageReadGuard store, read_storage_state(*storage));
    auto begun = begin_ai_operation(*store, request, kActivitySourceMcp);
    if (!begun) return err(std::string(kAiActivityUnavailable));
    activity = std::move(*begun);
  }

  // Closes the row (when the call has one) and tells the main window.
  auto close_activity = [&](const std::optional<json::Value>& response) {
    if (!activity) return;
    {
      auto store = read_storage_state(*storage);
      if (!store) {
        report_unfinished_activity(store.error());
      } else if (auto finished = finish_ai_operation(**store, *activity, response); !finished) {
        report_unfinished_activity(finished.error());
      }
    }
    (void)emit_to_main_window(kHistoryChangedEvent);
  };
  std::optional<json::Value> response;
  try {
    response = handle_mcp_request(std::move(request), fresh.permissions, app);
  } catch (...) {
    // A tool that threw gave no response: its row ends as a failed call instead of staying
    // "running", and the caller still sees the failure.
    close_activity(json::Value(json::Object{{"result", json::Object{{"isError", true}}}}));
    throw;
  }
  close_activity(response);
  return response;
}

Status<> emit_to_main_window(std::string_view name) { return emit_to_main_window(name, json::Value()); }

Status<> emit_to_main_window(std::string_view name, json::Value payload) {
  for (char c : name)
    if (!is_event_name_char(c)) return err("event name `" + std::string(name) + "` is not allowed");
  events().emit_to(kMainWindowLabel, name, std::move(payload));
  return ok_status();
}

}  // namespace tova::automation
