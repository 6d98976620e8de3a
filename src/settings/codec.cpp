// The key table of the settings record: one reader and one writer per key, in written order.
// Decoding and both JSON forms walk this table.
#include <array>
#include <bitset>
#include <string>

#include "settings/settings.h"

namespace tova {

namespace {

using json::Value;

constexpr std::string_view kFewerElements = "fewer elements in array";

// ---------------------------------------------------------------------------------------------
// Records

template <typename T>
struct FieldDef {
  std::string_view name;
  Status<> (*read)(T&, const Value&);
  Value (*write)(const T&);
  bool required;
};

// A record as an object (unknown keys skipped) or as an array of its fields in declaration order.
template <typename T, std::size_t N>
Result<T> read_record(const Value& v, T value, const std::array<FieldDef<T>, N>& fields,
                      std::string_view struct_name) {
  if (v.is_object()) {
    std::bitset<N> present;
    for (const auto& [key, member] : v.as_object()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key == fields[i].name) {
          TOVA_CHECK(fields[i].read(value, member));
          present.set(i);
          break;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !present.test(i)) return err(json::missing_field(fields[i].name));
    return value;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < a.size()) {
        TOVA_CHECK(fields[i].read(value, a[i]));
      } else if (fields[i].required) {
        return err(json::invalid_length(
            a.size(), "struct " + std::string(struct_name) + " with " + std::to_string(N) +
                          " elements"));
      }
    }
    if (a.size() > N) return err(json::invalid_length(a.size(), kFewerElements));
    return value;
  }
  return err(json::invalid_type(v, "struct " + std::string(struct_name)));
}

template <typename T, std::size_t N>
Value write_record(const T& value, const std::array<FieldDef<T>, N>& fields) {
  json::Object o;
  for (const auto& f : fields) o.append(std::string(f.name), f.write(value));
  return o;
}

#define TOVA_FIELD(T, field, reader, required)                                              \
  FieldDef<T> {                                                                             \
    #field,                                                                                 \
        [](T& t, const Value& v) -> Status<> {                                              \
          TOVA_TRY(t.field, reader(v));                                                     \
          return ok_status();                                                               \
        },                                                                                  \
        [](const T& t) { return Value(t.field); }, required                                 \
  }

const std::array<FieldDef<RecordingSources>, 4> kRecordingSourcesFields = {
    TOVA_FIELD(RecordingSources, screenshot, json::read_bool, false),
    TOVA_FIELD(RecordingSources, paste, json::read_bool, false),
    TOVA_FIELD(RecordingSources, path_reference, json::read_bool, false),
    TOVA_FIELD(RecordingSources, clipboard, json::read_bool, false),
};

const std::array<FieldDef<ScreenshotOutputShortcutProfile>, 5> kProfileFields = {
    TOVA_FIELD(ScreenshotOutputShortcutProfile, none, json::read_string, false),
    TOVA_FIELD(ScreenshotOutputShortcutProfile, image, json::read_string, false),
    TOVA_FIELD(ScreenshotOutputShortcutProfile, image_path, json::read_string, false),
    TOVA_FIELD(ScreenshotOutputShortcutProfile, ocr_markdown, json::read_string, false),
    TOVA_FIELD(ScreenshotOutputShortcutProfile, ocr_plaintext, json::read_string, false),
};

const std::array<FieldDef<PromptTemplate>, 3> kPromptTemplateFields = {
    TOVA_FIELD(PromptTemplate, id, json::read_string, true),
    TOVA_FIELD(PromptTemplate, name, json::read_string, true),
    TOVA_FIELD(PromptTemplate, prompt, json::read_string, true),
};

