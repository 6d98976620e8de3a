#include "automation/state/view.h"

#include <fmt/format.h>

#include "automation/config/load.h"
#include "automation/state/lock.h"
#include "app_config/labels.h"
#include "core/events.h"
#include "core/json_record.h"

namespace tova::automation {

const json::Record<DeviceTransferSettingsView>& describe(json::Tag<DeviceTransferSettingsView>) {
  using V = DeviceTransferSettingsView;
  static const auto& r = json::describe_record<V>("DeviceTransferSettingsView", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("integrationVersion", &V::integration_version).required();
    r.field("realtimeTextEnabled", &V::realtime_text_enabled).required();
    r.field("aiEnabled", &V::ai_enabled).required();
    // The grants, filter and limits go out through the writers other subsystems describe them with.
    r.field("permissions", &V::permissions).required().write_with(serialize_permissions);
    r.field("recordFilter", &V::record_filter).required().write_with(serialize_record_filter);
    r.field("recordQueryLimits", &V::record_query_limits).required().write_with(serialize_record_query_limits);
    r.field("running", &V::running).required();
    r.field("port", &V::port).required();
    r.field("endpoint", &V::endpoint).required();
    r.field("allowedFolders", &V::allowed_folders).required();
    r.field("restrictFileAccess", &V::restrict_file_access).required();
    r.field("error", &V::error).required();
    r.field("automationVersion", &V::automation_version).required();
  });
  return r;
}

std::string endpoint_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

Result<DeviceTransferSettingsView> device_transfer_settings_view(LockedAutomation& locked) {
  TOVA_TRY(const Config* loaded, load_automation_settings(locked));
  return settings_view_of(locked, *loaded);
}

DeviceTransferSettingsView settings_view_of(const LockedAutomation& locked, const Config& config) {
  // Only what the view shows is taken; the token never leaves the cache here.
  const AutomationFields& fields = locked.fields();
  DeviceTransferSettingsView view;
  view.realtime_text_enabled = config.realtime_text_enabled;
  view.ai_enabled = config.ai_enabled;
  view.permissions = config.permissions;
  view.record_filter = config.record_filter;
  view.record_query_limits = config.record_query_limits;
  view.running = fields.server != nullptr;
  view.port = config.port;
  view.endpoint = endpoint_url(config.port);
  view.allowed_folders = config.allowed_folders;
  view.restrict_file_access = config.restrict_file_access;
  view.error = fields.last_error;
  view.automation_version = locked.state().automation_version;
  return view;
}

json::Value serialize_settings_view(const DeviceTransferSettingsView& view) { return json::encode(view); }

void emit_device_transfer_settings_changed(const DeviceTransferSettingsView& view) {
  events().emit_to(kMainWindowLabel, "device-transfer-settings-changed", serialize_settings_view(view));
}

}  // namespace tova::automation
