// The settings record `AppSettings` (133 keys, one per row of setting_table.inc), its JSON forms, decoding, the settings.json store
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
#include "storage/retention_keys.h"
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
// The record: one member per row of the settings table, initialised to the row's fresh value
// (`default_settings`).

struct AppSettings {
#define TOVA_SETTING(key, type, fresh, missing, group, rule) type key = fresh;
#include "settings/setting_table.inc"
#undef TOVA_SETTING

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

// A save that did not happen: its message, and the key of the record a refusal is about (empty
// when it is about no one key). The window is answered {"message": …, "field": …} when a key is
// named, else the message alone.
struct SettingsSaveError {
  std::string message;
  std::string field;
  SettingsSaveError() = default;
  SettingsSaveError(std::string text, std::string key = {})
      : message(std::move(text)), field(std::move(key)) {}
  bool operator==(const SettingsSaveError&) const = default;
};
const json::Record<SettingsSaveError>& describe(json::Tag<SettingsSaveError>);

// The rules of the settings table, row by row in written order; the first refusal names its key.
Status<SettingsSaveError> check_setting_rules(const AppSettings& settings);
// A number for the ranged row `key`, as a save would check it, for a command that checks its one
// key before it reads the record; a key without a range takes any number.
Status<> check_setting_number(std::string_view key, std::uint64_t value);
// The retention keys' rules alone (the retention save checks only the keys it changes).
Status<> validate_retention_settings(const AppSettings& settings);

// Writes settings.json in the directory in force and empties the settings-file cache.
Status<> write_settings_file(const AppSettings& settings);
// Validates the record, writes it, empties both caches and refreshes the privacy state. The
// caller holds settings_write_lock(); on failure settings.json and the caches are unchanged.
Status<SettingsSaveError> persist_settings_record(const AppSettings& settings);
// The same with the message alone, for the writers that report a text.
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
Status<SettingsSaveError> save_settings_record(StateRegistry& states, AppSettings record);

// Binds `load_settings` and `save_settings`.
void register_settings_commands(CommandRegistry& registry);

}  // namespace tova
