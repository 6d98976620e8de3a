// Decoding the settings record from JSON and writing its two text forms.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "settings/settings.h"
#include "settings/settings_fixture.h"

namespace tova {
namespace {

using testing::empty_object_record;
using testing::parse_json;

// The texts passed here are valid JSON even where the settings in them are wrong, so an error in
// the result comes from decoding the record and not from parsing.
Result<AppSettings> decode(const std::string& text) { return decode_settings_record(parse_json(text)); }

// The position of a key is part of the format, because a record can also be read from an array by
// index. A key inserted in the middle shifts the ones after it, which the anchors below would
// show.
TEST(SettingsKeys, OneHundredThirtyThreeDistinctKeysInWrittenOrder) {
  const auto& names = settings_key_names();
  ASSERT_EQ(names.size(), 133u);
  // A set drops repeats, so an equal size proves that the names are distinct.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 133u);
  // Anchors across the whole table.
  struct Anchor {
    std::size_t index;
    std::string_view key;
  } anchors[] = {{0, "onboarding_pending"},           {1, "privacy_management"},
                 {12, "recording_sources"},           {28, "capture_diagnostics_retention_days"},
                 {46, "local_ocr_reading_order"},     {63, "ocr_toolbar_collapsed"},
                 {67, "language"},                    {77, "local_screenshot_output_shortcuts"},
                 {86, "text_paste_max_image_mb"},     {119, "record_toolbar_preferences"},
                 {122, "payment_support_history"},    {127, "custom_prompt_templates"},
                 {132, "pdf_preprocess"}};
  // Checks both directions, index to name and name to index, so that the two lookups cannot drift
  // apart.
  for (const auto& a : anchors) {
    EXPECT_EQ(names[a.index], a.key);
    EXPECT_EQ(settings_key_index(a.key), a.index);
  }
  // The lookup is exact: a different case, an empty name or a name outside the table gives no
  // index.
  EXPECT_FALSE(settings_key_index("Theme"));
  EXPECT_FALSE(settings_key_index(""));
  EXPECT_FALSE(settings_key_index("notify_copy"));
}

// An absent key and a short array are filled from the same values, so an object with no keys and
// an array with no elements must give equal records.
TEST(SettingsDecode, EmptyObjectAndEmptyArrayGiveMissingKeyDefaults) {
  for (const char* text : {"{}", "[]"}) {
    auto s = decode(text);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s.value(), empty_object_record()) << text;
  }
  // A fresh record has its own column of values in the settings table, apart from the values for
  // missing keys, so it is checked separately here.
  const AppSettings fresh = default_settings();
  EXPECT_TRUE(fresh.onboarding_pending);
  EXPECT_TRUE(fresh.clipboard_collection_enabled);
  EXPECT_FALSE(fresh.notification_system_enabled);
  EXPECT_TRUE(fresh.notification_sound_enabled);
  EXPECT_FALSE(fresh.notify_ocr_done);
  EXPECT_EQ(fresh.language, "zh_CN");
  EXPECT_EQ(fresh.ollama_host, "http://localhost:11434");
  EXPECT_EQ(fresh.llama_cpp_host, "http://localhost:8080");
  // The local profile leaves its fourth shortcut, ocr_markdown, empty and gives Super+Alt+3 to
  // ocr_plaintext. The profile below uses Super+Alt+3 for ocr_markdown, which moves ocr_plaintext
  // on to Super+Alt+4.
  EXPECT_EQ(fresh.local_screenshot_output_shortcuts,
            (ScreenshotOutputShortcutProfile{"Super+Alt+0", "Super+Alt+1", "Super+Alt+2", "",
                                             "Super+Alt+3"}));
  EXPECT_EQ(fresh.ollama_screenshot_output_shortcuts,
            (ScreenshotOutputShortcutProfile{"Super+Alt+0", "Super+Alt+1", "Super+Alt+2",
                                             "Super+Alt+3", "Super+Alt+4"}));
}

TEST(SettingsDecode, PositionalForm) {
  auto one = decode("[true]");
  ASSERT_TRUE(one.ok());
  // Only the first key is given, so the expected record is that of an empty object with this one
  // member set, not a fresh record.
  AppSettings expected = empty_object_record();
  expected.onboarding_pending = true;
  EXPECT_EQ(one.value(), expected);

  // Every key written in order reads back positionally.
  AppSettings s = default_settings();
  s.theme = "dark";
  // pdf_preprocess is the last key, index 132, so a value lost or shifted anywhere before it would
  // show up in the comparison.
  s.pdf_preprocess.contrast = true;
  json::Array positional;
  const json::Value keyed = settings_record_to_json(s);
  // The object keeps its members in written order, so dropping the keys leaves exactly the array
  // that the positional form expects.
  for (const auto& [k, v] : keyed.as_object()) positional.push_back(v);
  ASSERT_EQ(positional.size(), 133u);
  auto back = decode_settings_record(json::Value(positional));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), s);

  // Too few elements are filled up, but one too many is an error: 133 values plus this one give
  // the length 134 in the message.
  positional.push_back(json::Value(true));
  auto too_long = decode_settings_record(json::Value(positional));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "invalid length 134, expected fewer elements in array");
}

