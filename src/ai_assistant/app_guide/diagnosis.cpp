#include "ai_assistant/app_guide/diagnosis.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai_assistant/app_guide/categories.h"
#include "ai_assistant/settings/model.h"
#include "automation/config/model.h"
#include "automation/codes.h"
#include "automation/state/lock.h"
#include "automation/state/view.h"
#include "commands/managed_state.h"
#include "lan_sync/lan_state.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "lan_sync/status/lan_status.h"
#include "settings/settings.h"
#include "storage/config_dir.h"

namespace tova::ai_assistant {

namespace {

struct SettingsDiagnosisArgs {
  std::optional<std::string> category;
};

const json::Record<SettingsDiagnosisArgs>& describe(json::Tag<SettingsDiagnosisArgs>) {
  static const auto& r = json::describe_record<SettingsDiagnosisArgs>(
      "SettingsDiagnosisArgs", [](json::Record<SettingsDiagnosisArgs>& r) {
        r.unknown_keys(json::UnknownKeys::Refuse).repeated_keys(json::RepeatedKeys::Refuse).positional(false);
        r.field("category", &SettingsDiagnosisArgs::category);
      });
  return r;
}

constexpr std::string_view kDiagnosisNote =
    "Contains only non-sensitive boolean/enum switch states; paths, keys, tokens, hosts, and user content are "
    "excluded.";
constexpr std::string_view kDiagnosisDenied =
    "AI permission denied for settings diagnosis. Enable 'Settings state diagnosis' in Tovaline > AI access.";

json::Object general_section(const AppSettings& s) {
  json::Object o;
  o.append("language", s.language);
  o.append("theme", s.theme);
  o.append("startupPage", s.startup_page);
  o.append("launchAtStartup", s.launch_at_startup);
  o.append("hideToTrayOnStartup", s.hide_to_tray_on_startup);
  o.append("autoSwitchWorkspace", s.auto_switch_workspace);
  o.append("autoSwitchWorkspaceBackground", s.auto_switch_workspace_background);
  o.append("showTooltips", s.show_tooltips);
  return o;
}

json::Object screenshot_section(const AppSettings& s) {
  json::Object o;
  o.append("screenshotShortcutEnabled", s.screenshot_shortcut_enabled);
  o.append("screenshotCaptureMode", s.screenshot_shortcut_capture_mode);
  o.append("screenshotCopyMode", s.screenshot_copy_mode);
  o.append("annotateShortcutEnabled", s.screenshot_annotate_shortcut_enabled);
  o.append("mergeShortcutEnabled", s.screenshot_merge_shortcut_enabled);
  o.append("scrollCaptureShortcutEnabled", s.scroll_capture_shortcut_enabled);
  o.append("scrollCaptureMode", s.scroll_capture_shortcut_mode);
  o.append("freezeOnScreenshot", s.freeze_on_screenshot);
  // The macOS variant of the hide switch is the one the capture honours.
  o.append("hideOnScreenshot", s.macos_hide_on_screenshot);
  o.append("enableTallImageSegment", s.enable_segment);
  json::Object sources;
  sources.append("screenshot", s.recording_sources.screenshot);
  sources.append("paste", s.recording_sources.paste);
  sources.append("pathReference", s.recording_sources.path_reference);
  sources.append("clipboard", s.recording_sources.clipboard);
  o.append("recordingSources", std::move(sources));
  return o;
}

json::Object ocr_section(const AppSettings& s) {
  json::Object o;
  o.append("ocrEnabled", s.ocr_enabled);
  o.append("ocrEngine", s.ocr_engine);
  // Only whether a model is chosen: its name could say more than a switch does.
  o.append("hasRemoteModelSelected",
           !trim_white_space(s.selected_model).empty() || !trim_white_space(s.llama_cpp_model).empty());
  o.append("localReadingOrder",
           s.local_ocr_reading_order == LocalOcrReadingOrder::MultiColumn ? "multi_column" : "single_column");
  o.append("localTextFormat", std::string(local_ocr_text_format_name(s.local_ocr_text_format)));
  o.append("autoOcrOnPaste", s.auto_ocr_on_paste);
  o.append("autoOcrOnReceive", s.auto_ocr_on_receive);
  o.append("promptPreset", s.ocr_prompt_preset);
  return o;
}

json::Object collection_section(const AppSettings& s) {
  json::Object o;
  o.append("clipboardAutoCollectEnabled", s.clipboard_collection_enabled);
  o.append("clipboardCollectText", s.clipboard_collection_text);
  o.append("clipboardCollectImages", s.clipboard_collection_images);
  o.append("clipboardCollectFiles", s.clipboard_collection_files);
  o.append("clipboardToggleShortcutEnabled", s.clipboard_collection_shortcut_enabled);
  o.append("textPasteShortcutEnabled", s.text_paste_shortcut_enabled);
  o.append("textPasteCopySelection", s.text_paste_copy_selection);
  o.append("textPasteSaveVersions", s.text_paste_save_versions);
  o.append("textPasteImagesToOcr", s.text_paste_images_to_ocr);
  o.append("pathRefShortcutEnabled", s.path_ref_shortcut_enabled);
  o.append("pathRefAlsoBackup", s.path_ref_also_backup);
  return o;
}

json::Object lan_sync_section(const lan_sync::LanSyncStatus& status, const AppSettings& s) {
  json::Object o;
  o.append("connectionState", status.state);
  std::uint64_t peers = 0;
  for (const lan_sync::PeerInfo& peer : status.peers)
    if (!status.local_peer_id || peer.id != *status.local_peer_id) ++peers;
  o.append("connectedPeerCount", peers);
  o.append("intervalSeconds", status.interval_seconds);
  const lan_sync::SyncScope& scope = status.scope;
  json::Object shared;
  shared.append("images", scope.images);
  shared.append("ocr", scope.ocr);
  shared.append("paste", scope.paste);
  shared.append("pasteText", scope.paste_text);
  shared.append("pasteImages", scope.paste_images);
  shared.append("files", scope.files);
  o.append("sharedWorkspaces", std::move(shared));
  const lan_sync::SelectionRule& rule = scope.selection;
  json::Object selection;
  selection.append("markedOnly", rule.marked_only);
  selection.append("includeExisting", rule.include_existing);
  selection.append("favorites", rule.favorites);
  selection.append("pins", rule.pins);
  selection.append("groups", rule.groups);
  selection.append("tagsEnabled", rule.tags_enabled);
  selection.append("notes", rule.notes);
  o.append("sendSelection", std::move(selection));
  json::Object receive;
  receive.append("copyReceivedImagePaths", s.lan_sync_copy_received_image_paths);
  receive.append("copyReceivedPastePaths", s.lan_sync_copy_received_paste_paths);
  receive.append("copyReceivedFilePaths", s.lan_sync_copy_received_file_paths);
  receive.append("receiveSoundEnabled", s.lan_sync_receive_sound_enabled);
  receive.append("keepReceivedBadges", s.lan_sync_keep_received_badges);
  o.append("receivePreferences", std::move(receive));
  return o;
}

json::Object privacy_section(const AppSettings& s, const automation::DeviceTransferSettingsView& access) {
  json::Object o;
  const PrivacyManagementSettings& p = s.privacy_management;
  o.append("screenshotPrivacyMode", p.screenshot_mode);
  o.append("clipboardPrivacyMode", p.clipboard_mode);
  o.append("displayMode", p.display_mode);
  o.append("localModelEnabled", p.model_enabled);
  o.append("combineRules", p.combine_rules);
  o.append("aiPrivateRecordAccess",
           access.record_filter.private_records == automation::PrivateRecordsMode::Redact ? "redact" : "exclude");
  return o;
}

json::Object ai_access_section(const automation::DeviceTransferSettingsView& access, const AiAssistantConfig& assistant) {
  const ProviderConfig active = active_provider_config(assistant);
  json::Object o;
  o.append("externalMcpEnabled", access.ai_enabled);
  o.append("externalMcpRunning", access.running);
  o.append("builtinProvider", assistant.active_provider);
  o.append("builtinHasApiKey", ai_assistant_settings_view(assistant).has_api_key);
  o.append("builtinModel", active.model);
  o.append("builtinEnabled", assistant.enabled);
  o.append("builtinThinkingEnabled", active.thinking_enabled);
  o.append("permissions", automation::serialize_permissions(access.permissions));
  o.append("restrictFileAccess", access.restrict_file_access);
  return o;
}

json::Object notifications_section(const AppSettings& s) {
  json::Object o;
  o.append("systemNotificationsEnabled", s.notification_system_enabled);
  o.append("soundEnabled", s.notification_sound_enabled);
  o.append("notifyScreenshot", s.notify_screenshot);
  o.append("notifyOcrDone", s.notify_ocr_done);
  o.append("notifyTextPaste", s.notify_text_paste);
  o.append("notifyPathRef", s.notify_path_ref);
  return o;
}

json::Object data_section(const AppSettings& s) {
  json::Object o;
  o.append("historyRetentionMode", s.history_retention_mode);
  o.append("enableMaxOcrCount", s.enable_max_history_count);
  o.append("enableMaxPasteCount", s.enable_text_paste_history_limit);
  o.append("enableMaxPathRefCount", s.enable_path_ref_history_limit);
  o.append("enableMaxHistoryDays", s.enable_max_history_days);
  return o;
}

json::Object pdf_section(const AppSettings& s) {
  json::Object o;
  o.append("defaultDpi", s.pdf_default_dpi);
  o.append("exportFormat", s.pdf_export_preset.format);
  return o;
}

json::Array potential_issues(const AppSettings& s) {
  json::Array issues;
  if (!s.ocr_enabled && (s.screenshot_copy_mode == "ocr_markdown" || s.screenshot_copy_mode == "ocr_plaintext"))
    issues.emplace_back("screenshot_copy_mode expects OCR text, but ocr_enabled is currently false.");
  if (!s.clipboard_collection_enabled)
    issues.emplace_back(
        "clipboard_collection_enabled is false: regular system copies will not be auto-collected unless triggered "
        "via shortcut or manual paste.");
  if (!s.notification_system_enabled && (s.notify_screenshot || s.notify_ocr_done || s.notify_text_paste))
    issues.emplace_back(
        "notification_system_enabled is false: individual event notification switches are muted by the master "
        "system notification toggle.");
  return issues;
}

// The AI-access view under the automation lock, released before the answer is built.
Result<automation::DeviceTransferSettingsView> ai_access_view(const automation::AppHandle& app) {
  const std::shared_ptr<AutomationState> automation = app.states ? app.states->try_get<AutomationState>() : nullptr;
  if (!automation) return err(std::string(automation::kTransferStateUnavailable));
  TOVA_TRY(automation::LockedAutomation locked, automation::lock_automation_state(*automation));
  return automation::device_transfer_settings_view(locked);
}

lan_sync::LanSyncStatus lan_status_copy(const automation::AppHandle& app) {
  const std::shared_ptr<LanSyncState> lan = app.states ? app.states->try_get<LanSyncState>() : nullptr;
  if (!lan || !lan->status) return lan_sync::LanSyncStatus{};
  return lan_sync::lan_sync_status_snapshot(*lan->status);
}

}  // namespace

Result<json::Value> get_settings_diagnosis(const automation::AppHandle& app, const json::Value& arguments) {
  auto decoded = json::decode<SettingsDiagnosisArgs>(arguments);
  if (!decoded) return err("Invalid arguments: " + std::move(decoded).error());
  const std::optional<std::string>& category = decoded->category;
  if (category && !is_guide_category(*category)) return err(invalid_category_text(*category));

  TOVA_TRY(const AiAssistantConfig assistant, load_ai_assistant_settings(resolve_config_dir()));
  if (!assistant.allow_settings_diagnosis) return err(std::string(kDiagnosisDenied));

  const AppSettings settings = current_settings().value_or(default_settings());
  TOVA_TRY(const automation::DeviceTransferSettingsView access, ai_access_view(app));
  json::Object lan = lan_sync_section(lan_status_copy(app), settings);

  json::Array issues = potential_issues(settings);
  json::Object switches;
  switches.append("general", general_section(settings));
  switches.append("screenshot", screenshot_section(settings));
  switches.append("ocr", ocr_section(settings));
  switches.append("collection", collection_section(settings));
  switches.append("lan_sync", std::move(lan));
  switches.append("privacy", privacy_section(settings, access));
  switches.append("ai_access", ai_access_section(access, assistant));
  switches.append("notifications", notifications_section(settings));
  switches.append("data", data_section(settings));
  switches.append("pdf", pdf_section(settings));

  if (category) {
    // The shortcut switches sit with the screenshot section, the rules with the collection one.
    std::string section = *category == "shortcuts"        ? "screenshot"
                          : *category == "tags_and_rules" ? "collection"
                                                          : *category;
    json::Object only;
    if (const json::Value* v = switches.find(section)) only.append(section, *v);
    switches = std::move(only);
  }

  json::Object out;
  out.append("status", "ok");
  out.append("redacted", true);
  out.append("note", std::string(kDiagnosisNote));
  out.append("potentialIssues", std::move(issues));
  out.append("switches", std::move(switches));
  return json::Value(std::move(out));
}

}  // namespace tova::ai_assistant
