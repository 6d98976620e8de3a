// The descriptions of the settings record and its nested values. Decoding, both JSON forms and the
// key table all come from them.
#include <array>
#include <span>
#include <string>

#include "core/json_record.h"
#include "settings/settings.h"

namespace tova {

namespace {

using json::RepeatedKeys;
using json::Value;

// A sound name must be a string; a name this version does not know becomes `fallback`.
auto known_sound_or(std::string_view fallback) {
  return [fallback](const Value& v, std::string& out) -> Status<> {
    TOVA_CHECK(json::Codec<std::string>::read(v, out));
    if (!is_known_sound_name(out)) out = std::string(fallback);
    return ok_status();
  };
}

// Any value is accepted; everything outside the vocabulary becomes its last word, the default.
auto word_of(std::span<const std::string_view> vocabulary) {
  return [vocabulary](const Value& v, std::string& out) -> Status<> {
    out = std::string(vocabulary.back());
    if (v.is_string())
      for (std::string_view w : vocabulary)
        if (w == v.as_string()) out = v.as_string();
    return ok_status();
  };
}

constexpr std::array<std::string_view, 5> kAccentColors = {"ocean", "berry", "indigo", "violet",
                                                           "emerald"};
constexpr std::array<std::string_view, 2> kSurfaceStyles = {"classic", "glass"};
constexpr std::array<std::string_view, 5> kStartupPages = {"ai", "path", "paste", "transfer",
                                                           "image"};

auto normalized_toolbar(const ToolbarDefinition& definition) {
  return [&definition](const Value& v, ToolbarPreference& out) -> Status<> {
    out = normalize_toolbar_preference(&v, definition);
    return ok_status();
  };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Nested values. Repeated keys keep their later value throughout, as the whole file always has.

const json::Record<RecordingSources>& describe(json::Tag<RecordingSources>) {
  static const auto& r = json::describe_record<RecordingSources>("RecordingSources", [](auto& r) {
    r.field("screenshot", &RecordingSources::screenshot);
    r.field("paste", &RecordingSources::paste);
    r.field("path_reference", &RecordingSources::path_reference);
    r.field("clipboard", &RecordingSources::clipboard);
    r.repeated_keys(RepeatedKeys::LaterWins);
  });
  return r;
}

const json::Record<ScreenshotOutputShortcutProfile>& describe(
    json::Tag<ScreenshotOutputShortcutProfile>) {
  using P = ScreenshotOutputShortcutProfile;
  static const auto& r = json::describe_record<P>("ScreenshotOutputShortcutProfile", [](auto& r) {
    r.field("none", &P::none);
    r.field("image", &P::image);
    r.field("image_path", &P::image_path);
    r.field("ocr_markdown", &P::ocr_markdown);
    r.field("ocr_plaintext", &P::ocr_plaintext);
    r.repeated_keys(RepeatedKeys::LaterWins);
    r.start_from([] { return default_screenshot_output_shortcuts(true, true); });
  });
  return r;
}

const json::Record<PromptTemplate>& describe(json::Tag<PromptTemplate>) {
  static const auto& r = json::describe_record<PromptTemplate>("PromptTemplate", [](auto& r) {
    r.field("id", &PromptTemplate::id).required();
    r.field("name", &PromptTemplate::name).required();
    r.field("prompt", &PromptTemplate::prompt).required();
    r.repeated_keys(RepeatedKeys::LaterWins);
  });
  return r;
}

const json::Record<PdfExportPreset>& describe(json::Tag<PdfExportPreset>) {
  static const auto& r = json::describe_record<PdfExportPreset>("PdfExportPreset", [](auto& r) {
    r.field("format", &PdfExportPreset::format).required();
    r.field("range", &PdfExportPreset::range).required();
    r.field("page_number", &PdfExportPreset::page_number).required();
    r.field("page_start", &PdfExportPreset::page_start).required();
    r.field("roman_prefix", &PdfExportPreset::roman_prefix).required();
    r.field("bookmarks", &PdfExportPreset::bookmarks).required();
    r.field("image_dpi", &PdfExportPreset::image_dpi).required();
    r.repeated_keys(RepeatedKeys::LaterWins);
  });
  return r;
}

const json::Record<PreprocessOptions>& describe(json::Tag<PreprocessOptions>) {
  static const auto& r = json::describe_record<PreprocessOptions>("PreprocessOptions", [](auto& r) {
    r.field("grayscale", &PreprocessOptions::grayscale);
    r.field("binarize", &PreprocessOptions::binarize);
    r.field("adaptive_threshold", &PreprocessOptions::adaptive_threshold);
    r.field("denoise", &PreprocessOptions::denoise);
    r.field("contrast", &PreprocessOptions::contrast);
    r.repeated_keys(RepeatedKeys::LaterWins);
  });
  return r;
}

const json::Enum<LocalOcrReadingOrder>& describe(json::Tag<LocalOcrReadingOrder>) {
  static const auto& e = json::describe_enum<LocalOcrReadingOrder>(
      {{"single_column", LocalOcrReadingOrder::SingleColumn},
       {"multi_column", LocalOcrReadingOrder::MultiColumn}},
      json::EnumForm::StringOrMap);
  return e;
}

const json::Enum<LocalOcrTextFormat>& describe(json::Tag<LocalOcrTextFormat>) {
  static const auto& e = json::describe_enum<LocalOcrTextFormat>(
      {{"lines", LocalOcrTextFormat::Lines},
       {"paragraphs", LocalOcrTextFormat::Paragraphs},
       {"single_line", LocalOcrTextFormat::SingleLine},
       {"indented", LocalOcrTextFormat::Indented}},
      json::EnumForm::StringOrMap);
  return e;
}

std::string_view local_ocr_reading_order_name(LocalOcrReadingOrder v) {
  return describe(json::Tag<LocalOcrReadingOrder>{}).name(v);
}

std::string_view local_ocr_text_format_name(LocalOcrTextFormat v) {
  return describe(json::Tag<LocalOcrTextFormat>{}).name(v);
}

const json::Record<ToolbarPreference>& describe(json::Tag<ToolbarPreference>) {
  static const auto& r = json::describe_record<ToolbarPreference>("ToolbarPreference", [](auto& r) {
    r.field("order", &ToolbarPreference::order);
    r.field("hidden", &ToolbarPreference::hidden);
    r.repeated_keys(RepeatedKeys::LaterWins);
  });
  return r;
}

const json::Record<RecordToolbarPreferences>& describe(json::Tag<RecordToolbarPreferences>) {
  using T = RecordToolbarPreferences;
  static const auto& r = json::describe_record<T>("RecordToolbarPreferences", [](auto& r) {
    r.field("ocr", &T::ocr).read_with(normalized_toolbar(record_toolbar_definition()));
    r.field("paste", &T::paste).read_with(normalized_toolbar(record_toolbar_definition()));
    r.field("path_ref", &T::path_ref).read_with(normalized_toolbar(record_toolbar_definition()));
    r.field("selection", &T::selection).read_with(normalized_toolbar(selection_toolbar_definition()));
    r.repeated_keys(RepeatedKeys::LaterWins);
    r.positional(false).other_values(json::OtherValues::StartValue);
    r.start_from(default_record_toolbar_preferences);
  });
  return r;
}

// ---------------------------------------------------------------------------------------------
// The record, in written order

const json::Record<AppSettings>& describe(json::Tag<AppSettings>) {
  using S = AppSettings;
  static const auto& r = json::describe_record<S>("AppSettings", [](auto& r) {
    // An absent key reads differently from the fresh record for these five: a file written by
    // an earlier version lacks them and must keep that version's behaviour.
    r.field("onboarding_pending", &S::onboarding_pending).when_missing(false);
    r.field("privacy_management", &S::privacy_management);
    r.field("privacy_recent_cleared_at", &S::privacy_recent_cleared_at);
    r.field("privacy_model_china_mirror", &S::privacy_model_china_mirror);
    r.field("privacy_model_proxy_enabled", &S::privacy_model_proxy_enabled);
    r.field("privacy_model_proxy_url", &S::privacy_model_proxy_url);
    r.field("screenshot_shortcut", &S::screenshot_shortcut);
    r.field("screenshot_shortcut_capture_mode", &S::screenshot_shortcut_capture_mode);
    r.field("screenshot_annotate_shortcut_enabled", &S::screenshot_annotate_shortcut_enabled);
    r.field("screenshot_annotate_shortcut", &S::screenshot_annotate_shortcut);
    r.field("screenshot_merge_shortcut_enabled", &S::screenshot_merge_shortcut_enabled);
    r.field("screenshot_merge_shortcut", &S::screenshot_merge_shortcut);
    r.field("recording_sources", &S::recording_sources);
    r.field("recording_hud_enabled", &S::recording_hud_enabled);
    r.field("recording_hud_hide_on_capture", &S::recording_hud_hide_on_capture);
    r.field("scroll_capture_shortcut_enabled", &S::scroll_capture_shortcut_enabled);
    r.field("scroll_capture_shortcut", &S::scroll_capture_shortcut);
    r.field("scroll_capture_shortcut_mode", &S::scroll_capture_shortcut_mode);
    r.field("scroll_capture_auto_scroll_speed", &S::scroll_capture_auto_scroll_speed);
    r.field("clipboard_collection_shortcut_enabled", &S::clipboard_collection_shortcut_enabled);
    r.field("clipboard_collection_shortcut", &S::clipboard_collection_shortcut);
    r.field("notify_clipboard_collection_toggle", &S::notify_clipboard_collection_toggle);
    r.field("launch_at_startup", &S::launch_at_startup);
    r.field("launch_at_startup_as_administrator", &S::launch_at_startup_as_administrator);
    r.field("check_updates_on_startup", &S::check_updates_on_startup);
    r.field("hide_to_tray_on_startup", &S::hide_to_tray_on_startup);
    r.field("app_diagnostics_enabled", &S::app_diagnostics_enabled);
    r.field("capture_diagnostics_enabled", &S::capture_diagnostics_enabled);
    r.field("capture_diagnostics_retention_days", &S::capture_diagnostics_retention_days);
    r.field("auto_send_clipboard_image", &S::auto_send_clipboard_image);
    r.field("auto_ocr_on_paste", &S::auto_ocr_on_paste);
    r.field("auto_ocr_on_receive", &S::auto_ocr_on_receive);
    r.field("clipboard_collection_enabled", &S::clipboard_collection_enabled).when_missing(false);
    r.field("clipboard_collection_text", &S::clipboard_collection_text);
    r.field("clipboard_collection_images", &S::clipboard_collection_images);
    r.field("clipboard_collection_files", &S::clipboard_collection_files);
    r.field("notification_system_enabled", &S::notification_system_enabled).when_missing(true);
    r.field("notification_sound_enabled", &S::notification_sound_enabled).when_missing(false);
    r.field("notification_sound", &S::notification_sound).read_with(known_sound_or("pluck"));
    r.field("notify_screenshot", &S::notify_screenshot);
    r.field("notify_ocr_done", &S::notify_ocr_done).when_missing(true);
    r.field("macos_hide_on_screenshot", &S::macos_hide_on_screenshot);
    r.field("freeze_on_screenshot", &S::freeze_on_screenshot);
    r.field("hide_on_screenshot", &S::hide_on_screenshot);
    r.field("silent_screenshot", &S::silent_screenshot);
    r.field("ocr_engine", &S::ocr_engine);
    r.field("local_ocr_reading_order", &S::local_ocr_reading_order);
    r.field("local_ocr_text_format", &S::local_ocr_text_format);
    r.field("selected_model", &S::selected_model);
    r.field("custom_prompt", &S::custom_prompt);
    r.field("ocr_prompt_preset", &S::ocr_prompt_preset);
    r.field("ocr_prompt_profile", &S::ocr_prompt_profile);
    r.field("ollama_host", &S::ollama_host);
    r.field("ollama_num_ctx", &S::ollama_num_ctx);
    r.field("llama_cpp_host", &S::llama_cpp_host);
    r.field("llama_cpp_model", &S::llama_cpp_model);
    r.field("enable_max_history_count", &S::enable_max_history_count);
    r.field("max_history_count", &S::max_history_count);
    r.field("enable_max_history_days", &S::enable_max_history_days);
    r.field("theme", &S::theme);
    r.field("accent_color", &S::accent_color).read_with(word_of(kAccentColors));
    r.field("surface_style", &S::surface_style).read_with(word_of(kSurfaceStyles));
    r.field("mac_style", &S::mac_style);
    r.field("ocr_toolbar_collapsed", &S::ocr_toolbar_collapsed);
    r.field("startup_page", &S::startup_page).read_with(word_of(kStartupPages));
    r.field("auto_switch_workspace", &S::auto_switch_workspace);
    r.field("auto_switch_workspace_background", &S::auto_switch_workspace_background);
    r.field("language", &S::language);
    r.field("text_paste_shortcut", &S::text_paste_shortcut);
    r.field("notify_text_paste", &S::notify_text_paste);
    r.field("screenshot_shortcut_enabled", &S::screenshot_shortcut_enabled);
    r.field("print_screen_auto_recovery_enabled", &S::print_screen_auto_recovery_enabled);
    r.field("text_paste_shortcut_enabled", &S::text_paste_shortcut_enabled);
    r.field("text_paste_copy_selection", &S::text_paste_copy_selection);
    r.field("screenshot_copy_mode", &S::screenshot_copy_mode);
    r.field("screenshot_dedup_enabled", &S::screenshot_dedup_enabled);
    r.field("image_dedup_mode", &S::image_dedup_mode);
    r.field("local_screenshot_output_shortcuts", &S::local_screenshot_output_shortcuts);
    r.field("ollama_screenshot_output_shortcuts", &S::ollama_screenshot_output_shortcuts);
    r.field("text_paste_copy_mode", &S::text_paste_copy_mode);
    r.field("text_paste_save_versions", &S::text_paste_save_versions);
    r.field("text_paste_enable_text", &S::text_paste_enable_text);
    r.field("text_paste_enable_image", &S::text_paste_enable_image);
    r.field("text_paste_images_to_ocr", &S::text_paste_images_to_ocr);
    r.field("text_paste_detection_order", &S::text_paste_detection_order);
    r.field("text_paste_image_size_limit_enabled", &S::text_paste_image_size_limit_enabled);
    r.field("text_paste_max_image_mb", &S::text_paste_max_image_mb);
    r.field("path_ref_shortcut_enabled", &S::path_ref_shortcut_enabled);
    r.field("path_ref_copy_selection", &S::path_ref_copy_selection);
    r.field("path_ref_shortcut", &S::path_ref_shortcut);
    r.field("toggle_window_shortcut_enabled", &S::toggle_window_shortcut_enabled);
    r.field("toggle_window_shortcut", &S::toggle_window_shortcut);
    r.field("path_ref_also_backup", &S::path_ref_also_backup);
    r.field("path_ref_max_backup_mb", &S::path_ref_max_backup_mb);
    r.field("notify_path_ref", &S::notify_path_ref);
    r.field("path_ref_history_limit", &S::path_ref_history_limit);
    r.field("enable_path_ref_history_limit", &S::enable_path_ref_history_limit);
    r.field("enable_text_paste_history_limit", &S::enable_text_paste_history_limit);
    r.field("text_paste_history_limit", &S::text_paste_history_limit);
    r.field("segment_height", &S::segment_height);
    r.field("enable_segment", &S::enable_segment);
    r.field("history_retention_mode", &S::history_retention_mode);
    r.field("delete_ocr_files_immediately", &S::delete_ocr_files_immediately);
    r.field("delete_paste_files_immediately", &S::delete_paste_files_immediately);
    r.field("delete_path_files_immediately", &S::delete_path_files_immediately);
    r.field("history_archive_days", &S::history_archive_days);
    r.field("lan_transfer_save_received_text", &S::lan_transfer_save_received_text);
    r.field("lan_transfer_sidebar_compact", &S::lan_transfer_sidebar_compact);
    r.field("lan_transfer_copy_received_text", &S::lan_transfer_copy_received_text);
    r.field("lan_transfer_copy_received_files", &S::lan_transfer_copy_received_files);
    r.field("lan_sync_copy_received_image_paths", &S::lan_sync_copy_received_image_paths);
    r.field("lan_sync_copy_received_paste_paths", &S::lan_sync_copy_received_paste_paths);
    r.field("lan_sync_copy_received_file_paths", &S::lan_sync_copy_received_file_paths);
    r.field("lan_sync_receive_sound_enabled", &S::lan_sync_receive_sound_enabled);
    r.field("lan_sync_receive_sound", &S::lan_sync_receive_sound).read_with(known_sound_or("soft"));
    r.field("lan_sync_keep_received_badges", &S::lan_sync_keep_received_badges);
    r.field("hidden_tag_ids", &S::hidden_tag_ids);
    r.field("hidden_source_app_ids", &S::hidden_source_app_ids);
    r.field("tag_display_order", &S::tag_display_order);
    r.field("record_toolbar_preferences", &S::record_toolbar_preferences);
    r.field("show_tooltips", &S::show_tooltips);
    r.field("payment_confirmed_at", &S::payment_confirmed_at);
    r.field("payment_support_history", &S::payment_support_history);
    r.field("payment_muted", &S::payment_muted);
    r.field("payment_dismiss_count", &S::payment_dismiss_count);
    r.field("payment_last_shown", &S::payment_last_shown);
    r.field("payment_activation_time", &S::payment_activation_time);
    r.field("custom_prompt_templates", &S::custom_prompt_templates);
    r.field("ocr_enabled", &S::ocr_enabled);
    r.field("auto_switch_to_result", &S::auto_switch_to_result);
    r.field("pdf_default_dpi", &S::pdf_default_dpi);
    r.field("pdf_export_preset", &S::pdf_export_preset);
    r.field("pdf_preprocess", &S::pdf_preprocess);
    r.repeated_keys(RepeatedKeys::LaterWins);
    r.start_from(default_settings);
  });
  return r;
}

const std::vector<std::string_view>& settings_key_names() {
  static const std::vector<std::string_view> names = describe(json::Tag<AppSettings>{}).keys();
  return names;
}

std::optional<std::size_t> settings_key_index(std::string_view key) {
  return describe(json::Tag<AppSettings>{}).index_of(key);
}

Result<AppSettings> decode_settings_record(const Value& value) {
  return json::decode<AppSettings>(value);
}

json::Value settings_record_to_json(const AppSettings& settings) { return json::encode(settings); }

std::string settings_record_serialize(const AppSettings& settings) {
  return json::encode_text(settings);
}

std::string settings_record_serialize_pretty(const AppSettings& settings) {
  return json::to_pretty(json::encode(settings));
}

}  // namespace tova
