/*
 * Pins down the settings model: decoding from text and from parsed JSON, encoding, the fixed
 * filter limits, the validators and the single text flag of the main file. Most tests walk a table
 * whose rows give a JSON text or a change to a default value, together with the expected outcome.
 * The text and value decoders share their rules except for repeated keys, which the text path
 * refuses and the value path settles in favour of the later one. Validators are tested apart from
 * decoding, on structs filled in directly, and each reports one fixed error code whichever rule
 * was broken.
 */
#include "automation/config/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tova::automation {
namespace {

// Uses EXPECT because ASSERT works only in functions that return void. On a parse failure the test
// is marked as failed and the caller goes on with a default Value.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST(ConfigDecodingTest, MissingKeysKeepTheirDefaults) {
  auto only_version = decode_config_text(R"({"version": 1})");
  ASSERT_TRUE(only_version) << only_version.error();
  // The values spelled out below are needed as well: a changed default would alter both sides of
  // this comparison and go unnoticed.
  EXPECT_EQ(*only_version, Config{});
  // A Config grants transfer by default, although a bare Permissions grants nothing.
  EXPECT_TRUE(only_version->permissions.transfer);
  EXPECT_TRUE(only_version->realtime_text_enabled);
  EXPECT_TRUE(only_version->restrict_file_access);
  EXPECT_EQ(only_version->port, 19422);
  EXPECT_EQ(only_version->record_query_limits, (RecordQueryLimits{20, 20, 20}));

  // A given permissions object grants only what it names, transfer included.
  auto empty_permissions = decode_config_text(R"({"version": 1, "permissions": {}})");
  ASSERT_TRUE(empty_permissions) << empty_permissions.error();
  // The object replaces the default grants and is not merged into them, so transfer falls from
  // true to false once the key permissions is present.
  EXPECT_EQ(empty_permissions->permissions, Permissions{});
  EXPECT_FALSE(empty_permissions->permissions.transfer);

  auto one_grant = decode_config_text(R"({"version": 1, "permissions": {"paste": true, "readText": {"paste": true}}})");
  ASSERT_TRUE(one_grant) << one_grant.error();
  // Naming only paste inside readText leaves its images half false.
  Permissions expected;
  expected.paste = true;
  expected.read_text.paste = true;
  EXPECT_EQ(one_grant->permissions, expected);

  auto filter = decode_config_text(R"({"version": 1, "recordFilter": {"privateRecords": "redact", "fromMs": null, "toMs": 5}})");
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_EQ(filter->record_filter.private_records, PrivateRecordsMode::Redact);
  // An explicit null reads the same as a bound that was not given.
  EXPECT_FALSE(filter->record_filter.from_ms.has_value());
  EXPECT_EQ(filter->record_filter.to_ms, 5);
  EXPECT_FALSE(filter->record_filter.exclude_favorites);
}