// The values are ones that a careless conversion would lose, so equality after both text forms
// says more than it would for defaults.
TEST(SettingsDecode, RoundTripOfAChangedRecord) {
  AppSettings s = default_settings();
  s.privacy_management.display_mode = "partial";
  s.privacy_management.custom_regex_rules.push_back({"r1", "名字", "\\d+", true});
  // The member is optional, so a written false must come back as false and not as absent.
  s.ocr_toolbar_collapsed = false;
  // 18446744073709551615 is the largest 64-bit unsigned number. A detour through a double would
  // round it to 2 to the power of 64 and lose it.
  s.payment_support_history = std::vector<std::uint64_t>{1, 18446744073709551615ull};
  // 4294967296 is one more than fits in 32 bits. This key holds 64 bits, whereas max_history_count
  // refuses the same number in the failure cases below.
  s.capture_diagnostics_retention_days = 4294967296ull;
  s.local_ocr_text_format = LocalOcrTextFormat::Indented;
  s.local_ocr_reading_order = LocalOcrReadingOrder::MultiColumn;
  s.custom_prompt_templates.push_back({"t", "n", "p\n\"q\""});
  s.pdf_export_preset.image_dpi = 600;
  s.recording_sources.clipboard = true;
  // The repeated id has to survive: decoding does not remove duplicates from this list.
  s.hidden_tag_ids = {"a", "a"};
  for (const std::string& text :
       {settings_record_serialize(s), settings_record_serialize_pretty(s)}) {
    auto back = decode(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), s);
  }
}

struct ErrorCase {
  const char* json;
  const char* error;
};

// One unreadable value refuses the whole record, and the text is compared in full. A value of the
// wrong kind gives "invalid type", one of the right kind but out of range gives "invalid value".
// So -1 is an invalid value for a u32, while 50.0 is an invalid type even though it is a whole
// number.
TEST(SettingsDecode, FailureTexts) {
  // An enum is read from a string or from a map with one key whose value is null, hence the errors
  // for {"indented": 1}, for {} and for two keys. Nested structs differ: prompt templates and the
  // PDF export preset need every field and the full array length, while recording_sources, the
  // privacy settings and the category lists refuse an array only for being too long. When two
  // members are wrong, the one that comes first in the text is named.
  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected struct AppSettings"},
      {"3", "invalid type: integer `3`, expected struct AppSettings"},
      {"true", "invalid type: boolean `true`, expected struct AppSettings"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings"},
      {R"({"theme": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"theme": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"language": null})", "invalid type: null, expected a string"},
      {R"({"max_history_count": "50"})", "invalid type: string \"50\", expected u32"},
      {R"({"max_history_count": -3})", "invalid value: integer `-3`, expected u32"},
      {R"({"max_history_count": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_history_count": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_history_count": 50.0})", "invalid type: floating point `50.0`, expected u32"},
      {R"({"max_history_count": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"payment_confirmed_at": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"onboarding_pending": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"hidden_tag_ids": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"hidden_tag_ids": null})", "invalid type: null, expected a sequence"},
      {R"({"text_paste_detection_order": "image"})",
       "invalid type: string \"image\", expected a sequence"},
      // The first wrong member in member order is reported.
      {R"({"theme": 1, "ocr_enabled": "x"})", "invalid type: integer `1`, expected a string"},
      {R"({"ocr_enabled": "x", "theme": 1})", "invalid type: string \"x\", expected a boolean"},
      {R"({"notification_sound": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"local_ocr_text_format": "markdown"})",
       "unknown variant `markdown`, expected one of `lines`, `paragraphs`, `single_line`, "
       "`indented`"},
      {R"({"local_ocr_text_format": "Lines"})",
       "unknown variant `Lines`, expected one of `lines`, `paragraphs`, `single_line`, "
       "`indented`"},
      {R"({"local_ocr_reading_order": "x"})",
       "unknown variant `x`, expected `single_column` or `multi_column`"},
      {R"({"local_ocr_text_format": {"indented": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"local_ocr_text_format": {}})", "invalid value: map, expected map with a single key"},
      {R"({"local_ocr_text_format": {"lines": null, "indented": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"local_ocr_text_format": 2})", "invalid type: integer `2`, expected string or map"},
      {R"({"recording_sources": [true, false, false, false, true]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"recording_sources": {"paste": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"recording_sources": "all"})",
       "invalid type: string \"all\", expected struct RecordingSources"},
      {R"({"local_screenshot_output_shortcuts": 1})",
       "invalid type: integer `1`, expected struct ScreenshotOutputShortcutProfile"},
      {R"({"custom_prompt_templates": [{"name": "n", "prompt": "p"}]})", "missing field `id`"},
      {R"({"custom_prompt_templates": [["i", "n"]]})",
       "invalid length 2, expected struct PromptTemplate with 3 elements"},
      {R"({"custom_prompt_templates": null})", "invalid type: null, expected a sequence"},
      {R"({"pdf_export_preset": {}})", "missing field `format`"},
      {R"({"pdf_export_preset": {"format": "pdf_text"}})", "missing field `range`"},
      {R"({"pdf_export_preset": ["pdf_text", "all"]})",
       "invalid length 2, expected struct PdfExportPreset with 7 elements"},
      {R"({"pdf_export_preset": {"format":"a","range":"b","page_number":"c","page_start":1,"roman_prefix":0,"bookmarks":true,"image_dpi":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"pdf_export_preset": {"format":"a","range":"b","page_number":"c","page_start":1,"roman_prefix":0,"bookmarks":true,"image_dpi":300.0}})",
       "invalid type: floating point `300.0`, expected u32"},
      {R"({"pdf_export_preset": {"format":"a","range":"b","page_number":"c","page_start":-1,"roman_prefix":0,"bookmarks":true,"image_dpi":300}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"payment_support_history": [1.5]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"payment_support_history": {}})", "invalid type: map, expected a sequence"},
      {R"({"ocr_toolbar_collapsed": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"privacy_management": "on"})",
       "invalid type: string \"on\", expected struct PrivacyManagementSettings"},
      {R"({"privacy_management": {"display_mode": null}})",
       "invalid type: null, expected a string"},
      {R"({"privacy_management": {"model_enabled": "yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"privacy_management": ["full","off","off",false,false,"morwenda_guard",{},[],[],1]})",
       "invalid length 10, expected fewer elements in array"},
      {R"({"privacy_management": {"model_categories": {"morwenda_guard": null}}})",
       "invalid type: null, expected a sequence"},
      {R"({"privacy_management": {"model_categories": {"morwenda_guard": [5]}}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"privacy_management": {"model_categories": [[], []]}})",
       "invalid length 2, expected fewer elements in array"},
      {R"({"privacy_management": {"model_categories": "x"}})",
       "invalid type: string \"x\", expected struct PrivacyModelCategories"},
  };
  for (const auto& c : cases) {
    auto s = decode(c.json);
    // ASSERT ends the test if decoding succeeds, so error() is not read from a result that holds a
    // value.
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error(), c.error) << c.json;
  }
}

