#include "automation/tools/access.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app_config/app_context.h"
#include "automation/config/model.h"
#include "automation/device/targets.h"
#include "automation/state/fields.h"
#include "automation/state/lock.h"
#include "automation/state/view.h"
#include "automation/tools/assistant_services.h"
#include "automation/tools/device_args.h"
#include "automation/tools/device_services.h"
#include "automation/tools/device_tools.h"
#include "core/json_record.h"
#include "lan_sync/status/lan_status.h"

namespace tova::automation {

const std::string_view kPrivateRecordAccessRule =
    "Redact allows only validated text with [REDACTED] placeholders and requires workspace text permission. "
    "Private images, paths, versions, tags, groups and mutations remain unavailable. "
    "Missing or stale detection stays excluded. "
    "Search and pagination use redacted text. "
    "Never infer a missing value.";

namespace {

constexpr std::string_view kAccessTakesNoArguments = "get_ai_access takes no arguments";
constexpr std::string_view kDevicesTakeNoArguments = "list_devices takes no arguments";
constexpr std::string_view kWorkspaceWrites = "authorized-with-local-review";
constexpr std::string_view kReferenceFolderScope = "direct-parent; subfolders are separate; references only";
// The marker that narrows the sync tag's exclusion; a switch, not a hidden tag, so it is not counted.
constexpr std::string_view kAccessSyncOnlyMarker = "system:sync-only";

bool access_takes_no_arguments(const json::Value& arguments) {
  return arguments.is_object() && arguments.as_object().empty();
}

json::Value access_optional_ms(const std::optional<std::int64_t>& ms) {
  return ms ? json::Value(static_cast<long long>(*ms)) : json::Value(nullptr);
}

}  // namespace

json::Value describe_record_filter(const Config& settings) {
  const RecordFilter& filter = settings.record_filter;
  const auto tag_count = std::count_if(filter.excluded_tag_ids.begin(), filter.excluded_tag_ids.end(),
                                       [](const std::string& id) { return id != kAccessSyncOnlyMarker; });
  json::Object out;
  out.append("privateRecordsExcluded", filter.private_records == PrivateRecordsMode::Exclude);
  out.append("privateRecords", json::encode(filter.private_records));
  out.append("privateRecordAccess", kPrivateRecordAccessRule);
  out.append("excludeFavorites", filter.exclude_favorites);
  out.append("excludeGrouped", filter.exclude_grouped);
  out.append("excludeArchived", filter.exclude_archived);
  out.append("excludedTagCount", static_cast<unsigned long long>(tag_count));
  out.append("excludedReferenceFolderCount",
             static_cast<unsigned long long>(filter.excluded_reference_folders.size()));
  out.append("referenceFolderScope", kReferenceFolderScope);
  out.append("fromMs", access_optional_ms(filter.from_ms));
  out.append("toMs", access_optional_ms(filter.to_ms));
  out.append("timeRange", "[fromMs,toMs)");
  out.append("timeFields", json::Object{{"ocr", "timestamp_ms"}, {"paste", "modified_at_ms"},
                                        {"path_ref", "created_at_ms"}});
  out.append("editableByAi", false);
  return json::Value(std::move(out));
}

json::Value describe_record_query_limits(const RecordQueryLimits& limits) {
  return serialize_record_query_limits(limits);
}

Result<json::Value> get_ai_access(const DeviceToolCall& call, const json::Value& arguments) {
  if (!access_takes_no_arguments(arguments)) return err(std::string(kAccessTakesNoArguments));
  TOVA_TRY(LockedAutomation locked, lock_automation_state(*call.automation));
  TOVA_TRY(const Config settings, recheck_tool_permission(locked, "get_ai_access"));
  // Settings that cannot be read grant nothing: the diagnosis is reported as not allowed.
  const Result<bool> diagnosis = read_assistant_allow_settings_diagnosis();
  json::Object out;
  out.append("integrationVersion", kIntegrationVersion);
  out.append("appVersion", kVersionText);
  out.append("permissions", serialize_permissions(settings.permissions));
  out.append("allowSettingsDiagnosis", diagnosis.ok() && *diagnosis);
  out.append("workspaceWrites", kWorkspaceWrites);
  out.append("recordFilter", describe_record_filter(settings));
  out.append("recordQueryLimits", describe_record_query_limits(settings.record_query_limits));
  return json::Value(std::move(out));
}

Result<json::Value> list_devices(const DeviceToolCall& call, const json::Value& arguments) {
  if (!access_takes_no_arguments(arguments)) return err(std::string(kDevicesTakeNoArguments));
  const lan_sync::LanSyncStatus status = call.services->status_snapshot();
  TOVA_TRY(LockedAutomation locked, lock_automation_state(*call.automation));
  TOVA_TRY(const Config settings, recheck_tool_permission(locked, "list_devices"));
  const Target default_target = default_transfer_target(status, locked.fields().device_targets);
  json::Object out;
  out.append("connection", status.state);
  out.append("localDeviceId", status.local_peer_id ? json::Value(*status.local_peer_id) : json::Value(nullptr));
  out.append("devices", device_list_entries(status));
  out.append("defaultTarget", json::encode(default_target));
  out.append("realtimeTextEnabled", settings.realtime_text_enabled);
  return json::Value(std::move(out));
}

Result<json::Value> run_guide_tool(const DeviceToolCall& call, std::string_view tool, const json::Value& arguments) {
  const AssistantServices services = assistant_services();
  if (tool == "search_app_guide") return services.search_app_guide(arguments);
  return services.get_settings_diagnosis(call.app, arguments);
}

}  // namespace tova::automation
