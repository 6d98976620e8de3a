// The settings record `AppSettings` (133 keys), its JSON forms, decoding, the settings.json store
// with its caches, validation before a save, and the load/save commands.
//
// Readers call `current_settings`, which answers a private copy. Writers of settings.json hold
// `settings_write_lock()` for their whole read-modify-write and save through `persist_settings`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_services/error_classification.h"
#include "core/json.h"
#include "settings/privacy_settings.h"
#include "core/result.h"
#include "app_services/ui_text.h"

namespace tova {

class CommandRegistry;
class StateRegistry;

// ---------------------------------------------------------------------------------------------
// Nested values

// One global shortcut per screenshot output mode (empty: no shortcut).
struct ScreenshotOutputShortcutProfile {
  std::string none;
  std::string image;
  std::string image_path;
  std::string ocr_markdown;
  std::string ocr_plaintext;
  bool operator==(const ScreenshotOutputShortcutProfile&) const = default;
};
// Missing fields take the model profile's value, whichever key holds the profile.
const json::Record<ScreenshotOutputShortcutProfile>& describe(json::Tag<ScreenshotOutputShortcutProfile>);

// `super_modifier`: "Super+Alt" (current) or "Ctrl+Alt" (earlier versions); `with_markdown`: the
// Markdown output gets a shortcut of its own (model engines) or none (local engine).
ScreenshotOutputShortcutProfile default_screenshot_output_shortcuts(bool super_modifier,
                                                                    bool with_markdown);

struct RecordingSources {
  bool screenshot = true;
  bool paste = false;
  bool path_reference = false;
  bool clipboard = false;
  bool operator==(const RecordingSources&) const = default;
};
const json::Record<RecordingSources>& describe(json::Tag<RecordingSources>);

struct PromptTemplate {
  std::string id;
  std::string name;
  std::string prompt;
  bool operator==(const PromptTemplate&) const = default;
};
const json::Record<PromptTemplate>& describe(json::Tag<PromptTemplate>);

struct PdfExportPreset {
  std::string format = "pdf_text";
  std::string range = "all";
  std::string page_number = "visible";
  std::uint32_t page_start = 1;
  std::uint32_t roman_prefix = 0;
  bool bookmarks = true;
  std::uint32_t image_dpi = 200;
  bool operator==(const PdfExportPreset&) const = default;
};
const json::Record<PdfExportPreset>& describe(json::Tag<PdfExportPreset>);
PdfExportPreset default_pdf_export_preset();

struct PreprocessOptions {
  bool grayscale = false;
  bool binarize = false;
  bool adaptive_threshold = false;
  bool denoise = false;
  bool contrast = false;
  bool operator==(const PreprocessOptions&) const = default;
};
const json::Record<PreprocessOptions>& describe(json::Tag<PreprocessOptions>);
using PdfPreprocessOptions = PreprocessOptions;

// Written as a name; read from a name or from an object with the name as its one key.
enum class LocalOcrReadingOrder { SingleColumn, MultiColumn };
enum class LocalOcrTextFormat { Lines, Paragraphs, SingleLine, Indented };
const json::Enum<LocalOcrReadingOrder>& describe(json::Tag<LocalOcrReadingOrder>);
const json::Enum<LocalOcrTextFormat>& describe(json::Tag<LocalOcrTextFormat>);
std::string_view local_ocr_reading_order_name(LocalOcrReadingOrder v);
std::string_view local_ocr_text_format_name(LocalOcrTextFormat v);

struct ToolbarPreference {
  std::vector<std::string> order;
  std::vector<std::string> hidden;
  bool operator==(const ToolbarPreference&) const = default;
};
// The stored form. Inside RecordToolbarPreferences each toolbar is read through
// normalize_toolbar_preference, which knows that toolbar's items.
const json::Record<ToolbarPreference>& describe(json::Tag<ToolbarPreference>);

// The items one toolbar knows, in canonical order, and those hidden by default.
struct ToolbarDefinition {
  std::vector<std::string_view> known_ids;
  std::vector<std::string_view> hidden_by_default;
};
const ToolbarDefinition& record_toolbar_definition();     // ocr, paste, path_ref
const ToolbarDefinition& selection_toolbar_definition();  // selection

struct RecordToolbarPreferences {
  ToolbarPreference ocr;
  ToolbarPreference paste;
  ToolbarPreference path_ref;
  ToolbarPreference selection;
  bool operator==(const RecordToolbarPreferences&) const = default;
};
// Never fails: a value that is not an object, or a toolbar missing from it, gives the defaults.
const json::Record<RecordToolbarPreferences>& describe(json::Tag<RecordToolbarPreferences>);
RecordToolbarPreferences default_record_toolbar_preferences();
// Never fails: unknown ids and repeats are dropped, missing items appended.
ToolbarPreference normalize_toolbar_preference(const json::Value* stored,
                                               const ToolbarDefinition& definition);
std::vector<std::string> filter_toolbar_ids(const json::Value* stored,
                                            const std::vector<std::string_view>& known_ids);

std::vector<std::string> default_text_paste_detection_order();  // ["image", "text"]
bool is_known_sound_name(std::string_view name);

// ---------------------------------------------------------------------------------------------
// The record. Member initialisers are the values of a fresh installation (`default_settings`).

struct AppSettings {
  bool onboarding_pending = true;
  PrivacyManagementSettings privacy_management;
  std::uint64_t privacy_recent_cleared_at = 0;
  bool privacy_model_china_mirror = false;
  bool privacy_model_proxy_enabled = false;
  std::string privacy_model_proxy_url;
  std::string screenshot_shortcut = "Super+Alt+C";
  std::string screenshot_shortcut_capture_mode = "region";
  bool screenshot_annotate_shortcut_enabled = false;
  std::string screenshot_annotate_shortcut = "Super+Alt+A";
  bool screenshot_merge_shortcut_enabled = false;
  std::string screenshot_merge_shortcut = "Super+Alt+X";
  RecordingSources recording_sources;
  bool recording_hud_enabled = true;
  bool recording_hud_hide_on_capture = false;
  bool scroll_capture_shortcut_enabled = false;
  std::string scroll_capture_shortcut = "Super+Alt+S";
  std::string scroll_capture_shortcut_mode = "manual";
  std::string scroll_capture_auto_scroll_speed = "normal";
  bool clipboard_collection_shortcut_enabled = false;
  std::string clipboard_collection_shortcut = "Super+Alt+Shift+C";
  bool notify_clipboard_collection_toggle = true;
  bool launch_at_startup = false;
  bool launch_at_startup_as_administrator = false;
  bool check_updates_on_startup = true;
  bool hide_to_tray_on_startup = false;
  bool app_diagnostics_enabled = true;
  bool capture_diagnostics_enabled = false;
  std::uint64_t capture_diagnostics_retention_days = 14;
  bool auto_send_clipboard_image = true;
  bool auto_ocr_on_paste = true;
  bool auto_ocr_on_receive = true;
  bool clipboard_collection_enabled = true;
  bool clipboard_collection_text = true;
  bool clipboard_collection_images = true;
  bool clipboard_collection_files = true;
  bool notification_system_enabled = false;
  bool notification_sound_enabled = true;
  std::string notification_sound = "pluck";
  bool notify_screenshot = true;
  bool notify_ocr_done = false;
  bool macos_hide_on_screenshot = false;
  bool freeze_on_screenshot = false;
  bool hide_on_screenshot = true;
  bool silent_screenshot = true;
  std::string ocr_engine = "local";
  LocalOcrReadingOrder local_ocr_reading_order = LocalOcrReadingOrder::SingleColumn;
  LocalOcrTextFormat local_ocr_text_format = LocalOcrTextFormat::Lines;
  std::string selected_model;
  std::string custom_prompt = "请识别图片中的全部内容，并保持原有排版格式，使用 Markdown 输出。";
  std::string ocr_prompt_preset = "auto";
  std::string ocr_prompt_profile = "auto";
  std::string ollama_host = "http://localhost:11434";
  std::uint32_t ollama_num_ctx = 0;
  std::string llama_cpp_host = "http://localhost:8080";
  std::string llama_cpp_model;
  bool enable_max_history_count = true;
  std::uint32_t max_history_count = 50;
  bool enable_max_history_days = false;
  std::string theme = "system";
  std::string accent_color = "emerald";
  std::string surface_style = "glass";
  bool mac_style = true;
  std::optional<bool> ocr_toolbar_collapsed;
  std::string startup_page = "image";
  bool auto_switch_workspace = false;
  bool auto_switch_workspace_background = true;
  std::string language = std::string(default_ui_language());
  std::string text_paste_shortcut = "Super+Shift+V";
  bool notify_text_paste = true;
  bool screenshot_shortcut_enabled = true;
  bool print_screen_auto_recovery_enabled = false;
  bool text_paste_shortcut_enabled = true;
  bool text_paste_copy_selection = true;
  std::string screenshot_copy_mode = "image_path";
  bool screenshot_dedup_enabled = true;
  std::string image_dedup_mode = "sha256";
  ScreenshotOutputShortcutProfile local_screenshot_output_shortcuts =
      default_screenshot_output_shortcuts(true, false);
  ScreenshotOutputShortcutProfile ollama_screenshot_output_shortcuts =
      default_screenshot_output_shortcuts(true, true);
  std::string text_paste_copy_mode = "path";
  bool text_paste_save_versions = false;
  bool text_paste_enable_text = true;
  bool text_paste_enable_image = true;
  bool text_paste_images_to_ocr = false;
  std::vector<std::string> text_paste_detection_order = default_text_paste_detection_order();
  bool text_paste_image_size_limit_enabled = false;
  std::uint32_t text_paste_max_image_mb = 10;
  bool path_ref_shortcut_enabled = true;
  bool path_ref_copy_selection = true;
  std::string path_ref_shortcut = "Super+Alt+P";
  bool toggle_window_shortcut_enabled = true;
  std::string toggle_window_shortcut = "Super+0";
  bool path_ref_also_backup = false;
  std::uint32_t path_ref_max_backup_mb = 10;
  bool notify_path_ref = true;
  std::uint32_t path_ref_history_limit = 200;
  bool enable_path_ref_history_limit = true;
  bool enable_text_paste_history_limit = false;
  std::uint32_t text_paste_history_limit = 200;
  std::uint32_t segment_height = 2000;
  bool enable_segment = true;
  std::string history_retention_mode = "archive";
  bool delete_ocr_files_immediately = false;
  bool delete_paste_files_immediately = false;
  bool delete_path_files_immediately = false;
  std::uint32_t history_archive_days = 30;
  bool lan_transfer_save_received_text = false;
  bool lan_transfer_sidebar_compact = false;
  bool lan_transfer_copy_received_text = false;
  bool lan_transfer_copy_received_files = false;
  bool lan_sync_copy_received_image_paths = false;
  bool lan_sync_copy_received_paste_paths = false;
  bool lan_sync_copy_received_file_paths = false;
  bool lan_sync_receive_sound_enabled = false;
  std::string lan_sync_receive_sound = "soft";
  bool lan_sync_keep_received_badges = true;
  std::vector<std::string> hidden_tag_ids;
  std::vector<std::string> hidden_source_app_ids;
  std::vector<std::string> tag_display_order;
  RecordToolbarPreferences record_toolbar_preferences = default_record_toolbar_preferences();
  bool show_tooltips = true;
  std::uint64_t payment_confirmed_at = 0;
  std::optional<std::vector<std::uint64_t>> payment_support_history;
  bool payment_muted = false;
  std::uint32_t payment_dismiss_count = 0;
  std::uint64_t payment_last_shown = 0;
  std::uint64_t payment_activation_time = 0;
  std::vector<PromptTemplate> custom_prompt_templates;
  bool ocr_enabled = true;
  bool auto_switch_to_result = true;
  std::uint32_t pdf_default_dpi = 300;
  PdfExportPreset pdf_export_preset;
  PreprocessOptions pdf_preprocess;