// The counterpart of the failure test: input that looks wrong but is accepted, either because the
// value is replaced by a default or because an unknown key is skipped.
TEST(SettingsDecode, AcceptedValuesAndSilentReplacements) {
  struct Case {
    const char* json;
    std::function<void(const AppSettings&)> check;
  };
  const Case cases[] = {
      {R"({"capture_diagnostics_retention_days": 4294967296})",
       [](const AppSettings& s) { EXPECT_EQ(s.capture_diagnostics_retention_days, 4294967296ull); }},
      {R"({"accent_color": 5, "surface_style": null, "startup_page": "settings"})",
       [](const AppSettings& s) {
         // These three keys fall back to their defaults for an unknown word and also for a number
         // or null. The theme key is stricter: a number there refuses the record.
         EXPECT_EQ(s.accent_color, "emerald");
         EXPECT_EQ(s.surface_style, "glass");
         EXPECT_EQ(s.startup_page, "image");
       }},
      {R"({"accent_color": "berry", "surface_style": "classic", "startup_page": "ai"})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.accent_color, "berry");
         EXPECT_EQ(s.surface_style, "classic");
         EXPECT_EQ(s.startup_page, "ai");
       }},
      {R"({"accent_color": "Berry", "startup_page": ""})",
       [](const AppSettings& s) {
         // Words are matched with their case, so "Berry" is unknown although "berry" is accepted.
         // The empty string counts as unknown too.
         EXPECT_EQ(s.accent_color, "emerald");
         EXPECT_EQ(s.startup_page, "image");
       }},
      {R"({"notification_sound": "gong", "lan_sync_receive_sound": ""})",
       [](const AppSettings& s) {
         // Each sound key falls back to its own default, pluck for one and soft for the other.
         // This covers unknown words only: a number in notification_sound is an error in the test
         // above.
         EXPECT_EQ(s.notification_sound, "pluck");
         EXPECT_EQ(s.lan_sync_receive_sound, "soft");
       }},
      {R"({"lan_sync_receive_sound": "pluck", "notification_sound": "chime"})",
       [](const AppSettings& s) {
         // Both values are known words, and pluck is accepted for the sync sound although it is
         // the default of the other key.
         EXPECT_EQ(s.lan_sync_receive_sound, "pluck");
         EXPECT_EQ(s.notification_sound, "chime");
       }},
      {R"({"Theme": "dark", "notify_copy": true, "x": {"a": [{"b": [1, 2, {"c": null}]}]}})",
       [](const AppSettings& s) { EXPECT_EQ(s, empty_object_record()); }},
      {R"({"theme": "dark", "theme": "light"})",
       [](const AppSettings& s) { EXPECT_EQ(s.theme, "light"); }},
      {R"({"local_ocr_text_format": "indented", "local_ocr_reading_order": {"multi_column": null}})",
       [](const AppSettings& s) {
         // The plain string and the map with a null value are two spellings of the same variant.
         EXPECT_EQ(s.local_ocr_text_format, LocalOcrTextFormat::Indented);
         EXPECT_EQ(s.local_ocr_reading_order, LocalOcrReadingOrder::MultiColumn);
       }},
      {R"({"local_ocr_text_format": {"indented": null}})",
       [](const AppSettings& s) { EXPECT_EQ(s.local_ocr_text_format, LocalOcrTextFormat::Indented); }},
      {R"({"ocr_toolbar_collapsed": null, "payment_support_history": null})",
       [](const AppSettings& s) {
         // On an optional this tests presence, not the stored value: null must leave the member
         // without a value, which differs from a stored false.
         EXPECT_FALSE(s.ocr_toolbar_collapsed);
         EXPECT_FALSE(s.payment_support_history);
       }},
      {R"({"ocr_toolbar_collapsed": true, "payment_support_history": []})",
       [](const AppSettings& s) {
         // Comparing with a filled optional checks presence and value together; EXPECT_TRUE on the
         // member alone would also pass for a stored false.
         EXPECT_EQ(s.ocr_toolbar_collapsed, std::optional<bool>(true));
         // An empty list is present, unlike null, and the pointer access below needs that to hold,
         // so this is an ASSERT.
         ASSERT_TRUE(s.payment_support_history);
         EXPECT_TRUE(s.payment_support_history->empty());
       }},
      {R"({"recording_sources": {}})",
       [](const AppSettings& s) { EXPECT_EQ(s.recording_sources, RecordingSources{}); }},
      {R"({"recording_sources": []})",
       [](const AppSettings& s) { EXPECT_EQ(s.recording_sources, RecordingSources{}); }},
      {R"({"recording_sources": {"clipboard": true, "zzz": 1}})",
       [](const AppSettings& s) {
         // The members are screenshot, paste, path_reference and clipboard. Screenshot is true
         // because a missing member takes the struct's default, and the unknown zzz is skipped
         // without a look at its type.
         EXPECT_EQ(s.recording_sources, (RecordingSources{true, false, false, true}));
       }},
      {R"({"pdf_preprocess": {"binarize": true, "sharpen": true}})",
       [](const AppSettings& s) {
         // Only binarize is a member; sharpen is skipped, and the other options stay off.
         EXPECT_EQ(s.pdf_preprocess, (PreprocessOptions{false, true, false, false, false}));
       }},
      {R"({"custom_prompt_templates": [["i", "n", "p"], {"id": "a", "name": "b", "prompt": "c", "extra": 1}]})",
       [](const AppSettings& s) {
         // The elements of one list may mix the positional and the keyed form, and an unknown
         // field in a template is ignored.
         EXPECT_EQ(s.custom_prompt_templates,
                   (std::vector<PromptTemplate>{{"i", "n", "p"}, {"a", "b", "c"}}));
       }},
      // Profiles: the absent key gives the local default, a present object fills from the
      // model profile.
      {R"({})",
       [](const AppSettings& s) {
         // With the whole key absent the local default applies: no shortcut for ocr_markdown, and
         // Super+Alt+3 for ocr_plaintext.
         EXPECT_EQ(s.local_screenshot_output_shortcuts.ocr_markdown, "");
         EXPECT_EQ(s.local_screenshot_output_shortcuts.ocr_plaintext, "Super+Alt+3");
       }},
      {R"({"local_screenshot_output_shortcuts": {}})",
       [](const AppSettings& s) {
         // With the key present but empty, missing members come from the model profile, so the
         // same two shortcuts become Super+Alt+3 and Super+Alt+4. Leaving the key out and writing
         // {} are therefore not interchangeable.
         EXPECT_EQ(s.local_screenshot_output_shortcuts.ocr_markdown, "Super+Alt+3");
         EXPECT_EQ(s.local_screenshot_output_shortcuts.ocr_plaintext, "Super+Alt+4");
       }},
      {R"({"local_screenshot_output_shortcuts": {"image": "F9", "ocr_plaintext": ""}})",
       [](const AppSettings& s) {
         // A shortcut written as an empty string stays empty; only members that are missing are
         // filled.
         EXPECT_EQ(s.local_screenshot_output_shortcuts,
                   (ScreenshotOutputShortcutProfile{"Super+Alt+0", "F9", "Super+Alt+2",
                                                    "Super+Alt+3", ""}));
       }},
      {R"({"language": "en_US"})", [](const AppSettings& s) { EXPECT_EQ(s.language, "en_US"); }},
  };
  for (const auto& c : cases) {
    auto s = decode(c.json);
    ASSERT_TRUE(s.ok()) << c.json << ": " << s.error();
    // The checks run inside lambdas shared by one loop, so the trace adds the input to their
    // failure messages.
    SCOPED_TRACE(c.json);
    c.check(s.value());
  }
}