const std::array<FieldDef<PdfExportPreset>, 7> kPdfExportPresetFields = {
    TOVA_FIELD(PdfExportPreset, format, json::read_string, true),
    TOVA_FIELD(PdfExportPreset, range, json::read_string, true),
    TOVA_FIELD(PdfExportPreset, page_number, json::read_string, true),
    TOVA_FIELD(PdfExportPreset, page_start, json::read_u32, true),
    TOVA_FIELD(PdfExportPreset, roman_prefix, json::read_u32, true),
    TOVA_FIELD(PdfExportPreset, bookmarks, json::read_bool, true),
    TOVA_FIELD(PdfExportPreset, image_dpi, json::read_u32, true),
};

const std::array<FieldDef<PreprocessOptions>, 5> kPreprocessFields = {
    TOVA_FIELD(PreprocessOptions, grayscale, json::read_bool, false),
    TOVA_FIELD(PreprocessOptions, binarize, json::read_bool, false),
    TOVA_FIELD(PreprocessOptions, adaptive_threshold, json::read_bool, false),
    TOVA_FIELD(PreprocessOptions, denoise, json::read_bool, false),
    TOVA_FIELD(PreprocessOptions, contrast, json::read_bool, false),
};

#undef TOVA_FIELD

Result<RecordingSources> read_recording_sources(const Value& v) {
  return read_record(v, RecordingSources{}, kRecordingSourcesFields, "RecordingSources");
}

// A missing field takes the model profile's value, whichever key holds the profile.
Result<ScreenshotOutputShortcutProfile> read_profile(const Value& v) {
  return read_record(v, default_screenshot_output_shortcuts(true, true), kProfileFields,
                     "ScreenshotOutputShortcutProfile");
}

Result<PromptTemplate> read_prompt_template(const Value& v) {
  return read_record(v, PromptTemplate{}, kPromptTemplateFields, "PromptTemplate");
}

Result<std::vector<PromptTemplate>> read_prompt_templates(const Value& v) {
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  std::vector<PromptTemplate> out;
  for (const auto& e : v.as_array()) {
    TOVA_TRY(auto t, read_prompt_template(e));
    out.push_back(std::move(t));
  }
  return out;
}

Result<PdfExportPreset> read_pdf_export_preset(const Value& v) {
  return read_record(v, PdfExportPreset{}, kPdfExportPresetFields, "PdfExportPreset");
}

Result<PreprocessOptions> read_preprocess(const Value& v) {
  return read_record(v, PreprocessOptions{}, kPreprocessFields, "PreprocessOptions");
}

// ---------------------------------------------------------------------------------------------
// Enumerations: a name, or an object with one name whose value is null.

template <typename E, std::size_t N>
Result<E> read_enum(const Value& v, const std::array<std::pair<std::string_view, E>, N>& names) {
  std::vector<std::string_view> expected;
  for (const auto& n : names) expected.push_back(n.first);
  auto by_name = [&](const std::string& text) -> Result<E> {
    for (const auto& n : names)
      if (n.first == text) return n.second;
    return err(json::unknown_variant(text, expected));
  };
  if (v.is_string()) return by_name(v.as_string());
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.size() != 1) return err(json::invalid_value(v, "map with a single key"));
    const auto& [key, value] = *o.begin();
    TOVA_TRY(E e, by_name(key));
    if (!value.is_null()) return err(json::invalid_type(value, "unit"));
    return e;
  }
  return err(json::invalid_type(v, "string or map"));
}

const std::array<std::pair<std::string_view, LocalOcrReadingOrder>, 2> kReadingOrders = {{
    {"single_column", LocalOcrReadingOrder::SingleColumn},
    {"multi_column", LocalOcrReadingOrder::MultiColumn},
}};
const std::array<std::pair<std::string_view, LocalOcrTextFormat>, 4> kTextFormats = {{
    {"lines", LocalOcrTextFormat::Lines},
    {"paragraphs", LocalOcrTextFormat::Paragraphs},
    {"single_line", LocalOcrTextFormat::SingleLine},
    {"indented", LocalOcrTextFormat::Indented},
}};

// ---------------------------------------------------------------------------------------------
// Other structured values