  bool operator==(const AppSettings&) const = default;
};
// Keyed or positional; missing keys take their missing-key values, unknown keys are skipped, a
// repeated key keeps its later value, the first wrong value fails the whole record.
const json::Record<AppSettings>& describe(json::Tag<AppSettings>);

inline constexpr std::size_t kSettingsKeyCount = 133;
// settings.json is read at every start: a record whose written form is larger is refused when
// saving, and a larger file is treated as unreadable.
inline constexpr std::size_t kMaxSettingsFileBytes = 4u << 20;

// The record of a new installation.
AppSettings default_settings();

// The key names in written order (position 0 = "onboarding_pending").
const std::vector<std::string_view>& settings_key_names();
// Position 0..132 of a key, or none; exact byte comparison.
std::optional<std::size_t> settings_key_index(std::string_view key);

// ---------------------------------------------------------------------------------------------
// JSON forms

// The record as a JSON object with the 133 keys in written order.
json::Value settings_record_to_json(const AppSettings& settings);
// The compact form (the answer of load_settings).
std::string settings_record_serialize(const AppSettings& settings);
// The pretty form written to settings.json (two-space indentation, no final line feed).
std::string settings_record_serialize_pretty(const AppSettings& settings);

// Decodes a keyed (object) or positional (array) record; missing keys take their missing-key
// defaults, unknown keys are skipped, the first wrong value fails the whole record.
Result<AppSettings> decode_settings_record(const json::Value& value);

// Writes the pretty form through a temporary file and a rename (settings.json is created 0600).
Status<> write_settings_json_atomically(const std::filesystem::path& path,
                                        const AppSettings& settings);
inline Status<> serialize_settings_pretty(const std::filesystem::path& path,
                                          const AppSettings& settings) {
  return write_settings_json_atomically(path, settings);
}

// The localised message for a settings file that cannot be read: "settings_invalid_json" with
// path, line and column for a syntax error with a position, else "settings_invalid_format".
std::string settings_file_error_message(const std::filesystem::path& path,
                                        std::string_view language,
                                        const json::ParseError& reading_error);
inline std::string settings_parse_error(const std::filesystem::path& path,
                                        std::string_view language,
                                        const json::ParseError& reading_error) {
  return settings_file_error_message(path, language, reading_error);
}

// ---------------------------------------------------------------------------------------------
// The store

// Size, modification time and creation time (when the file system reports it).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  std::int64_t modified_nsec = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> created;
  bool operator==(const FileStamp&) const = default;
};
struct SettingsFileStamps {
  std::optional<FileStamp> settings;     // none: settings.json does not exist
  std::optional<FileStamp> image_dedup;  // none: image-dedup.json does not exist
  bool operator==(const SettingsFileStamps&) const = default;
};