// Toolbar preferences are repaired where other nested values would refuse the record: a value of
// the wrong kind gives the defaults, and a partial one is completed.
TEST(SettingsDecode, ToolbarPreferencesAreNormalisedAndNeverFail) {
  const auto& rec = record_toolbar_definition();
  // The known ids in their defined order double as the expected default order, so the cases need
  // not spell it out.
  const std::vector<std::string> rec_all(rec.known_ids.begin(), rec.known_ids.end());
  struct Case {
    const char* json;
    std::vector<std::string> ocr_order;
    std::vector<std::string> ocr_hidden;
  };
  // Traced for ["delete", "pin", "pin", "bogus", 3]: the second pin, the unknown id and the number
  // are dropped, then the eight ids not named follow in their defined order, ten in total. A given
  // hidden list is completed too, with the ids hidden by default that the given order does not
  // name. So hidden [] together with an order naming delete hides note-edit and reveal-file but
  // leaves delete visible.
  const Case cases[] = {
      {R"("bad")", rec_all, {"note-edit", "reveal-file", "delete"}},
      {R"(7)", rec_all, {"note-edit", "reveal-file", "delete"}},
      {R"(null)", rec_all, {"note-edit", "reveal-file", "delete"}},
      {R"({"ocr": "x"})", rec_all, {"note-edit", "reveal-file", "delete"}},
      {R"({"ocr": {"order": ["delete", "pin", "pin", "bogus", 3]}})",
       {"delete", "pin", "tags", "note-view", "note-edit", "favorite", "copy-content",
        "copy-image", "copy-path", "reveal-file"},
       {"note-edit", "reveal-file", "delete"}},
      {R"({"ocr": {"order": ["delete", "pin"], "hidden": []}})",
       {"delete", "pin", "tags", "note-view", "note-edit", "favorite", "copy-content",
        "copy-image", "copy-path", "reveal-file"},
       {"note-edit", "reveal-file"}},
      {R"({"ocr": {"order": "nope", "hidden": ["copy-path", "copy-path", "x"]}})", rec_all,
       {"copy-path", "note-edit", "reveal-file", "delete"}},
  };
  for (const auto& c : cases) {
    // The case text goes in as a bare JSON value, which is why the string case carries its own
    // quotes.
    std::string text = std::string(R"({"record_toolbar_preferences": )") + c.json + "}";
    auto s = decode(text);
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_EQ(s->record_toolbar_preferences.ocr.order, c.ocr_order) << text;
    EXPECT_EQ(s->record_toolbar_preferences.ocr.hidden, c.ocr_hidden) << text;
    // Whatever was read, the repaired result must pass the validator, so decoding leaves nothing
    // in the toolbars for it to refuse.
    EXPECT_TRUE(validate_record_toolbar_preferences(s->record_toolbar_preferences).ok()) << text;
  }

  auto sel = decode(
      R"({"record_toolbar_preferences": {"selection": {"order": ["copy-text"], "hidden": ["copy-text"]}}})");
  ASSERT_TRUE(sel.ok());
  // copy-text is named in both lists and stays hidden because the hidden list says so; the ids
  // after it are hidden by default and were not named in the order.
  EXPECT_EQ(sel->record_toolbar_preferences.selection.hidden,
            (std::vector<std::string>{"copy-text", "copy-content", "favorite", "pin", "archive",
                                      "transfer", "continue-selection", "choose-group"}));
  EXPECT_EQ(sel->record_toolbar_preferences.selection.order.front(), "copy-text");
  // One id was given and the other twelve were appended, so the toolbar is complete again.
  EXPECT_EQ(sel->record_toolbar_preferences.selection.order.size(), 13u);
  // Toolbars that the input does not mention keep their defaults.
  EXPECT_EQ(sel->record_toolbar_preferences.paste, default_record_toolbar_preferences().paste);
}