Result<std::optional<bool>> read_optional_bool(const Value& v) {
  if (v.is_null()) return std::optional<bool>{};
  TOVA_TRY(bool b, json::read_bool(v));
  return std::optional<bool>{b};
}

Result<std::optional<std::vector<std::uint64_t>>> read_payment_history(const Value& v) {
  using Out = std::optional<std::vector<std::uint64_t>>;
  if (v.is_null()) return Out{};
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  std::vector<std::uint64_t> list;
  for (const auto& e : v.as_array()) {
    TOVA_TRY(auto n, json::read_u64(e));
    list.push_back(n);
  }
  return Out{std::move(list)};
}

RecordToolbarPreferences read_toolbars(const Value& v) {
  auto get = [&](std::string_view key) { return v.get(key); };
  return RecordToolbarPreferences{
      normalize_toolbar_preference(get("ocr"), record_toolbar_definition()),
      normalize_toolbar_preference(get("paste"), record_toolbar_definition()),
      normalize_toolbar_preference(get("path_ref"), record_toolbar_definition()),
      normalize_toolbar_preference(get("selection"), selection_toolbar_definition())};
}

// A sound name must be a string; an unknown name becomes the key's default.
Result<std::string> read_sound(const Value& v, std::string_view fallback) {
  TOVA_TRY(std::string s, json::read_string(v));
  if (!is_known_sound_name(s)) s = std::string(fallback);
  return s;
}

// Any value; everything outside the vocabulary becomes the default.
template <std::size_t N>
std::string read_vocabulary(const Value& v, const std::array<std::string_view, N>& vocabulary) {
  if (v.is_string())
    for (std::string_view w : vocabulary)
      if (w == v.as_string()) return v.as_string();
  return std::string(vocabulary.back());
}

// The default is the last word of each vocabulary.
constexpr std::array<std::string_view, 5> kAccentColors = {"ocean", "berry", "indigo", "violet",
                                                           "emerald"};
constexpr std::array<std::string_view, 2> kSurfaceStyles = {"classic", "glass"};
constexpr std::array<std::string_view, 5> kStartupPages = {"ai", "path", "paste", "transfer",
                                                           "image"};

// ---------------------------------------------------------------------------------------------
// Writers

Value strings_to_json(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

Value toolbar_to_json(const ToolbarPreference& p) {
  json::Object o;
  o.append("order", strings_to_json(p.order));
  o.append("hidden", strings_to_json(p.hidden));
  return o;
}

Value toolbars_to_json(const RecordToolbarPreferences& t) {
  json::Object o;
  o.append("ocr", toolbar_to_json(t.ocr));
  o.append("paste", toolbar_to_json(t.paste));
  o.append("path_ref", toolbar_to_json(t.path_ref));
  o.append("selection", toolbar_to_json(t.selection));
  return o;
}

Value templates_to_json(const std::vector<PromptTemplate>& list) {
  json::Array a;
  for (const auto& t : list) a.push_back(write_record(t, kPromptTemplateFields));
  return a;
}

Value payment_history_to_json(const std::optional<std::vector<std::uint64_t>>& h) {
  if (!h) return Value();
  json::Array a;
  for (auto n : *h) a.emplace_back(static_cast<unsigned long long>(n));
  return a;
}

// ---------------------------------------------------------------------------------------------
// The key table

struct KeyDef {
  std::string_view name;
  Status<> (*read)(AppSettings&, const Value&);
  Value (*write)(const AppSettings&);
};

#define TOVA_KEY(field, read_expr, write_expr)                   \
  KeyDef {                                                       \
    #field,                                                      \
        [](AppSettings& s, const Value& v) -> Status<> {         \
          TOVA_TRY(s.field, read_expr);                          \
          return ok_status();                                    \
        },                                                       \
        [](const AppSettings& s) -> Value { return write_expr; } \
  }
#define K_BOOL(f) TOVA_KEY(f, json::read_bool(v), Value(s.f))
#define K_TEXT(f) TOVA_KEY(f, json::read_string(v), Value(s.f))
#define K_U32(f) TOVA_KEY(f, json::read_u32(v), Value(static_cast<unsigned long long>(s.f)))
#define K_U64(f) TOVA_KEY(f, json::read_u64(v), Value(static_cast<unsigned long long>(s.f)))
#define K_TEXTS(f) TOVA_KEY(f, json::read_string_list(v), strings_to_json(s.f))
#define K_SOUND(f, fallback) TOVA_KEY(f, read_sound(v, fallback), Value(s.f))
#define K_VOCAB(f, words)                                                                  \
  KeyDef {                                                                                 \
    #f, [](AppSettings& s, const Value& v) -> Status<> {                                   \
      s.f = read_vocabulary(v, words);                                                     \
      return ok_status();                                                                  \
    },                                                                                     \
        [](const AppSettings& s) -> Value { return Value(s.f); }                           \
  }

