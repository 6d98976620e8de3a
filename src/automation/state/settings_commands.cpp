/*
 * Reads and changes the cached AI-access settings and builds the JSON an AI client connects with.
 * Reads take only the automation lock; the two changes take settings_write_lock() first, load, get
 * a changed configuration saved and pass it to adopt_saved_settings, which updates the cache and a
 * running endpoint and announces the new view. The handlers at the end send those changes through
 * run_settings_task.
 */
#include "automation/state/settings_commands.h"

#include <memory>
#include <mutex>

#include "automation/codes.h"
#include "automation/commands.h"
#include "automation/config/load.h"
#include "automation/main_window.h"
#include "automation/state/endpoint_hook.h"
#include "automation/state/lock.h"
#include "automation/state/save.h"
#include "automation/state/token.h"
#include "commands/blocking_task.h"
#include "commands/command_registry.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "settings/settings.h"

namespace tova::automation {

// The static reference builds the description on the first call and hands out the same one
// afterwards, as the three below do. The string is the JSON key, so the member `authorization` is
// written as "Authorization".
const json::Record<McpAuthorizationHeaders>& describe(json::Tag<McpAuthorizationHeaders>) {
  static const auto& r = json::describe_record<McpAuthorizationHeaders>("McpAuthorizationHeaders", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("Authorization", &McpAuthorizationHeaders::authorization).required();
  });
  return r;
}

const json::Record<McpServerEntry>& describe(json::Tag<McpServerEntry>) {
  static const auto& r = json::describe_record<McpServerEntry>("McpServerEntry", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("type", &McpServerEntry::type).required();
    r.field("url", &McpServerEntry::url).required();
    r.field("headers", &McpServerEntry::headers).required();
  });
  return r;
}

const json::Record<McpServers>& describe(json::Tag<McpServers>) {
  static const auto& r = json::describe_record<McpServers>("McpServers", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("tovaline", &McpServers::tovaline).required();
  });
  return r;
}

const json::Record<McpClientConfig>& describe(json::Tag<McpClientConfig>) {
  static const auto& r = json::describe_record<McpClientConfig>("McpClientConfig", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("mcpServers", &McpClientConfig::mcp_servers).required();
  });
  return r;
}

namespace {

// The cached settings after a save: cached, handed to a running endpoint, shown to the main window.
Result<DeviceTransferSettingsView> adopt_saved_settings(LockedAutomation& locked, Config saved) {
  AutomationFields& fields = locked.fields();
  // The cache is filled first, since `saved` is empty-handed after the move and the endpoint and
  // the view must both see the new values.
  fields.settings = std::move(saved);
  if (fields.server) refresh_endpoint_access(*fields.server, *fields.settings);
  TOVA_TRY(DeviceTransferSettingsView view, device_transfer_settings_view(locked));
  // Sent while the callers still hold both locks, so that events leave in the order the changes
  // were made.
  emit_device_transfer_settings_changed(view);
  return view;
}

// The folder a save goes to: the one the cache was just loaded from.
Result<std::filesystem::path> loaded_settings_dir(const AutomationFields& fields) {
  // The callers load first, because the folder is known only once a load has succeeded.
  if (!fields.settings_dir) return err(std::string(kTransferStateUnavailable));
  return *fields.settings_dir;
}

}  // namespace

// The automation lock a failed body held is left poisoned by its guard.
CommandResult run_settings_task(CallContext& ctx, std::function<Result<DeviceTransferSettingsView>()> body) {
  return run_blocking_or_fail(
      ctx,
      [body = std::move(body)]() -> CommandResult {
        // An error from the body keeps its own code; the fallback below covers only a body that
        // delivers no result. The view is serialized after the body has returned and so released
        // its locks.
        TOVA_TRY(const DeviceTransferSettingsView view, body());
        return serialize_settings_view(view);
      },
      std::string(kTransferStateUnavailable));
}

Result<DeviceTransferSettingsView> read_device_transfer_settings(AutomationState& state) {
  TOVA_TRY(LockedAutomation locked, lock_automation_state(state));
  return device_transfer_settings_view(locked);
}

Result<McpClientConfig> device_transfer_ai_config(AutomationState& state, std::string_view caller_label) {
  TOVA_CHECK(require_main_window(caller_label));
  TOVA_TRY(LockedAutomation locked, lock_automation_state(state));
  TOVA_TRY(const Config* config, load_automation_settings(locked));
  // Checked before the token is read, so no credentials are handed out while AI access is off.
  if (!config->ai_enabled) return err(std::string(kTransferAiDisabled));
  McpClientConfig answer;
  answer.mcp_servers.tovaline.url = endpoint_url(config->port);
  // A token of "ab12" gives the header value "Bearer ab12".
  answer.mcp_servers.tovaline.headers.authorization = "Bearer " + config->token;
  return answer;
}

Result<DeviceTransferSettingsView> reset_ai_token(AutomationState& state) {
  // The configuration lock is a plain mutex: it cannot be poisoned.
  std::lock_guard configuration(settings_write_lock());
  // Taken second, as in configure_ai_access; the opposite order in one place could deadlock the
  // two.
  TOVA_TRY(LockedAutomation locked, lock_automation_state(state));
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  TOVA_TRY(const std::filesystem::path dir, loaded_settings_dir(locked.fields()));
  // A failure returns here, leaving the cache and a running endpoint with the old token.
  TOVA_TRY(Config renewed, regenerate_ai_token(*loaded, dir));
  return adopt_saved_settings(locked, std::move(renewed));
}

Result<DeviceTransferSettingsView> set_realtime_text(AutomationState& state, bool enabled) {
  std::lock_guard configuration(settings_write_lock());
  TOVA_TRY(LockedAutomation locked, lock_automation_state(state));
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  TOVA_TRY(const std::filesystem::path dir, loaded_settings_dir(locked.fields()));
  // The change is made on a copy, so a refused or failed save leaves the cached settings as they
  // were.
  Config changed = *loaded;
  changed.realtime_text_enabled = enabled;
  TOVA_CHECK(save_automation_settings(changed, dir));
  return adopt_saved_settings(locked, std::move(changed));
}

void register_settings_commands(CommandRegistry& registry) {
  registry.bind("get_device_transfer_settings", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    TOVA_TRY(const DeviceTransferSettingsView view, read_device_transfer_settings(*automation));
    return serialize_settings_view(view);
  });
  registry.bind("get_device_transfer_ai_config", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    TOVA_TRY(const McpClientConfig config, device_transfer_ai_config(*automation, ctx.webview_label()));
    return json::encode(config);
  });
  registry.bind("reset_device_transfer_ai_token", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    // Refused here, a call from another window never reaches the blocking pool or takes a lock.
    TOVA_CHECK(require_main_window(ctx.webview_label()));
    return run_settings_task(ctx, [automation] { return reset_ai_token(*automation); });
  });
  registry.bind("set_device_transfer_realtime", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto automation, ctx.state<AutomationState>("automation"));
    TOVA_TRY(const bool enabled, ctx.arg<bool>("enabled"));
    // Both values are captured by copy, so the body does not depend on the handler's locals.
    return run_settings_task(ctx, [automation, enabled] { return set_realtime_text(*automation, enabled); });
  });
}

}  // namespace tova::automation