// A copy of the current record: the pinned record when one is pinned, else settings.json read
// through the file cache. Refreshes the privacy runtime state before it returns.
Result<AppSettings> current_settings();
// settings.json in the directory in force, read through the file cache.
Result<AppSettings> load_settings_file();
// Reads, migrates, decodes and repairs settings.json; rewrites it when a repair changed a value.
Result<AppSettings> read_settings_with_migration(const std::filesystem::path& settings_path);
Result<SettingsFileStamps> settings_file_stamp(const std::filesystem::path& settings_path);
// Overlays image-dedup.json (when it exists) onto the record.
Status<> apply_image_dedup_file(const std::filesystem::path& image_dedup_path,
                                AppSettings& settings);
// Compiles the privacy rules and replaces the privacy runtime state when the privacy part
// changed; stops the privacy-model worker when the model was switched off or its provider changed.
void update_settings_cache(const AppSettings& settings);
// Empties the settings-file cache (writers of settings.json and image-dedup.json call it).
void clear_settings_file_cache();

// The pinned record: while one is pinned, every current_settings call answers it and no file is
// read. Holding a PinnedSettingsWriteLock keeps readers out (it is the write side of the lock
// that current_settings takes for reading); never call current_settings or persist_settings while
// holding it — use load_settings_file and write_settings_file instead.
class PinnedSettingsWriteLock {
 public:
  PinnedSettingsWriteLock();
  ~PinnedSettingsWriteLock();
  PinnedSettingsWriteLock(const PinnedSettingsWriteLock&) = delete;
  PinnedSettingsWriteLock& operator=(const PinnedSettingsWriteLock&) = delete;