TEST(SettingsJson, PrettyFormLayout) {
  AppSettings s = default_settings();
  // Covers each kind of character the writer has to decide on: newline, tab and the control
  // character 0x1f are escaped, quote and backslash get a backslash, while the slash and the
  // non-ASCII letters are written as they are.
  s.custom_prompt = "a\nb\tc\x1f" "é中文/\"\\";
  const std::string text = settings_record_serialize_pretty(s);
  ASSERT_FALSE(text.empty());
  // The first 27 characters cover the brace, the line break, the indent of two spaces, the key
  // with its colon and space, and the first letter of true.
  EXPECT_EQ(text.substr(0, 27), "{\n  \"onboarding_pending\": t");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
  // Each search text starts with a line break and the indent and ends with a comma and a line
  // break, so it matches a complete member at the top level and not a part of some other value. An
  // empty list stays on one line.
  EXPECT_NE(text.find("\n  \"hidden_tag_ids\": [],\n"), std::string::npos);
  // An optional without a value is written as null and not left out, so the number of keys and
  // their positions stay the same.
  EXPECT_NE(text.find("\n  \"ocr_toolbar_collapsed\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"payment_support_history\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"custom_prompt\": \"a\\nb\\tc\\u001fé中文/\\\"\\\\\",\n"),
            std::string::npos);
  // Nested objects are indented by two more spaces, and their closing brace returns to the indent
  // of the key.
  EXPECT_NE(text.find("\n  \"recording_sources\": {\n    \"screenshot\": true,\n    \"paste\": "
                      "false,\n    \"path_reference\": false,\n    \"clipboard\": false\n  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"pdf_export_preset\": {\n    \"format\": \"pdf_text\",\n    \"range\": "
                      "\"all\",\n    \"page_number\": \"visible\",\n    \"page_start\": 1,\n    "
                      "\"roman_prefix\": 0,\n    \"bookmarks\": true,\n    \"image_dpi\": 200\n  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"local_screenshot_output_shortcuts\": {\n    \"none\": \"Super+Alt+0\",\n"
                      "    \"image\": \"Super+Alt+1\",\n    \"image_path\": \"Super+Alt+2\",\n"
                      "    \"ocr_markdown\": \"\",\n    \"ocr_plaintext\": \"Super+Alt+3\"\n  },\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"local_ocr_reading_order\": \"single_column\",\n  "
                      "\"local_ocr_text_format\": \"lines\",\n"),
            std::string::npos);

  // Every top-level key once, in order: the object's keys line up with the table.
  auto parsed = parse_json(text);
  // These views point into the parsed value, which has to outlive them.
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : parsed.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, settings_key_names());
  // The compact form differs only in whitespace.
  EXPECT_EQ(json::to_compact(parsed), settings_record_serialize(s));
  // This holds although custom_prompt contains a newline, because inside a string it is written as
  // an escape.
  EXPECT_EQ(settings_record_serialize(s).find('\n'), std::string::npos);
  EXPECT_NE(settings_record_serialize(s).find(",\"hidden_tag_ids\":[],"), std::string::npos);
}

