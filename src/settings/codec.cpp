// The descriptions of the settings record and its nested values. The record's comes from the
// settings table; decoding, both JSON forms and the key names all come from them.
#include <string>

#include "core/json_record.h"
#include "settings/settings.h"
#include "settings/setting_table.h"

namespace tova {

namespace {

using json::RepeatedKeys;
using json::Value;

namespace rules = setting_rules;

// The JSON side of a row's rule: the three reading rules replace a value on reading; the others
// are checked when saving and repaired on loading (persist.cpp, store.cpp).
template <typename Marks, typename M>
void read_by_rule(Marks&, const M&, rules::Any) {}
template <typename Marks, typename M>
void read_by_rule(Marks&, const M&, rules::Range) {}
template <typename Marks, typename M>
void read_by_rule(Marks&, const M&, rules::Words) {}
// A sound name must be a string; a name this version does not know becomes the fresh value.
template <typename Marks>
void read_by_rule(Marks& marks, const std::string& fresh, rules::Sound) {
  marks.read_with([fresh](const Value& v, std::string& out) -> Status<> {
    TOVA_CHECK(json::Codec<std::string>::read(v, out));
    if (!is_known_sound_name(out)) out = fresh;
    return ok_status();
  });
}
// Any value is accepted; everything outside the words becomes the fresh value.
template <typename Marks>
void read_by_rule(Marks& marks, const std::string& fresh, rules::ReadAsWord rule) {
  marks.read_with([fresh, list = rule.words](const Value& v, std::string& out) -> Status<> {
    out = v.is_string() && rules::is_listed(list, v.as_string()) ? v.as_string() : fresh;
    return ok_status();
  });
}

template <typename Marks>
void read_missing_as(Marks&, rules::Fresh) {}
template <typename Marks, typename V>
void read_missing_as(Marks& marks, V value) {
  marks.when_missing(value);
}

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
    using namespace setting_rules;
    const AppSettings fresh_record = default_settings();
#define TOVA_SETTING(key, type, fresh, missing, group, rule) \
  {                                                           \
    auto marks = r.field(#key, &S::key);                      \
    read_missing_as(marks, missing);                          \
    read_by_rule(marks, fresh_record.key, rule);              \
  }
#include "settings/setting_table.inc"
#undef TOVA_SETTING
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