const std::array<KeyDef, kSettingsKeyCount> kKeys = {
    K_BOOL(onboarding_pending),
    TOVA_KEY(privacy_management, deserialize_privacy_management_settings(v),
             privacy_management_settings_to_json(s.privacy_management)),
    K_U64(privacy_recent_cleared_at),
    K_BOOL(privacy_model_china_mirror),
    K_BOOL(privacy_model_proxy_enabled),
    K_TEXT(privacy_model_proxy_url),
    K_TEXT(screenshot_shortcut),
    K_TEXT(screenshot_shortcut_capture_mode),
    K_BOOL(screenshot_annotate_shortcut_enabled),
    K_TEXT(screenshot_annotate_shortcut),
    K_BOOL(screenshot_merge_shortcut_enabled),
    K_TEXT(screenshot_merge_shortcut),
    TOVA_KEY(recording_sources, read_recording_sources(v),
             write_record(s.recording_sources, kRecordingSourcesFields)),
    K_BOOL(recording_hud_enabled),
    K_BOOL(recording_hud_hide_on_capture),
    K_BOOL(scroll_capture_shortcut_enabled),
    K_TEXT(scroll_capture_shortcut),
    K_TEXT(scroll_capture_shortcut_mode),
    K_TEXT(scroll_capture_auto_scroll_speed),
    K_BOOL(clipboard_collection_shortcut_enabled),
    K_TEXT(clipboard_collection_shortcut),
    K_BOOL(notify_clipboard_collection_toggle),
    K_BOOL(launch_at_startup),
    K_BOOL(launch_at_startup_as_administrator),
    K_BOOL(check_updates_on_startup),
    K_BOOL(hide_to_tray_on_startup),
    K_BOOL(app_diagnostics_enabled),
    K_BOOL(capture_diagnostics_enabled),
    K_U64(capture_diagnostics_retention_days),
    K_BOOL(auto_send_clipboard_image),
    K_BOOL(auto_ocr_on_paste),
    K_BOOL(auto_ocr_on_receive),
    K_BOOL(clipboard_collection_enabled),
    K_BOOL(clipboard_collection_text),
    K_BOOL(clipboard_collection_images),
    K_BOOL(clipboard_collection_files),
    K_BOOL(notification_system_enabled),
    K_BOOL(notification_sound_enabled),
    K_SOUND(notification_sound, "pluck"),
    K_BOOL(notify_screenshot),
    K_BOOL(notify_ocr_done),
    K_BOOL(macos_hide_on_screenshot),
    K_BOOL(freeze_on_screenshot),
    K_BOOL(hide_on_screenshot),
    K_BOOL(silent_screenshot),
    K_TEXT(ocr_engine),
    TOVA_KEY(local_ocr_reading_order, read_enum(v, kReadingOrders),
             Value(local_ocr_reading_order_name(s.local_ocr_reading_order))),
    TOVA_KEY(local_ocr_text_format, read_enum(v, kTextFormats),
             Value(local_ocr_text_format_name(s.local_ocr_text_format))),
    K_TEXT(selected_model),
    K_TEXT(custom_prompt),
    K_TEXT(ocr_prompt_preset),
    K_TEXT(ocr_prompt_profile),
    K_TEXT(ollama_host),
    K_U32(ollama_num_ctx),
    K_TEXT(llama_cpp_host),
    K_TEXT(llama_cpp_model),
    K_BOOL(enable_max_history_count),
    K_U32(max_history_count),
    K_BOOL(enable_max_history_days),
    K_TEXT(theme),
    K_VOCAB(accent_color, kAccentColors),
    K_VOCAB(surface_style, kSurfaceStyles),
    K_BOOL(mac_style),
    TOVA_KEY(ocr_toolbar_collapsed, read_optional_bool(v),
             s.ocr_toolbar_collapsed ? Value(*s.ocr_toolbar_collapsed) : Value()),
    K_VOCAB(startup_page, kStartupPages),
    K_BOOL(auto_switch_workspace),
    K_BOOL(auto_switch_workspace_background),
    K_TEXT(language),
    K_TEXT(text_paste_shortcut),
    K_BOOL(notify_text_paste),
    K_BOOL(screenshot_shortcut_enabled),
    K_BOOL(print_screen_auto_recovery_enabled),
    K_BOOL(text_paste_shortcut_enabled),
    K_BOOL(text_paste_copy_selection),
    K_TEXT(screenshot_copy_mode),
    K_BOOL(screenshot_dedup_enabled),
    K_TEXT(image_dedup_mode),
    TOVA_KEY(local_screenshot_output_shortcuts, read_profile(v),
             write_record(s.local_screenshot_output_shortcuts, kProfileFields)),
    TOVA_KEY(ollama_screenshot_output_shortcuts, read_profile(v),
             write_record(s.ollama_screenshot_output_shortcuts, kProfileFields)),
    K_TEXT(text_paste_copy_mode),
    K_BOOL(text_paste_save_versions),
    K_BOOL(text_paste_enable_text),
    K_BOOL(text_paste_enable_image),
    K_BOOL(text_paste_images_to_ocr),
    K_TEXTS(text_paste_detection_order),
    K_BOOL(text_paste_image_size_limit_enabled),
    K_U32(text_paste_max_image_mb),
    K_BOOL(path_ref_shortcut_enabled),
    K_BOOL(path_ref_copy_selection),
    K_TEXT(path_ref_shortcut),
    K_BOOL(toggle_window_shortcut_enabled),
    K_TEXT(toggle_window_shortcut),
    K_BOOL(path_ref_also_backup),
    K_U32(path_ref_max_backup_mb),
    K_BOOL(notify_path_ref),
    K_U32(path_ref_history_limit),
    K_BOOL(enable_path_ref_history_limit),
    K_BOOL(enable_text_paste_history_limit),
    K_U32(text_paste_history_limit),
    K_U32(segment_height),
    K_BOOL(enable_segment),
    K_TEXT(history_retention_mode),
    K_BOOL(delete_ocr_files_immediately),
    K_BOOL(delete_paste_files_immediately),
    K_BOOL(delete_path_files_immediately),
    K_U32(history_archive_days),
    K_BOOL(lan_transfer_save_received_text),
    K_BOOL(lan_transfer_sidebar_compact),
    K_BOOL(lan_transfer_copy_received_text),
    K_BOOL(lan_transfer_copy_received_files),
    K_BOOL(lan_sync_copy_received_image_paths),
    K_BOOL(lan_sync_copy_received_paste_paths),
    K_BOOL(lan_sync_copy_received_file_paths),
    K_BOOL(lan_sync_receive_sound_enabled),
    K_SOUND(lan_sync_receive_sound, "soft"),
    K_BOOL(lan_sync_keep_received_badges),
    K_TEXTS(hidden_tag_ids),
    K_TEXTS(hidden_source_app_ids),
    K_TEXTS(tag_display_order),
    KeyDef{"record_toolbar_preferences",
           [](AppSettings& s, const Value& v) -> Status<> {
             s.record_toolbar_preferences = read_toolbars(v);
             return ok_status();
           },
           [](const AppSettings& s) -> Value { return toolbars_to_json(s.record_toolbar_preferences); }},
    K_BOOL(show_tooltips),
    K_U64(payment_confirmed_at),
    TOVA_KEY(payment_support_history, read_payment_history(v),
             payment_history_to_json(s.payment_support_history)),
    K_BOOL(payment_muted),
    K_U32(payment_dismiss_count),
    K_U64(payment_last_shown),
    K_U64(payment_activation_time),
    TOVA_KEY(custom_prompt_templates, read_prompt_templates(v),
             templates_to_json(s.custom_prompt_templates)),
    K_BOOL(ocr_enabled),
    K_BOOL(auto_switch_to_result),
    K_U32(pdf_default_dpi),
    TOVA_KEY(pdf_export_preset, read_pdf_export_preset(v),
             write_record(s.pdf_export_preset, kPdfExportPresetFields)),
    TOVA_KEY(pdf_preprocess, read_preprocess(v), write_record(s.pdf_preprocess, kPreprocessFields)),
};