TEST(SettingsJson, CompactPrivacyFormIsByteExact) {
  PrivacyManagementSettings p = default_privacy_settings();
  // The serializer appends to the string it is given. The leading x has to survive, which it would
  // not if the text were replaced.
  std::string out = "x";
  serialize_privacy_management_settings(p, out);
  EXPECT_EQ(out,
            "x{\"display_mode\":\"full\",\"screenshot_mode\":\"off\",\"clipboard_mode\":\"off\","
            "\"model_enabled\":false,\"combine_rules\":false,\"model_provider\":\"morwenda_guard\","
            "\"model_categories\":{\"morwenda_guard\":[\"private_person\",\"private_phone\","
            "\"private_email\",\"private_address\",\"private_date\",\"account\",\"payment_card\","
            "\"ip_address\",\"url\",\"secret\"]},\"custom_regex_rules\":[],"
            "\"builtin_regex_overrides\":[]}");

  p.model_categories.morwenda_guard = {"secret"};
  // The tab, the backslash and the control character in the next rule check escaping inside nested
  // strings: the pattern "\\d{4}/x" is written with its backslash doubled and its slash unchanged.
  p.custom_regex_rules = {{"c1", "卡号\t", "\\d{4}/x", true}};
  p.builtin_regex_overrides = {{"builtin:secret", "", "k\x01", false}};
  // Needed because the call below appends; without it the second text would follow the first.
  out.clear();
  serialize_privacy_management_settings(p, out);
  EXPECT_EQ(out,
            "{\"display_mode\":\"full\",\"screenshot_mode\":\"off\",\"clipboard_mode\":\"off\","
            "\"model_enabled\":false,\"combine_rules\":false,\"model_provider\":\"morwenda_guard\","
            "\"model_categories\":{\"morwenda_guard\":[\"secret\"]},\"custom_regex_rules\":[{\"id\":"
            "\"c1\",\"name\":\"卡号\\t\",\"pattern\":\"\\\\d{4}/x\",\"enabled\":true}],"
            "\"builtin_regex_overrides\":[{\"id\":\"builtin:secret\",\"name\":\"\",\"pattern\":"
            "\"k\\u0001\",\"enabled\":false}]}");
  // The same bytes sit inside the compact record.
  AppSettings s = default_settings();
  s.privacy_management = p;
  // The comma on each side can be part of the search because privacy_management has index 1, so
  // other keys stand before and after it.
  EXPECT_NE(settings_record_serialize(s).find(",\"privacy_management\":" + out + ","),
            std::string::npos);
}

// The written form of a record in which every key differs from the record an empty object gives,
// so that a key read into the wrong member, or not read at all, changes the written form.
// Numbers grow by one, flags flip, texts get a suffix, lists are reversed; the keys whose values
// are checked or normalised on reading get a value of their own.
json::Value every_key_changed(const json::Value& v, std::string_view key = {}) {
  // The general changes below would not work for these keys. A sound or colour with "~" added is
  // an unknown word and would be replaced by its default, null has no kind to change, and the
  // empty lists of templates and rules need objects, not strings.
  static const std::map<std::string_view, const char*> kOwnValues = {
      {"notification_sound", R"("chime")"},
      {"lan_sync_receive_sound", R"("tap")"},
      {"accent_color", R"("ocean")"},
      {"surface_style", R"("classic")"},
      {"startup_page", R"("ai")"},
      {"local_ocr_reading_order", R"("multi_column")"},
      {"local_ocr_text_format", R"("paragraphs")"},
      {"ocr_toolbar_collapsed", "true"},
      {"payment_support_history", "[3,18446744073709551615]"},
      {"custom_prompt_templates", R"([{"id":"t","name":"n","prompt":"p\n\"q\""}])"},
      {"custom_regex_rules", R"([{"id":"r","name":"名","pattern":"\\d+","enabled":true}])"},
      {"builtin_regex_overrides",
       R"([{"id":"builtin:secret","name":"","pattern":"k","enabled":true}])"},
  };
  // This comes before the tests by kind so that a key's own value wins. The outermost call passes
  // an empty key, which is not in the map.
  if (auto it = kOwnValues.find(key); it != kOwnValues.end()) return parse_json(it->second);
  if (v.is_bool()) return json::Value(!v.as_bool());
  if (v.is_uint()) return json::Value(v.as_uint() + 1);
  if (v.is_string()) return json::Value(v.as_string() + "~");
  if (v.is_array()) {
    // Reversing an empty list would change nothing, so it gets two strings. They are out of
    // alphabetical order, so a reader that sorted them would be noticed.
    if (v.as_array().empty()) return json::Array{json::Value("b"), json::Value("a")};
    // Reversing keeps the same elements, so a toolbar order remains a complete list of known ids
    // and is not altered by the repair on reading. For example ["image", "text"] becomes ["text",
    // "image"].
    return json::Array(v.as_array().rbegin(), v.as_array().rend());
  }
  if (v.is_object()) {
    json::Object o;
    // The member's name goes along as the key, which is how the two rule lists inside
    // privacy_management find their own values. Appending keeps the order of the members.
    for (const auto& [k, m] : v.as_object()) o.append(k, every_key_changed(m, k));
    return o;
  }
  // A value of any other kind, such as a null without an entry above, is reported as a failure
  // instead of passing unchanged and leaving its key untested.
  ADD_FAILURE() << "no changed value for " << key;
  return v;
}