  const std::optional<AppSettings>& pinned() const;
  void pin(AppSettings settings);
  void clear();
};
// Convenience forms that take the write side for one step.
void pin_settings(AppSettings settings);
void clear_pinned_settings();
bool has_pinned_settings();

// The privacy settings in force, behind one reader/writer lock (the privacy settings cache): the
// cached settings, the rules compiled from them and a generation raised each time they change
// (1 at start). Privacy writers hold the read side while they compare and write one record, so the
// settings cannot change under that write.
struct CurrentPrivacySettings {
  PrivacyManagementSettings settings;
  std::uint64_t generation = 0;
};
// A copy with its generation; never fails (a poisoned lock gives the defaults and generation 0).
CurrentPrivacySettings current_privacy_settings();

struct PrivacySettingsSnapshot {
  PrivacyManagementSettings settings;
  std::shared_ptr<const CompiledPrivacyRules> rules;  // never null
};
// A copy and the published rules; never fails (a poisoned lock gives the defaults, no rules).
PrivacySettingsSnapshot privacy_settings_snapshot();

// The read side of the cache, held for one compare-and-write. Move-only.
class PrivacySettingsReadGuard {
 public:
  PrivacySettingsReadGuard(PrivacySettingsReadGuard&& other) noexcept;
  PrivacySettingsReadGuard& operator=(PrivacySettingsReadGuard&&) = delete;
  PrivacySettingsReadGuard(const PrivacySettingsReadGuard&) = delete;
  ~PrivacySettingsReadGuard();
  const PrivacyManagementSettings& settings() const;
  const std::shared_ptr<const CompiledPrivacyRules>& rules() const;  // never null
  std::uint64_t generation() const;