TEST(ConfigDecodingTest, RefusesUnlistedKeysWrongTypesAndMissingRequiredOnes) {
  struct Case {
    const char* text;
    const char* error;  // empty: only that it fails
  };
  // Several numbers sit just past their type: 4294967296 is one above the largest 32-bit unsigned
  // value, 65536 one above the largest 16-bit one and 9223372036854775808 one above the largest
  // signed 64-bit one. 1.0 is refused although it is a whole number. Null is refused for flags,
  // objects and the token, unlike for fromMs. Permissions and filters may be partial, but
  // recordQueryLimits needs all three of its keys.
  const Case cases[] = {
      {R"({})", "missing field `version`"},
      {R"({"aiEnabled": false})", "missing field `version`"},
      {R"({"version": 1, "extra": true})", ""},
      {R"({"version": 1, "permissions": {"archiveRecords": true}})", ""},
      {R"({"version": 1, "permissions": {"actions": {"createRecord": true}}})", ""},
      {R"({"version": 1, "permissions": {"readText": {"references": true}}})", ""},
      {R"({"version": 1, "recordFilter": {"excludedFolders": []}})", ""},
      {R"({"version": 1, "recordQueryLimits": {"images": 5, "paste": 5, "references": 5, "other": 5}})", ""},
      {R"({"version": 1, "recordQueryLimits": {"images": 5, "paste": 5}})", "missing field `references`"},
      {R"({"version": "1"})", "invalid type: string \"1\", expected u32"},
      {R"({"version": 1.0})", ""},
      {R"({"version": -1})", ""},
      {R"({"version": 4294967296})", ""},
      {R"({"version": 1, "port": 65536})", ""},
      {R"({"version": 1, "port": -1})", ""},
      {R"({"version": 1, "aiEnabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"version": 1, "aiEnabled": null})", ""},
      {R"({"version": 1, "token": null})", ""},
      {R"({"version": 1, "token": 5})", ""},
      {R"({"version": 1, "allowedFolders": "/a"})", ""},
      {R"({"version": 1, "allowedFolders": [1]})", ""},
      {R"({"version": 1, "permissions": {"images": "true"}})", ""},
      {R"({"version": 1, "permissions": {"readText": true}})", ""},
      {R"({"version": 1, "permissions": null})", ""},
      {R"({"version": 1, "recordFilter": {"privateRecords": "hide"}})", ""},
      {R"({"version": 1, "recordFilter": {"privateRecords": null}})", ""},
      {R"({"version": 1, "recordFilter": {"privateRecords": {"redact": null}}})", ""},
      {R"({"version": 1, "recordFilter": {"privateRecords": "Redact"}})",
       "unknown variant `Redact`, expected `exclude` or `redact`"},
      {R"({"version": 1, "recordFilter": {"fromMs": 1.5}})", ""},
      {R"({"version": 1, "recordFilter": {"fromMs": "5"}})", ""},
      {R"({"version": 1, "recordFilter": {"toMs": 9223372036854775808}})", ""},
      {R"({"version": 1, "recordFilter": {"excludedTagIds": [null]}})", ""},
      {R"({"version": 1, "recordQueryLimits": null})", ""},
      {R"({"version": 1, "recordQueryLimits": {"images": 5.0, "paste": 5, "references": 5}})", ""},
      {R"("config")", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    auto r = decode_config_text(c.text);
    // Has to stop the test on failure, since there is no error to read from a result that
    // succeeded.
    ASSERT_FALSE(r) << c.text;
    // Tests the first character, so an empty string skips the comparison of messages.
    if (*c.error) EXPECT_EQ(r.error(), c.error) << c.text;
    // The value path applies the same rules.
    EXPECT_FALSE(decode_config_value(parsed(c.text))) << c.text;
  }
}

TEST(ConfigDecodingTest, RepeatedKeysAreRefusedFromTextAndTakeTheLaterValueFromAParsedFile) {
  struct Case {
    const char* text;
    // The repeated name itself, without its parent objects, as the error message quotes it.
    const char* key;
    // Looks at the member that the repeated key sets, and is true only if the second value won.
    std::function<bool(const Config&)> later_value_kept;
  };
  // The repeats lie at the top level, one level down and two levels down. In the last row other
  // keys stand between the two, and images goes from 1 to 4, so the repeats need not be
  // neighbours.
  const Case cases[] = {
      {R"({"version": 1, "aiEnabled": true, "aiEnabled": false})", "aiEnabled",
       [](const Config& c) { return !c.ai_enabled; }},
      {R"({"version": 1, "permissions": {"images": false, "images": true}})", "images",
       [](const Config& c) { return c.permissions.images; }},
      {R"({"version": 1, "permissions": {"actions": {"editText": false, "editText": true}}})", "editText",
       [](const Config& c) { return c.permissions.actions.edit_text; }},
      {R"({"version": 1, "recordFilter": {"toMs": 1, "toMs": 2}})", "toMs",
       [](const Config& c) { return c.record_filter.to_ms == 2; }},
      {R"({"version": 1, "recordQueryLimits": {"images": 1, "paste": 2, "references": 3, "images": 4}})", "images",
       [](const Config& c) { return c.record_query_limits.images == 4; }},
  };
  for (const auto& c : cases) {
    auto strict = decode_config_text(c.text);
    ASSERT_FALSE(strict) << c.text;
    EXPECT_EQ(strict.error(), "duplicate field `" + std::string(c.key) + "`") << c.text;
    // json::parse lets the repeat through, so the choice between the two values falls to this
    // decoder.
    auto lenient = decode_config_value(parsed(c.text));
    ASSERT_TRUE(lenient) << c.text << ": " << lenient.error();
    EXPECT_TRUE(c.later_value_kept(*lenient)) << c.text;
  }
}