// The keys whose written values differ between two forms of the record.
std::vector<std::string> differing_keys(const json::Value& a, const json::Value& b) {
  // Walks the keys of a, so the result is in a's order and a key that only b has is not reported.
  // The callers compare full records, where both sides have the same keys.
  std::vector<std::string> out;
  for (const auto& [key, value] : a.as_object())
    if (!b.get(key) || *b.get(key) != value) out.push_back(key);
  return out;
}

TEST(SettingsJson, EachKeyAloneChangesOnlyItsOwnWrittenValue) {
  const json::Value missing = settings_record_to_json(empty_object_record());
  const json::Value changed = every_key_changed(missing);
  // The loop below proves something only if every top-level key really differs. Without this
  // check, a key left unchanged would make its own comparison meaningless.
  ASSERT_EQ(differing_keys(changed, missing), std::vector<std::string>(settings_key_names().begin(),
                                                                       settings_key_names().end()));
  for (const auto& [key, value] : changed.as_object()) {
    // The record has just this one key, so the rest are filled with the values for missing keys,
    // the same ones that missing was written from.
    auto decoded = decode_settings_record(json::Object{{key, value}});
    ASSERT_TRUE(decoded.ok()) << key << ": " << decoded.error();
    const json::Value written = settings_record_to_json(decoded.value());
    // The list must hold this key and nothing else. A value stored in the wrong member would add
    // that member's key, and a value not read at all would leave the list empty.
    EXPECT_EQ(differing_keys(written, missing), std::vector<std::string>{key});
    // The list above shows only that the value changed; this shows that it came back exactly as
    // given.
    EXPECT_EQ(*written.get(key), value) << key;
  }
}

TEST(SettingsJson, AFullyChangedRecordRoundTripsThroughBothFormsAndByPosition) {
  // Starts from the record of an empty object and changes each key, so a member that fell back to
  // its missing-key value at any step below would break the equality.
  const json::Value changed = every_key_changed(settings_record_to_json(empty_object_record()));
  auto decoded = decode_settings_record(changed);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // A reference into decoded, which lives until the end of the test.
  const AppSettings& s = decoded.value();
  // Writing the decoded record must give back the input, so reading neither replaced nor dropped
  // any of the changed values.
  EXPECT_EQ(settings_record_to_json(s), changed);
  // The compact text is written without building the value: the same bytes all the same.
  EXPECT_EQ(settings_record_serialize(s), json::to_compact(changed));
  EXPECT_EQ(settings_record_serialize_pretty(s), json::to_pretty(changed));

  for (const std::string& text : {settings_record_serialize(s), settings_record_serialize_pretty(s)}) {
    auto back = decode(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), s);
  }
  json::Array positional;
  for (const auto& [key, value] : changed.as_object()) positional.push_back(value);
  // The array carries no names, so this passes only if reading and writing use the same key order.
  // With each value changed, two swapped positions would either fail on their type or give a
  // different record.
  auto by_position = decode_settings_record(json::Value(positional));
  ASSERT_TRUE(by_position.ok()) << by_position.error();
  EXPECT_EQ(by_position.value(), s);
}