#undef K_BOOL
#undef K_TEXT
#undef K_U32
#undef K_U64
#undef K_TEXTS
#undef K_SOUND
#undef K_VOCAB
#undef TOVA_KEY

// Keys whose value for an absent key differs from the fresh record's.
void apply_missing_key_defaults(AppSettings& s, const std::bitset<kSettingsKeyCount>& present) {
  auto absent = [&](std::string_view key) { return !present.test(*settings_key_index(key)); };
  if (absent("onboarding_pending")) s.onboarding_pending = false;
  if (absent("clipboard_collection_enabled")) s.clipboard_collection_enabled = false;
  if (absent("notification_system_enabled")) s.notification_system_enabled = true;
  if (absent("notification_sound_enabled")) s.notification_sound_enabled = false;
  if (absent("notify_ocr_done")) s.notify_ocr_done = true;
}

}  // namespace

const std::vector<std::string_view>& settings_key_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& k : kKeys) out.push_back(k.name);
    return out;
  }();
  return names;
}

std::optional<std::size_t> settings_key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i].name.size() == key.size() && kKeys[i].name == key) return i;
  return std::nullopt;
}

Result<AppSettings> decode_settings_record(const Value& value) {
  AppSettings s = default_settings();
  std::bitset<kSettingsKeyCount> present;
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      auto index = settings_key_index(key);
      if (!index) continue;
      TOVA_CHECK(kKeys[*index].read(s, member));
      present.set(*index);
    }
  } else if (value.is_array()) {
    const auto& a = value.as_array();
    for (std::size_t i = 0; i < a.size() && i < kSettingsKeyCount; ++i) {
      TOVA_CHECK(kKeys[i].read(s, a[i]));
      present.set(i);
    }
    if (a.size() > kSettingsKeyCount) return err(json::invalid_length(a.size(), kFewerElements));
  } else {
    return err(json::invalid_type(value, "struct AppSettings"));
  }
  apply_missing_key_defaults(s, present);
  return s;
}

json::Value settings_record_to_json(const AppSettings& settings) {
  json::Object o;
  for (const auto& k : kKeys) o.append(std::string(k.name), k.write(settings));
  return o;
}

std::string settings_record_serialize(const AppSettings& settings) {
  return json::to_compact(settings_record_to_json(settings));
}

std::string settings_record_serialize_pretty(const AppSettings& settings) {
  return json::to_pretty(settings_record_to_json(settings));
}

}  // namespace tova