TEST(ConfigDecodingTest, EveryMemberSurvivesEncodingAndDecoding) {
  // The values set here differ from the defaults, so a key lost while encoding or decoding breaks
  // the final comparison.
  Config c;
  c.realtime_text_enabled = false;
  c.ai_enabled = true;
  c.permissions = Permissions{};
  c.permissions.references = true;
  c.permissions.favorites = true;
  // This and image_paths below set opposite halves, so swapping images with paste, or one grant
  // with the other, would show.
  c.permissions.read_text = {true, false};
  c.permissions.read_notes = true;
  c.permissions.image_paths = {false, true};
  c.permissions.actions.manage_pins = true;
  c.permissions.actions.suggest_cleanup = true;
  c.record_filter.private_records = PrivateRecordsMode::Redact;
  c.record_filter.exclude_grouped = true;
  c.record_filter.excluded_tag_ids = {"t1", "t2"};
  // The backslashes must be escaped in the JSON text and come back as single ones.
  c.record_filter.excluded_reference_folders = {"/a/", "C:\\b\\"};
  // Zero must stay distinct from a bound that is not set, which would be written as null.
  c.record_filter.from_ms = 0;
  c.record_filter.to_ms = 99;
  // Three different numbers reveal any mix-up between the three limits.
  c.record_query_limits = {1, 50, 100};
  c.port = 40000;
  c.allowed_folders = {"/home/u/Documents"};
  c.restrict_file_access = false;
  c.token = std::string(64, 'a');
  auto back = decode_config_text(json::to_compact(json::encode(c)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConfigDecodingTest, SerializersWriteTheWireKeyOrder) {
  // The comparison is on the full text, so it fixes the key order and shows that false grants are
  // written out. A new grant has to be added to these texts at the position where it is written.
  Permissions p;
  p.images = true;
  p.read_text.paste = true;
  p.actions.remove_favorites = true;
  EXPECT_EQ(json::to_compact(serialize_permissions(p)),
            R"({"images":true,"paste":false,"references":false,"transfer":false,"groups":false,"tags":false,)"
            R"("favorites":false,"readText":{"images":false,"paste":true},"readNotes":false,)"
            R"("imagePaths":{"images":false,"paste":false},"actions":{"createRecords":false,"editText":false,)"
            R"("removeTags":false,"removeFavorites":true,"manageGroups":false,"managePins":false,"suggestCleanup":false}})");

  // An unset fromMs is written as null and an empty list as [], so no key is left out.
  RecordFilter f;
  f.excluded_tag_ids = {"x"};
  f.to_ms = 7;
  EXPECT_EQ(json::to_compact(serialize_record_filter(f)),
            R"({"privateRecords":"exclude","excludeFavorites":false,"excludeGrouped":false,"excludeArchived":false,)"
            R"("excludedTagIds":["x"],"excludedReferenceFolders":[],"fromMs":null,"toMs":7})");

  // With 3, 2 and 1 each number can be matched to its key.
  EXPECT_EQ(json::to_compact(serialize_record_query_limits({3, 2, 1})), R"({"images":3,"paste":2,"references":1})");

  // Even an empty token is written. Transfer shows as true here because a Config starts with that
  // grant.
  EXPECT_EQ(json::to_compact(json::encode(Config{})),
            R"({"version":1,"realtimeTextEnabled":true,"aiEnabled":false,"permissions":{"images":false,"paste":false,)"
            R"("references":false,"transfer":true,"groups":false,"tags":false,"favorites":false,)"
            R"("readText":{"images":false,"paste":false},"readNotes":false,"imagePaths":{"images":false,"paste":false},)"
            R"("actions":{"createRecords":false,"editText":false,"removeTags":false,"removeFavorites":false,)"
            R"("manageGroups":false,"managePins":false,"suggestCleanup":false}},"recordFilter":{"privateRecords":"exclude",)"
            R"("excludeFavorites":false,"excludeGrouped":false,"excludeArchived":false,"excludedTagIds":[],)"
            R"("excludedReferenceFolders":[],"fromMs":null,"toMs":null},"recordQueryLimits":{"images":20,"paste":20,)"
            R"("references":20},"port":19422,"allowedFolders":[],"restrictFileAccess":true,"token":""})");
}

TEST(FileRecordDecodingTest, AiSettingsNeedsAllFiveKeysAndWritesItsOwnGrantOrder) {
  // The five outer keys are required, but their contents may be partial: permissions names only
  // two grants and recordFilter is empty. Only recordQueryLimits is given in full, as its own keys
  // are required.
  const std::string full =
      R"({"version": 1, "aiEnabled": true, "permissions": {"images": true, "readNotes": true},)"
      R"( "recordFilter": {}, "recordQueryLimits": {"images": 1, "paste": 2, "references": 3}})";
  auto ok = decode_ai_settings_value(parsed(full));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->ai_enabled);
  EXPECT_TRUE(ok->permissions.images);
  // Reading accepts readNotes here although encoding the same record leaves it out, so a round
  // trip through this file loses the grant.
  EXPECT_TRUE(ok->permissions.read_notes);
  EXPECT_FALSE(ok->permissions.transfer);
  EXPECT_EQ(ok->record_query_limits, (RecordQueryLimits{1, 2, 3}));

  for (const char* key : {"version", "aiEnabled", "permissions", "recordFilter", "recordQueryLimits"}) {
    // Parsed anew for each key, so exactly one key is absent at a time and the error can name it.
    auto v = parsed(full);
    v.as_object().erase(key);
    auto missing = decode_ai_settings_value(v);
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error(), "missing field `" + std::string(key) + "`");
  }
  auto extra = parsed(full);
  // A valid key of the main settings file is still unknown in this one.
  extra.as_object().append("realtimeTextEnabled", json::Value(true));
  EXPECT_FALSE(decode_ai_settings_value(extra));

  // No readNotes (the note-access file carries it), and actions ahead of imagePaths.
  AiSettingsFile file;
  file.permissions.read_notes = true;
  file.permissions.image_paths.paste = true;
  file.permissions.actions.create_records = true;
  // Transfer is written as false because this record starts with empty grants, unlike a Config.
  // The readNotes grant set above must not appear anywhere in the text.
  EXPECT_EQ(json::to_compact(json::encode(file)),
            R"({"version":1,"aiEnabled":false,"permissions":{"images":false,"paste":false,"references":false,)"
            R"("transfer":false,"groups":false,"tags":false,"favorites":false,"readText":{"images":false,"paste":false},)"
            R"("actions":{"createRecords":true,"editText":false,"removeTags":false,"removeFavorites":false,)"
            R"("manageGroups":false,"managePins":false,"suggestCleanup":false},"imagePaths":{"images":false,"paste":true}},)"
            R"("recordFilter":{"privateRecords":"exclude","excludeFavorites":false,"excludeGrouped":false,)"
            R"("excludeArchived":false,"excludedTagIds":[],"excludedReferenceFolders":[],"fromMs":null,"toMs":null},)"
            R"("recordQueryLimits":{"images":20,"paste":20,"references":20}})");
  // Both routes must give the same compact text, without added spaces or a final line feed.
  EXPECT_EQ(json::encode_text(file), json::to_compact(json::encode(file)));
}