TEST(SettingsDecode, NestedValuesRepeatedKeysAndPositionalForms) {
  struct Case {
    const char* json;
    std::function<void(const AppSettings&)> check;
  };
  // For flags both directions are tried: paste goes from true to false and clipboard from false to
  // true. Keeping the first value, or combining the two, would get at least one of them wrong.
  const Case cases[] = {
      // A repeated key keeps its later value inside every nested value too.
      {R"({"recording_sources": {"paste": true, "paste": false, "clipboard": false, "clipboard": true}})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.recording_sources, (RecordingSources{true, false, false, true}));
       }},
      {R"({"local_screenshot_output_shortcuts": {"image": "F1", "image": "F2"}})",
       [](const AppSettings& s) { EXPECT_EQ(s.local_screenshot_output_shortcuts.image, "F2"); }},
      {R"({"custom_prompt_templates": [{"id": "a", "name": "n", "prompt": "p", "id": "b"}]})",
       [](const AppSettings& s) {
         // The repeated id comes after the other fields, and still the last one wins, without
         // counting as an extra field.
         EXPECT_EQ(s.custom_prompt_templates, (std::vector<PromptTemplate>{{"b", "n", "p"}}));
       }},
      {R"({"pdf_export_preset": {"format":"a","range":"b","page_number":"c","page_start":1,"roman_prefix":0,"bookmarks":true,"image_dpi":300,"image_dpi":600}})",
       [](const AppSettings& s) { EXPECT_EQ(s.pdf_export_preset.image_dpi, 600u); }},
      {R"({"pdf_preprocess": {"denoise": true, "denoise": false, "contrast": false, "contrast": true}})",
       [](const AppSettings& s) {
         // denoise ends off and contrast on, so the later value counts in both directions here as
         // well.
         EXPECT_EQ(s.pdf_preprocess, (PreprocessOptions{false, false, false, false, true}));
       }},
      {R"({"privacy_management": {"display_mode": "full", "display_mode": "partial",
           "model_categories": {"morwenda_guard": ["url"], "morwenda_guard": ["secret"]}}})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.privacy_management.display_mode, "partial");
         // The later category list replaces the earlier one; the two are not merged into url and
         // secret.
         EXPECT_EQ(s.privacy_management.model_categories.morwenda_guard,
                   std::vector<std::string>{"secret"});
       }},
      // Read as a whole rule, not salvaged as a disabled one.
      {R"({"privacy_management": {"custom_regex_rules": [{"id": "a", "id": "b", "name": "n", "pattern": "p", "enabled": true}]}})",
       [](const AppSettings& s) {
         EXPECT_EQ(s.privacy_management.custom_regex_rules,
                   (std::vector<PrivacyRegexRule>{{"b", "n", "p", true}}));
       }},
      {R"({"record_toolbar_preferences": {"ocr": {"order": ["pin"]}, "ocr": {"order": ["delete"]}}})",
       [](const AppSettings& s) {
         // The second ocr object takes the place of the first as a whole, so pin is no longer at
         // the front.
         EXPECT_EQ(s.record_toolbar_preferences.ocr.order.front(), "delete");
       }},
      // Positional nested values.
      {R"({"local_screenshot_output_shortcuts": ["F1"]})",
       [](const AppSettings& s) {
         // The array gives just the first shortcut. The rest come from the model profile, as for a
         // present object, so ocr_markdown is Super+Alt+3 and not empty as in the local default.
         EXPECT_EQ(s.local_screenshot_output_shortcuts,
                   (ScreenshotOutputShortcutProfile{"F1", "Super+Alt+1", "Super+Alt+2",
                                                    "Super+Alt+3", "Super+Alt+4"}));
       }},
      {R"({"pdf_export_preset": ["a", "b", "c", 2, 1, false, 600], "pdf_preprocess": [true, false, true]})",
       [](const AppSettings& s) {
         // The export preset needs all seven values when read by position, whereas pdf_preprocess
         // below gets three of its five and leaves the last two off.
         EXPECT_EQ(s.pdf_export_preset, (PdfExportPreset{"a", "b", "c", 2, 1, false, 600}));
         EXPECT_EQ(s.pdf_preprocess, (PreprocessOptions{true, false, true, false, false}));
       }},
      // Toolbars are never read by position: an array is a value of no known form.
      {R"({"record_toolbar_preferences": [{"order": ["delete"]}]})",
       [](const AppSettings& s) {
         // Read by position, the array would have moved delete to the front of a toolbar; equality
         // with the defaults shows that it was not used.
         EXPECT_EQ(s.record_toolbar_preferences, default_record_toolbar_preferences());
       }},
  };
  for (const auto& c : cases) {
    auto s = decode(c.json);
    ASSERT_TRUE(s.ok()) << c.json << ": " << s.error();
    SCOPED_TRACE(c.json);
    c.check(s.value());
  }
}

TEST(SettingsJson, DefaultProfiles) {
  // With false as the first argument the shortcuts use Ctrl+Alt, where the profiles checked above
  // have Super+Alt. The second argument selects the layout: true numbers the five actions from 0
  // to 4, false leaves ocr_markdown empty and gives ocr_plaintext the number 3.
  EXPECT_EQ(default_screenshot_output_shortcuts(false, true),
            (ScreenshotOutputShortcutProfile{"Ctrl+Alt+0", "Ctrl+Alt+1", "Ctrl+Alt+2", "Ctrl+Alt+3",
                                             "Ctrl+Alt+4"}));
  EXPECT_EQ(default_screenshot_output_shortcuts(false, false),
            (ScreenshotOutputShortcutProfile{"Ctrl+Alt+0", "Ctrl+Alt+1", "Ctrl+Alt+2", "",
                                             "Ctrl+Alt+3"}));
  // The order is part of the value: image comes before text.
  EXPECT_EQ(default_text_paste_detection_order(), (std::vector<std::string>{"image", "text"}));
}

}  // namespace
}  // namespace tova