 private:
  friend Result<PrivacySettingsReadGuard> read_privacy_settings_cache();
  explicit PrivacySettingsReadGuard(bool owns) : owns_(owns) {}
  bool owns_ = false;
};
// Fails with "隐私设置缓存锁已损坏" when the lock is poisoned.
Result<PrivacySettingsReadGuard> read_privacy_settings_cache();
std::uint64_t privacy_settings_generation();

// ---------------------------------------------------------------------------------------------
// Saving

// Held by every read-modify-write of settings.json and the other configuration files.
std::mutex& settings_write_lock();

Status<> validate_privacy_model_categories(const std::vector<std::string>& categories);
Status<> validate_record_toolbar_preferences(const RecordToolbarPreferences& preferences);
bool is_known_and_distinct(const std::vector<std::string>& list,
                           const std::vector<std::string_view>& ids);
// The retention keys: mode, archive days and the three history limits.
Status<> validate_retention_settings(const AppSettings& settings);

// Writes settings.json in the directory in force and empties the settings-file cache.
Status<> write_settings_file(const AppSettings& settings);
// Validates the record, writes it, empties both caches and refreshes the privacy state. The
// caller holds settings_write_lock(); on failure settings.json and the caches are unchanged.
Status<> persist_settings(const AppSettings& settings);

// ---------------------------------------------------------------------------------------------
// Commands and the subsystems a save brings in line

// Set once at start-up by the subsystems that exist; an empty function is skipped.
struct SettingsHooks {
  // Ends the privacy-model worker process (privacy model subsystem).
  std::function<void()> stop_privacy_worker;
  // Locks the ShortcutRegistry's operation lock for the rest of a save; the returned object releases it
  // when destroyed. Null when no registry is registered.
  std::function<std::shared_ptr<void>(StateRegistry&)> lock_shortcut_registry;
  // Re-registers the global shortcuts of the record (called with the registry locked).
  std::function<Status<>(StateRegistry&, const AppSettings&)> apply_global_shortcuts;
  // Brings the clipboard collector in line with the record and publishes its status.
  std::function<void(StateRegistry&, const AppSettings&)> apply_clipboard_collection_enabled;
  // Fills the FrozenCaptureManager's capture options when that manager is registered.
  std::function<void(StateRegistry&, const AppSettings&)> apply_frozen_capture_settings;
  // Records a failed settings command in the application error log.
  std::function<void(AppDiagnosticOperation, std::string_view error, std::uint64_t duration_ms)>
      record_command_failure;
};
void set_settings_hooks(SettingsHooks hooks);

// The save of the UI's record (steps after decoding): normalise, take the preserved keys from
// the current record, persist, bring the subsystems in line. Exposed for tests.
Status<> save_settings_record(StateRegistry& states, AppSettings record);

// Binds `load_settings` and `save_settings`.
void register_settings_commands(CommandRegistry& registry);

}  // namespace tova