TEST(FileRecordDecodingTest, NoteAccessIsReadStrictlyFromItsText) {
  // White space between tokens and a final line feed are accepted, while the refused list shows
  // that anything else after the object is not.
  auto ok = decode_note_access_text("{\n  \"version\": 1,\n  \"readNotes\": true\n}\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->read_notes);
  EXPECT_EQ(ok->version, 1u);

  // Both keys are required, a repeat is refused as in the text path of the main settings, and 1
  // does not pass for true.
  const char* refused[] = {
      R"({"version": 1})",
      R"({"readNotes": true})",
      R"({"version": 1, "readNotes": true, "extra": 1})",
      R"({"version": 1, "readNotes": true, "readNotes": false})",
      R"({"version": 1, "readNotes": 1})",
      R"({"version": 1, "readNotes": true} x)",
      R"({"version": 1, "readNotes": true}{})",
      R"([1, true, 3])",
  };
  // Only the refusal is checked, so the wording of these errors may change freely.
  for (const char* text : refused) EXPECT_FALSE(decode_note_access_text(text)) << text;
}

TEST(AiRecordFilterLimitsTest, TheFixedTextParsesOnceIntoTheLimits) {
  // The length counts the final line feed, so an edit that adds or drops a byte fails here even if
  // the parsed limits stay the same.
  EXPECT_EQ(ai_record_filter_limits_text().size(), 131u);
  EXPECT_EQ(ai_record_filter_limits_text().back(), '\n');
  const auto& limits = ai_record_filter_limits();
  // The count and byte limits work together: 128 ids of the full 1024 bytes already reach 131072,
  // so long ids run into the total long before 2000 entries.
  EXPECT_EQ(limits.excluded_tag_ids.max_count, 2000u);
  EXPECT_EQ(limits.excluded_tag_ids.max_bytes, 131072u);
  EXPECT_EQ(limits.excluded_tag_ids.max_id_bytes, 1024u);
  EXPECT_EQ(limits.ai_settings_max_bytes, 524288u);
  // The same address on a second call shows that the parsed limits are kept and not built again,
  // so callers may hold on to the reference.
  EXPECT_EQ(&ai_record_filter_limits(), &limits);
}

// ---------------------------------------------------------------------------------------------
// Validators

struct ConfigCase {
  const char* name;
  // Applied to a default Config, which is valid by itself, so a refusal comes from this change
  // alone.
  std::function<void(Config&)> change;
  bool accepted;
};

TEST(ValidateAutomationConfigTest, EdgesOfEveryRule) {
  // A valid token of 64 characters, from which the broken ones are cut. Dropping the first one and
  // prepending a space keeps the length at 64, so only the character is wrong.
  const std::string hex64 = std::string(32, 'a') + std::string(32, '0');
  // Each limit is tried on both sides: 1023 and 1024 for the port, 32 and 33 for the folders, 63
  // and 65 around the token's 64. The folder rows repeat one path, so duplicates are accepted. The
  // mixed token joins 22 characters to 42 of hex64, and the non-ASCII one has 32 two-byte
  // characters, which is the right number of bytes but not hex digits. An empty token is accepted
  // only while AI is off.
  const ConfigCase cases[] = {
      {"default", [](Config&) {}, true},
      {"version 0", [](Config& c) { c.version = 0; }, false},
      {"version 2", [](Config& c) { c.version = 2; }, false},
      {"port 1023", [](Config& c) { c.port = 1023; }, false},
      {"port 1024", [](Config& c) { c.port = 1024; }, true},
      {"port 65535", [](Config& c) { c.port = 65535; }, true},
      {"32 folders", [](Config& c) { c.allowed_folders.assign(32, "/a"); }, true},
      {"33 folders", [](Config& c) { c.allowed_folders.assign(33, "/a"); }, false},
      {"relative folder", [](Config& c) { c.allowed_folders = {"a/b"}; }, false},
      {"empty folder", [](Config& c) { c.allowed_folders = {"/a", ""}; }, false},
      {"root folder", [](Config& c) { c.allowed_folders = {"/"}; }, true},
      {"upper-case token", [](Config& c) { c.token = std::string(64, 'F'); }, true},
      {"mixed token", [&](Config& c) { c.token = "0123456789abcdefABCDEF" + hex64.substr(22); }, true},
      {"63 digits", [](Config& c) { c.token = std::string(63, 'a'); }, false},
      {"65 digits", [](Config& c) { c.token = std::string(65, 'a'); }, false},
      {"letter g", [&](Config& c) { c.token = hex64.substr(0, 63) + "g"; }, false},
      {"space in token", [&](Config& c) { c.token = " " + hex64.substr(1); }, false},
      {"64 bytes of non-ASCII", [](Config& c) { c.token.clear(); for (int i = 0; i < 32; ++i) c.token += "\xC3\xA9"; }, false},
      {"empty token, AI on", [](Config& c) { c.ai_enabled = true; }, false},
      {"empty token, AI off", [](Config& c) { c.ai_enabled = false; }, true},
      {"token, AI on", [&](Config& c) { c.token = hex64; c.ai_enabled = true; }, true},
      {"token, AI off", [&](Config& c) { c.token = hex64; }, true},
      {"bad filter", [](Config& c) { c.record_filter.to_ms = -1; }, false},
      {"bad limits", [](Config& c) { c.record_query_limits.paste = 0; }, false},
  };
  for (const auto& c : cases) {
    // A fresh default for each row, so changes do not add up.
    Config config;
    c.change(config);
    auto r = validate_automation_config(config);
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    // Every broken rule, the inner checks' included, reads as the one settings code.
    if (!r) EXPECT_EQ(r.error(), "TRANSFER_SETTINGS_READ_FAILED") << c.name;
  }
}

struct FilterCase {
  const char* name;
  // Works on a default RecordFilter, which has no time window and no exclusions.
  std::function<void(RecordFilter&)> change;
  bool accepted;
};

// Joins whole units, so a multi-byte character is never cut: 512 copies of a two-byte one make
// 1024 bytes.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ValidateRecordFilterTest, EdgesOfEveryRule) {
  // The window must be non-negative with from strictly below to, so 5 and 5 are refused while 4
  // and 5 pass. Lengths count bytes, not characters: 512 two-byte characters fill the 1024
  // exactly, and one more letter is over. An empty folder entry passes without a closing
  // separator, whereas an empty tag id is refused. The row of 2001 folders uses empty entries, so
  // the count alone refuses it.
  const FilterCase cases[] = {
      {"default", [](RecordFilter&) {}, true},
      // Time window.
      {"from 0, no to", [](RecordFilter& f) { f.from_ms = 0; }, true},
      {"to 0", [](RecordFilter& f) { f.to_ms = 0; }, true},
      {"to -1", [](RecordFilter& f) { f.to_ms = -1; }, false},
      {"from -1", [](RecordFilter& f) { f.from_ms = -1; }, false},
      {"from equals to", [](RecordFilter& f) { f.from_ms = 5; f.to_ms = 5; }, false},
      {"from after to", [](RecordFilter& f) { f.from_ms = 6; f.to_ms = 5; }, false},
      {"from before to", [](RecordFilter& f) { f.from_ms = 4; f.to_ms = 5; }, true},
      // Tag ids.
      {"tag id of 1024 bytes", [](RecordFilter& f) { f.excluded_tag_ids = {std::string(1024, 't')}; }, true},
      {"tag id of 1025 bytes", [](RecordFilter& f) { f.excluded_tag_ids = {std::string(1025, 't')}; }, false},
      {"tag id of 512 two-byte characters", [](RecordFilter& f) { f.excluded_tag_ids = {repeated("\xC3\xA9", 512)}; }, true},
      {"tag id one byte over in characters", [](RecordFilter& f) { f.excluded_tag_ids = {repeated("\xC3\xA9", 512) + "x"}; }, false},
      {"empty tag id", [](RecordFilter& f) { f.excluded_tag_ids = {"a", ""}; }, false},
      {"tab in tag id", [](RecordFilter& f) { f.excluded_tag_ids = {"a\tb"}; }, false},
      {"2000 tag ids", [](RecordFilter& f) { f.excluded_tag_ids.assign(2000, "t"); }, true},
      {"2001 tag ids", [](RecordFilter& f) { f.excluded_tag_ids.assign(2001, "t"); }, false},
      {"tag ids of 131072 bytes", [](RecordFilter& f) { f.excluded_tag_ids.assign(128, std::string(1024, 't')); }, true},
      {"tag ids of 131073 bytes",
       [](RecordFilter& f) {
         // 128 times 1024 makes exactly 131072 bytes, and the extra "x" is one too many. With 129
         // short enough ids, neither the count nor the length of a single id can be the cause.
         f.excluded_tag_ids.assign(128, std::string(1024, 't'));
         f.excluded_tag_ids.push_back("x");
       },
       false},
      // Reference folders.
      {"folder ending in /", [](RecordFilter& f) { f.excluded_reference_folders = {"/a/"}; }, true},
      {"folder ending in \\", [](RecordFilter& f) { f.excluded_reference_folders = {"C:\\a\\"}; }, true},
      {"folder without separator", [](RecordFilter& f) { f.excluded_reference_folders = {"/a"}; }, false},
      {"empty folder entry", [](RecordFilter& f) { f.excluded_reference_folders = {""}; }, true},
      {"folder of 4096 bytes", [](RecordFilter& f) { f.excluded_reference_folders = {std::string(4095, 'a') + "/"}; }, true},
      {"folder of 4097 bytes", [](RecordFilter& f) { f.excluded_reference_folders = {std::string(4096, 'a') + "/"}; }, false},
      {"2000 folders", [](RecordFilter& f) { f.excluded_reference_folders.assign(2000, "/"); }, true},
      {"2001 folders", [](RecordFilter& f) { f.excluded_reference_folders.assign(2001, ""); }, false},
      {"folders of 32768 bytes", [](RecordFilter& f) { f.excluded_reference_folders.assign(8, std::string(4095, 'a') + "/"); }, true},
      {"folders of 32769 bytes",
       [](RecordFilter& f) {
         // Eight entries of 4096 bytes make 32768, and the single "/" brings 32769. It is a valid
         // entry by itself, so only the total is broken.
         f.excluded_reference_folders.assign(8, std::string(4095, 'a') + "/");
         f.excluded_reference_folders.push_back("/");
       },
       false},
      {"line feed in folder", [](RecordFilter& f) { f.excluded_reference_folders = {"/a\n/"}; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's lists and bounds cannot affect the next.
    RecordFilter filter;
    c.change(filter);
    auto r = validate_record_filter(filter);
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    // Time window, tag ids and folders share this one code, so the row's name is what tells which
    // rule was meant.
    if (!r) EXPECT_EQ(r.error(), "TRANSFER_AI_RECORD_FILTER_INVALID") << c.name;
  }
}

TEST(ValidateRecordFilterTest, ControlCharactersAreScalarValuesNotBytes) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because the first case holds a NUL byte that must reach
    // the validator.
    std::string text;
    bool accepted;
  };
  // U+0080 to U+009F are refused, but their byte values also occur inside harmless characters:
  // U+00C2 is C3 82 and U+0142 is C5 82, and both pass. A check of single bytes would refuse them.
  // Text that is not valid UTF-8 is refused too. Some literals are split in two because "\x1Fb"
  // would read the b as another hex digit.
  const Case cases[] = {
      {"U+0000", std::string("a\0b", 3), false},
      {"U+001F", "a\x1F" "b", false},
      {"U+0020", "a b", true},
      {"U+007E", "a~b", true},
      {"U+007F", "a\x7F" "b", false},
      {"U+0080", "a\xC2\x80" "b", false},
      {"U+009F", "a\xC2\x9F" "b", false},
      {"U+00A0", "a\xC2\xA0" "b", true},
      {"U+00C2 then an ASCII letter", "\xC3\x82" "a", true},
      {"U+0142 (second byte 0x82 after another lead)", "\xC5\x82", true},
      {"U+2028", "a\xE2\x80\xA8" "b", true},
      {"U+1F600", "\xF0\x9F\x98\x80", true},
      {"lone continuation byte", "a\x80" "b", false},
      {"truncated sequence", "a\xC3", false},
  };
  for (const auto& c : cases) {
    // The same text goes through both lists, so tag ids and folders must apply the same rule to
    // characters.
    RecordFilter as_tag;
    as_tag.excluded_tag_ids = {c.text};
    EXPECT_EQ(validate_record_filter(as_tag).ok(), c.accepted) << "tag id " << c.name;
    RecordFilter as_folder;
    // The added "/" meets the separator rule, so only the characters decide. After the truncated
    // sequence it is not a continuation byte, so that case stays invalid.
    as_folder.excluded_reference_folders = {c.text + "/"};
    EXPECT_EQ(validate_record_filter(as_folder).ok(), c.accepted) << "folder " << c.name;
  }
}

TEST(ValidateRecordQueryLimitsTest, EachLimitLiesFromOneToOneHundred) {
  struct Case {
    // Filled in the order images, paste, references.
    RecordQueryLimits limits;
    bool accepted;
  };
  // Both 0 and 101 are put in each of the three positions, so a limit left out of the check would
  // show. The last row tries the largest 32-bit value, which is what -1 becomes when stored as
  // unsigned.
  const Case cases[] = {
      {{20, 20, 20}, true}, {{1, 1, 1}, true},    {{100, 100, 100}, true}, {{0, 20, 20}, false},
      {{20, 0, 20}, false}, {{20, 20, 0}, false}, {{101, 20, 20}, false}, {{20, 101, 20}, false},
      {{20, 20, 101}, false}, {{4294967295u, 1, 1}, false},
  };
  for (const auto& c : cases) {
    auto r = validate_record_query_limits(c.limits);
    EXPECT_EQ(r.ok(), c.accepted) << c.limits.images << "/" << c.limits.paste << "/" << c.limits.references;
    if (!r) EXPECT_EQ(r.error(), "TRANSFER_AI_QUERY_LIMIT_INVALID");
  }
}

// ---------------------------------------------------------------------------------------------
// The one-flag text grant of the main file

TEST(LegacyReadTextTest, GrantedForEveryOpenTextWorkspace) {
  struct Case {
    // The first two tell which workspaces are open, the next two which text grants are set, and
    // the last is the single flag that should come out.
    bool images, paste, read_images, read_paste, expected;
  };
  // True needs at least one open text workspace and a text grant for each open one. Grants with
  // both workspaces closed give false, and so does a grant for the closed one only. With both
  // open, one grant is not enough: {true, true, true, false} gives false. A grant for a closed
  // workspace does no harm if the open one has its own.
  const Case cases[] = {
      {false, false, true, true, false},  {false, true, false, false, false}, {false, true, false, true, true},
      {false, true, true, false, false},  {true, false, true, false, true},   {true, false, false, true, false},
      {true, true, true, false, false},   {true, true, false, true, false},   {true, true, true, true, true},
      {true, true, false, false, false},
  };
  for (const auto& c : cases) {
    // Only images, paste and the text grants are set, so the flag is seen to depend on these
    // alone.
    Permissions p;
    p.images = c.images;
    p.paste = c.paste;
    p.read_text = {c.read_images, c.read_paste};
    EXPECT_EQ(legacy_read_text(p), c.expected)
        << c.images << c.paste << c.read_images << c.read_paste;
  }
}

TEST(LegacyReadTextTest, OneFlagReadsBackPerOpenWorkspace) {
  // With only images open, a true flag becomes {true, false}: the closed paste workspace gets
  // nothing.
  Permissions images_only;
  images_only.images = true;
  EXPECT_EQ(legacy_flag_workspaces(true, images_only), (ContentWorkspaces{true, false}));
  // Runs all eight combinations of the flag and the two workspaces.
  for (bool flag : {false, true})
    for (bool images : {false, true})
      for (bool paste : {false, true}) {
        Permissions p;
        p.images = images;
        p.paste = paste;
        // A closed workspace never gains the grant; what reads back writes out again as the same
        // flag whenever a text workspace is open.
        const auto read_back = legacy_flag_workspaces(flag, p);
        if (!images) EXPECT_FALSE(read_back.images);
        if (!paste) EXPECT_FALSE(read_back.paste);
        // Puts the read-back grants into a copy with the same open workspaces and turns them into
        // a flag again. With a true flag and only paste open, the grants are {false, true} and the
        // flag comes out true.
        Permissions round = p;
        round.read_text = legacy_flag_workspaces(flag, p);
        // With both workspaces closed the flag is always false, so a true one could not come back
        // and the case is left out.
        if (images || paste) EXPECT_EQ(legacy_read_text(round), flag);
      }
}

}  // namespace
}  // namespace tova::automation
