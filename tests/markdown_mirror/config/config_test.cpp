/*
 * Pins the mirror configuration at three levels: its JSON forms and fingerprint, its value rules,
 * and its file in the data folder. The JSON tests write a MirrorConfig, read it back and compare
 * record, text and fingerprint, because the fingerprint is the revision a save must present. The
 * rule tests change one value at a time around each limit. The file tests use
 * MirrorConfigFileTest, whose save() loads the present file for its revision before it saves. A
 * file that cannot be loaded therefore has to be tested with direct calls instead of save().
 */
#include "markdown_mirror/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "markdown_mirror/files.h"
#include "storage/db.h"
#include "storage/store.h"
#include "../files/mirror_scratch.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using mirror_testing::MirrorScratch;
using mirror_testing::read_test_file;
using mirror_testing::write_test_file;

// Keeps the object's own iteration order instead of sorting, since the tests below compare key
// order as well as key names.
std::vector<std::string> keys_of(const json::Value& value) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.as_object()) keys.push_back(key);
  return keys;
}

// Gives each of the 23 fields a value other than its default, so a field that the writer or reader
// drops cannot pass a round trip unnoticed. The source is a filler; own() replaces it where a test
// needs the file to belong to its data folder.
MirrorConfig custom_config() {
  MirrorConfig c;
  c.enabled = true;
  // The quotes and the tab need JSON escapes, and the last six bytes are two three-byte UTF-8
  // characters, so this one value exercises both kinds of text.
  c.directory = "/home/ana/Notes \"quoted\"\t\xe6\x97\xa5\xe8\xae\xb0";
  // Out of order and with a repeat: reading back must neither sort the list nor remove duplicates.
  c.kinds = {RecordKind::PathRef, RecordKind::Ocr, RecordKind::PathRef};
  c.scopes = {MirrorScope::Archive};
  c.tag_ids = {"t1", "t2"};
  c.group_ids = {"g"};
  c.include_history = true;
  c.backfill_from = 1'700'000'000'000;
  c.daily_notes = true;
  c.include_redacted = true;
  c.include_related = true;
  c.allow_external_images = true;
  c.max_image_mib = 1024;
  c.trash_retention_days = 3650;
  c.include_notes = true;
  c.include_collected = true;
  c.include_received = true;
  c.include_source_app = true;
  c.obsidian_links = true;
  c.keep_remote_images = true;
  // A negative start is kept by the reader and, as the load test shows, accepted from the file,
  // unlike a negative backfillFrom.
  c.started_at = -5;
  c.mirror_id = "0123456789abcdefABCDEF0123456789";
  c.source = std::string(64, 'a');
  return c;
}

// The file text leaves out keepRemoteImages while it is false, and source then stands in its place
// before startedAt. Setting the flag brings the key back and puts source last. The texts are
// compared literally because a reordered key changes the fingerprint too.
TEST(MirrorConfigJson, DefaultFileTextAndTheKeyMove) {
  const MirrorConfig defaults;
  EXPECT_EQ(mirror_config_file_text(defaults),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"directory\": \"\",\n"
            "  \"kinds\": [\n    \"ocr\",\n    \"paste\",\n    \"path_ref\"\n  ],\n"
            "  \"scopes\": [\n    \"history\",\n    \"favorites\",\n    \"archive\"\n  ],\n"
            "  \"tagIds\": [],\n"
            "  \"groupIds\": [],\n"
            "  \"includeHistory\": false,\n"
            "  \"backfillFrom\": null,\n"
            "  \"dailyNotes\": false,\n"
            "  \"includeRedacted\": false,\n"
            "  \"includeRelated\": false,\n"
            "  \"allowExternalImages\": false,\n"
            "  \"maxImageMib\": 64,\n"
            "  \"trashRetentionDays\": null,\n"
            "  \"includeNotes\": false,\n"
            "  \"includeCollected\": false,\n"
            "  \"includeReceived\": false,\n"
            "  \"includeSourceApp\": false,\n"
            "  \"obsidianLinks\": false,\n"
            "  \"source\": \"\",\n"
            "  \"startedAt\": null,\n"
            "  \"mirrorId\": \"\"\n"
            "}");

  MirrorConfig keep = defaults;
  keep.keep_remote_images = true;
  const auto kept_keys = keys_of(mirror_config_to_json(keep));
  // 22 keys stand in the default text above; the flag adds the twenty-third.
  ASSERT_EQ(kept_keys.size(), 23u);
  // With the flag off the tail is obsidianLinks, source, startedAt, mirrorId. It is the order left
  // when the last key fills the gap of the removed one.
  EXPECT_EQ(std::vector<std::string>(kept_keys.end() - 4, kept_keys.end()),
            (std::vector<std::string>{"keepRemoteImages", "startedAt", "mirrorId", "source"}));
  EXPECT_NE(mirror_config_fingerprint(defaults), mirror_config_fingerprint(keep));
  // The view always carries the 23 keys in declaration order.
  EXPECT_EQ(keys_of(mirror_config_view_json(defaults)), kept_keys);
  // The fingerprint is the SHA-256 of the compact form, not of the indented file text, so
  // whitespace in the file has no effect on the revision while key order does.
  EXPECT_EQ(mirror_config_fingerprint(defaults),
            sha256_hex_of(json::to_compact(mirror_config_to_json(defaults))));
}

// Reads each record back from its file text and from its view. Comparing the rewritten text as
// well catches a change of key order, which comparing the records alone would miss.
TEST(MirrorConfigJson, RoundTripsKeepTextAndRevision) {
  MirrorConfig no_keep = custom_config();
  no_keep.keep_remote_images = false;
  MirrorConfig nulls;
  // Zero has to survive as a value of its own: read back as null it would mean that no backfill
  // start was set.
  nulls.backfill_from = 0;
  nulls.trash_retention_days = 1;
  nulls.max_image_mib = 1;
  const std::vector<MirrorConfig> cases = {MirrorConfig{}, custom_config(), no_keep, nulls};
  for (const auto& config : cases) {
    SCOPED_TRACE(json::to_compact(mirror_config_view_json(config)));
    const std::string text = mirror_config_file_text(config);
    // The text ends at the closing brace; the exact size and byte comparisons further down count
    // on there being no final newline.
    EXPECT_NE(text.back(), '\n');
    auto read = parse_mirror_config(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), config);
    EXPECT_EQ(mirror_config_file_text(read.value()), text);
    EXPECT_EQ(mirror_config_fingerprint(read.value()), mirror_config_fingerprint(config));
    // The view form and the compact form read back the same record.
    auto from_view = read_mirror_config_value(mirror_config_view_json(config));
    ASSERT_TRUE(from_view.ok()) << from_view.error();
    EXPECT_EQ(from_view.value(), config);
  }
}

// The reader judges shape, not sense. An empty kinds list and a backfillFrom of -1 are accepted
// here and refused later by the bounds check, so a reader that also checked limits would fail this
// table.
TEST(MirrorConfigJson, StrictReader) {
  struct Case {
    std::string text;
    bool accepted;
    std::string error_part;  // a piece of the reader's text when refused
  };
  // A kind may be a plain string or an object with that one name and null. An array fills the
  // fields in declaration order and may stop early, but the last row has 24 values for 23 fields
  // and is refused. 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can
  // hold.
  const std::vector<Case> cases = {
      {" \t\r\n{} \n", true, ""},
      {"{\"trashRetentionDays\":null}", true, ""},
      {"{\"kinds\":[{\"path_ref\":null},\"ocr\",\"ocr\"]}", true, ""},
      {"{\"kinds\":[]}", true, ""},
      {"{\"backfillFrom\":-1}", true, ""},
      {"[true,\"/x\"]", true, ""},
      {"{\"enabled\":true,\"extra\":1}", false, "unknown field"},
      {"{\"Enabled\":true}", false, "unknown field"},
      {"{\"enabled\":true,\"enabled\":false}", false, "duplicate field"},
      {"{\"maxImageMib\":null}", false, ""},
      {"{\"maxImageMib\":-1}", false, ""},
      {"{\"maxImageMib\":1.5}", false, ""},
      {"{\"trashRetentionDays\":4294967296}", false, ""},
      {"{\"enabled\":\"true\"}", false, ""},
      {"{\"directory\":null}", false, ""},
      {"{\"kinds\":[\"video\"]}", false, "ocr"},
      {"{\"scopes\":[\"trash\"]}", false, "favorites"},
      {"{\"kinds\":[{\"ocr\":1}]}", false, ""},
      {"{\"kinds\":[{\"ocr\":null,\"paste\":null}]}", false, ""},
      {"{\"kinds\":\"ocr\"}", false, ""},
      {"{} x", false, ""},
      {"\"config\"", false, ""},
      {"[false,\"\",[],[],[],[],false,null,false,false,false,false,1,null,false,false,false,false,false,false,"
       "null,\"\",\"\",1]",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_mirror_config(c.text);
    ASSERT_EQ(read.ok(), c.accepted) << (read.ok() ? std::string("accepted") : read.error());
    // An empty error_part means that just the refusal matters. For an unknown kind or scope the
    // text must contain a valid name, here "ocr" or "favorites".
    if (!c.accepted && !c.error_part.empty()) EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }
  auto positional = parse_mirror_config("[true,\"/x\"]");
  ASSERT_TRUE(positional.ok());
  EXPECT_TRUE(positional.value().enabled);
  EXPECT_EQ(positional.value().directory, "/x");
  // maxImageMib is the thirteenth field and the array holds two values, so it keeps its default of
  // 64.
  EXPECT_EQ(positional.value().max_image_mib, 64u);
  auto kinds = parse_mirror_config("{\"kinds\":[{\"path_ref\":null},\"ocr\",\"ocr\"]}");
  ASSERT_TRUE(kinds.ok());
  // Both spellings give the same kind, and the repeated entry stays.
  EXPECT_EQ(kinds.value().kinds, (std::vector<RecordKind>{RecordKind::PathRef, RecordKind::Ocr, RecordKind::Ocr}));
}

// An id is exactly 32 hexadecimal digits in either case: 31 and 33 digits fail, and so does a
// leading g at the right length.
TEST(MirrorConfigRules, IdsDatesAndBounds) {
  EXPECT_TRUE(is_valid_mirror_id("0123456789abcdef0123456789ABCDEF"));
  EXPECT_FALSE(is_valid_mirror_id(std::string(31, 'a')));
  EXPECT_FALSE(is_valid_mirror_id(std::string(33, 'a')));
  EXPECT_FALSE(is_valid_mirror_id("g123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_valid_mirror_id(""));

  // Milliseconds in a day: 24 x 60 x 60 x 1000.
  constexpr std::int64_t kDay = 86'400'000;
  // 31 December 262142 is day 95'026'236 after 1970-01-01.
  EXPECT_TRUE(backfill_from_representable(0));
  EXPECT_FALSE(backfill_from_representable(-1));
  // The last accepted millisecond is 95,026,236 x 86,400,000 + 86,399,999 = 8,210,266,876,799,999.
  // The next one begins day 95,026,237 and is refused.
  EXPECT_TRUE(backfill_from_representable(95'026'236 * kDay + kDay - 1));
  EXPECT_FALSE(backfill_from_representable(95'026'237 * kDay));

  // The lower bound is chosen in steps. Without history it is started_at, or the second argument
  // when there is no start yet; with history it is backfill_from, and without that there is no
  // bound at all. Once history is on, the started_at rule no longer applies.
  MirrorConfig config;
  config.started_at = 500;
  EXPECT_EQ(mirror_selection_filter(config, 900).start_timestamp, std::optional<std::int64_t>(500));
  config.started_at.reset();
  EXPECT_EQ(mirror_selection_filter(config, 900).start_timestamp, std::optional<std::int64_t>(900));
  config.include_history = true;
  EXPECT_FALSE(mirror_selection_filter(config, 900).start_timestamp.has_value());
  config.backfill_from = 7;
  config.tag_ids = {"a"};
  const auto filter = mirror_selection_filter(config, 900);
  EXPECT_EQ(filter.start_timestamp, std::optional<std::int64_t>(7));
  EXPECT_FALSE(filter.end_timestamp.has_value());
  EXPECT_EQ(filter.tag_ids, config.tag_ids);
  EXPECT_EQ(filter.kinds, config.kinds);
}

// Each row changes one field of a configuration that passes, so a refusal can be put down to that
// field. The limits are tested on both sides, for example 1024 against 1025 and 32 groups against
// 33.
TEST(MirrorConfigRules, SaveBoundsTable) {
  struct Case {
    const char* name;
    void (*change)(MirrorConfig&);
    bool passes;
  };
  // The lists are limited by length, not by distinct values: two equal kinds pass, while a fourth
  // entry added to the three defaults fails. The lambdas capture nothing, which lets them convert
  // to the plain function pointer in Case.
  const std::vector<Case> cases = {
      {"base", [](MirrorConfig&) {}, true},
      {"empty directory", [](MirrorConfig& c) { c.directory.clear(); }, false},
      {"image 0", [](MirrorConfig& c) { c.max_image_mib = 0; }, false},
      {"image 1024", [](MirrorConfig& c) { c.max_image_mib = 1024; }, true},
      {"image 1025", [](MirrorConfig& c) { c.max_image_mib = 1025; }, false},
      {"retention 0", [](MirrorConfig& c) { c.trash_retention_days = 0; }, false},
      {"retention 3650", [](MirrorConfig& c) { c.trash_retention_days = 3650; }, true},
      {"retention 3651", [](MirrorConfig& c) { c.trash_retention_days = 3651; }, false},
      {"backfill -1", [](MirrorConfig& c) { c.backfill_from = -1; }, false},
      {"no kinds", [](MirrorConfig& c) { c.kinds.clear(); }, false},
      {"repeated kinds", [](MirrorConfig& c) { c.kinds = {RecordKind::Ocr, RecordKind::Ocr}; }, true},
      {"four kinds", [](MirrorConfig& c) { c.kinds.push_back(RecordKind::Ocr); }, false},
      {"no scopes", [](MirrorConfig& c) { c.scopes.clear(); }, false},
      {"four scopes", [](MirrorConfig& c) { c.scopes.push_back(MirrorScope::History); }, false},
      {"32 groups", [](MirrorConfig& c) { c.group_ids.assign(32, "g"); }, true},
      {"33 groups", [](MirrorConfig& c) { c.group_ids.assign(33, "g"); }, false},
      {"group of 512", [](MirrorConfig& c) { c.group_ids = {std::string(512, 'g')}; }, true},
      {"group of 513", [](MirrorConfig& c) { c.group_ids = {std::string(513, 'g')}; }, false},
      {"empty group", [](MirrorConfig& c) { c.group_ids = {""}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorConfig config;
    // An empty directory is itself refused, so without this line the refusal rows would succeed
    // for the wrong reason.
    config.directory = "/somewhere";
    c.change(config);
    auto checked = check_mirror_config_bounds(config);
    EXPECT_EQ(checked.ok(), c.passes);
    // EXPECT_EQ above does not stop the test, so error() is read only after making sure that there
    // is one.
    if (!c.passes && !checked.ok()) EXPECT_EQ(checked.error(), "mirror_invalid_settings");
  }
}

// The data folder is the parent of the database path with links resolved. Two routes to one folder
// thus give one path, which matters because the configuration's source is a hash of that path's
// text.
TEST(MirrorDataFolder, CanonicalParentOfTheDatabaseFile) {
  MirrorScratch scratch;
  fs::create_directory(scratch.path() / "data");
  fs::create_directory_symlink(scratch.path() / "data", scratch.path() / "linked");
  struct Case {
    fs::path database;
    std::string expected;  // the folder, or the error text
    bool fails;
  };
  // A bare file name and an empty path have no parent folder to resolve and get the mirror's own
  // error. A parent that does not exist gets the system's text for error 2 instead.
  const std::vector<Case> cases = {
      {scratch.path() / "linked" / "tovaline.db", (scratch.path() / "data").string(), false},
      {"tovaline.db", "mirror_storage_unavailable", true},
      {"", "mirror_storage_unavailable", true},
      {scratch.path() / "gone" / "tovaline.db", os_error_text(2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database.string());
    auto connection = db::Connection::open_in_memory();
    ASSERT_TRUE(connection.ok());
    // The path and the open connection are passed separately, so the in-memory database works here
    // and no database file has to exist under the tested path.
    Storage storage(c.database, std::move(connection).value());
    auto folder = mirror_data_folder(storage);
    if (c.fails) {
      ASSERT_FALSE(folder.ok());
      EXPECT_EQ(folder.error(), c.expected);
    } else {
      ASSERT_TRUE(folder.ok()) << folder.error();
      EXPECT_EQ(folder.value(), fs::path(c.expected));
    }
  }
}

// Holds a data folder and an output folder side by side, because a save refuses an output folder
// that is the data folder or lies inside it. SetUp creates both but leaves out the configuration
// file, so each test starts as a first run.
class MirrorConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = scratch_.path() / "data";
    chosen_ = scratch_.path() / "chosen";
    fs::create_directory(data_);
    fs::create_directory(chosen_);
    file_ = data_ / "markdown-mirror.json";
  }
  // Stamps the record as belonging to this data folder. Loading treats any other source as foreign
  // and returns defaults, so an unstamped file would never reach the checks under test.
  MirrorConfig own(MirrorConfig config) const {
    config.source = mirror_source_id(data_);
    return config;
  }
  // Gives the revision of what is on disk now, or of the defaults when there is no file. The value
  // is returned, so a failed load is reported with EXPECT: ASSERT needs a void function.
  std::string current_revision() const {
    auto loaded = load_mirror_config(data_);
    EXPECT_TRUE(loaded.ok());
    return mirror_config_fingerprint(loaded.value());
  }
  // Taking the revision right before the save gets past the stale check, so a refusal seen by the
  // tests comes from the settings. The stale case calls save_mirror_config itself.
  Result<MirrorConfig> save(MirrorConfig config) { return save_mirror_config(data_, std::move(config), current_revision()); }

  MirrorScratch scratch_;
  fs::path data_;
  fs::path chosen_;
  fs::path file_;
};

TEST_F(MirrorConfigFileTest, LoadFallsBackToDefaultsAndWritesNothing) {
  MirrorConfig expected;
  expected.source = mirror_source_id(data_);
  // The source is the hash of the folder's path text, so the same file under a different path
  // counts as foreign.
  EXPECT_EQ(expected.source, sha256_hex_of(data_.string()));
  EXPECT_EQ(load_mirror_config(data_).value(), expected);
  EXPECT_FALSE(fs::exists(file_));

  write_test_file(file_, "{}");
  EXPECT_EQ(load_mirror_config(data_).value(), expected);
  MirrorConfig foreign = custom_config();
  foreign.source = std::string(64, 'b');
  write_test_file(file_, mirror_config_file_text(foreign));
  // A valid file from another data folder is ignored rather than refused, and the next line checks
  // that loading left its bytes alone.
  EXPECT_EQ(load_mirror_config(data_).value(), expected);
  EXPECT_EQ(read_test_file(file_), mirror_config_file_text(foreign));

  MirrorConfig mine = own(custom_config());
  write_test_file(file_, mirror_config_file_text(mine));
  EXPECT_EQ(load_mirror_config(data_).value(), mine);
}

// The records in the table parse and carry the right source, so what refuses them is the check of
// their values. Limits that a save reports as mirror_invalid_settings come back as
// mirror_invalid_state when found in the file; too many tags has its own text.
TEST_F(MirrorConfigFileTest, LoadRefusals) {
  struct Case {
    const char* name;
    MirrorConfig config;
    std::string error;
  };
  MirrorConfig zero_image = own({});
  zero_image.max_image_mib = 0;
  MirrorConfig enabled_without_id = own({});
  enabled_without_id.enabled = true;
  // With the directory filled in, the missing identity is the one thing wrong with this enabled
  // record.
  enabled_without_id.directory = "/x";
  MirrorConfig bad_id = own({});
  bad_id.mirror_id = "abc";
  MirrorConfig retention = own({});
  retention.trash_retention_days = 0;
  MirrorConfig backfill = own({});
  backfill.backfill_from = -1;
  MirrorConfig tags = own({});
  tags.tag_ids.assign(33, "t");
  const std::vector<Case> cases = {
      {"image 0", zero_image, "mirror_invalid_state"},
      {"enabled without id", enabled_without_id, "mirror_invalid_state"},
      {"bad id", bad_id, "mirror_invalid_state"},
      {"retention 0", retention, "mirror_invalid_state"},
      {"backfill -1", backfill, "mirror_invalid_state"},
      {"33 tags", tags, "数据格式错误：导出标签筛选无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_test_file(file_, mirror_config_file_text(c.config));
    auto loaded = load_mirror_config(data_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), c.error);
  }
  write_test_file(file_, "{\"enabled\":");
  EXPECT_EQ(load_mirror_config(data_).error(), "mirror_invalid_state");
  fs::remove(file_);
  write_test_file(data_ / "elsewhere.json", "{}");
  // The link's target holds "{}", which loads fine as a regular file, so the refusal is about the
  // link itself.
  fs::create_symlink(data_ / "elsewhere.json", file_);
  EXPECT_EQ(load_mirror_config(data_).error(), "mirror_invalid_state");
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_EQ(load_mirror_config(data_).error(), "mirror_invalid_state");
}

// Trailing spaces are valid JSON whitespace, so the padding changes the size and nothing else. 4 x
// 1024 x 1024 = 4,194,304 bytes still load; one more space is refused.
TEST_F(MirrorConfigFileTest, FourMebibytesIsTheLastSizeRead) {
  const std::string body = mirror_config_file_text(own({}));
  std::string padded = body + std::string(kMaxMirrorRecordFileBytes - body.size(), ' ');
  ASSERT_EQ(padded.size(), 4'194'304u);
  write_test_file(file_, padded);
  EXPECT_TRUE(load_mirror_config(data_).ok());
  write_test_file(file_, padded + " ");
  EXPECT_EQ(load_mirror_config(data_).error(), "mirror_invalid_state");
}

// A first save takes the options from the caller but makes identity, start and source itself. The
// folder is stored with the link resolved and the final slash gone, so later comparisons see a
// single spelling.
TEST_F(MirrorConfigFileTest, FirstSaveMakesTheIdentityAndTheFile) {
  fs::create_directory_symlink(chosen_, scratch_.path() / "via-link");
  MirrorConfig asked;
  asked.enabled = true;
  asked.directory = (scratch_.path() / "via-link").string() + "/";
  asked.mirror_id = std::string(32, 'f');  // the caller's identity is never used
  asked.started_at = 1;
  asked.source = "mine";
  auto saved = save(asked);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const MirrorConfig& stored = saved.value();
  EXPECT_EQ(stored.directory, chosen_.string());
  EXPECT_TRUE(is_lower_hex(stored.mirror_id, 32)) << stored.mirror_id;
  EXPECT_NE(stored.mirror_id, asked.mirror_id);
  ASSERT_TRUE(stored.started_at.has_value());
  // This many milliseconds after 1970 falls in September 2020. The caller's 1 fails the test, and
  // so would a clock read in seconds.
  EXPECT_GT(*stored.started_at, 1'600'000'000'000);
  EXPECT_EQ(stored.source, mirror_source_id(data_));
  EXPECT_EQ(read_test_file(file_), mirror_config_file_text(stored));
  EXPECT_EQ(read_test_file(file_).find("keepRemoteImages"), std::string::npos);
  EXPECT_EQ(load_mirror_config(data_).value(), stored);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(mirror_testing::mode_of(file_), 0600u);
}

// The identity lasts as long as the output folder and its layout do. Changing the directory or
// switching daily notes gives a new id and a new start, while other options and switching off keep
// both.
TEST_F(MirrorConfigFileTest, IdentityKeptOrRenewed) {
  MirrorConfig first;
  first.enabled = true;
  first.directory = chosen_.string();
  const MirrorConfig stored = save(first).value();
  fs::create_directory(scratch_.path() / "other");

  struct Case {
    const char* name;
    void (*change)(MirrorConfig&, const fs::path& other);
    bool kept;
  };
  const std::vector<Case> cases = {
      {"options only", [](MirrorConfig& c, const fs::path&) { c.include_notes = true; }, true},
      {"disabled", [](MirrorConfig& c, const fs::path&) { c.enabled = false; }, true},
      {"daily notes switched", [](MirrorConfig& c, const fs::path&) { c.daily_notes = true; }, false},
      {"other folder", [](MirrorConfig& c, const fs::path& other) { c.directory = other.string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start every case from the first stored configuration.
    write_test_file(file_, mirror_config_file_text(stored));
    MirrorConfig next = stored;
    c.change(next, scratch_.path() / "other");
    auto saved = save(next);
    ASSERT_TRUE(saved.ok()) << saved.error();
    if (c.kept) {
      EXPECT_EQ(saved.value().mirror_id, stored.mirror_id);
      EXPECT_EQ(saved.value().started_at, stored.started_at);
    } else {
      EXPECT_NE(saved.value().mirror_id, stored.mirror_id);
      EXPECT_TRUE(is_lower_hex(saved.value().mirror_id, 32));
      // Enabled again under the new identity: started afresh, now.
      ASSERT_TRUE(saved.value().started_at.has_value());
      // Greater or equal, because both saves can fall in the same millisecond.
      EXPECT_GE(*saved.value().started_at, *stored.started_at);
    }
  }
  // A renewed identity of a disabled mirror has no start.
  write_test_file(file_, mirror_config_file_text(stored));
  MirrorConfig off = stored;
  off.enabled = false;
  off.daily_notes = true;
  auto renewed = save(off);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_FALSE(renewed.value().started_at.has_value());
}

// An unchanged folder is not checked again while the mirror is off. Enabling the mirror or naming
// a different folder brings the check back, and a refused save leaves the file byte for byte as it
// was.
TEST_F(MirrorConfigFileTest, FolderRulesAndGuards) {
  MirrorConfig first;
  first.directory = chosen_.string();
  const MirrorConfig stored = save(first).value();
  ASSERT_TRUE(is_valid_mirror_id(stored.mirror_id));
  fs::remove(chosen_);

  // Disabled, same text, valid identity: the folder need not exist any more.
  MirrorConfig same = stored;
  same.include_related = true;
  auto kept = save(same);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept.value().directory, chosen_.string());
  const std::string before = read_test_file(file_);

  write_test_file(scratch_.path() / "a-file", "x");
  fs::create_directory(data_ / "inside");
  struct Case {
    fs::path directory;
    bool enabled;
    std::string error;
  };
  // The first row differs from the accepted save above just by being enabled. The rows for the
  // data folder include one with a final slash, so comparing the raw text would not be enough to
  // catch it.
  const std::vector<Case> cases = {
      {chosen_, true, "mirror_directory_unavailable"},
      {scratch_.path() / "gone", false, "mirror_directory_unavailable"},
      {"relative/folder", false, "mirror_directory_unavailable"},
      {scratch_.path() / "a-file", false, "mirror_unsafe_path"},
      {data_, false, "mirror_unsafe_path"},
      {data_ / "inside", false, "mirror_unsafe_path"},
      {fs::path(data_.string() + "/"), false, "mirror_unsafe_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory.string());
    MirrorConfig next = kept.value();
    next.directory = c.directory.string();
    next.enabled = c.enabled;
    auto refused = save(next);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(read_test_file(file_), before);
  }

  MirrorConfig stale = kept.value();
  // stored was fingerprinted before include_related was switched on, so its revision no longer
  // matches the file.
  EXPECT_EQ(save_mirror_config(data_, stale, mirror_config_fingerprint(stored)).error(), "mirror_settings_changed");
  MirrorConfig tags = kept.value();
  tags.tag_ids.assign(33, "t");
  EXPECT_EQ(save(tags).error(), "数据格式错误：导出标签筛选无效");
  MirrorConfig bounds = kept.value();
  bounds.max_image_mib = 0;
  EXPECT_EQ(save(bounds).error(), "mirror_invalid_settings");
  EXPECT_EQ(read_test_file(file_), before);

  // The configuration's own place taken by a folder: refused, nothing replaced.
  fs::remove(file_);
  fs::create_directory(file_);
  write_test_file(file_ / "inner", "kept");
  // Called directly because save() first needs a configuration it can load, and a folder in the
  // file's place already fails there.
  EXPECT_EQ(write_mirror_config_file(file_, kept.value()).error(), kMirrorUnsafePath);
  EXPECT_EQ(read_test_file(file_ / "inner"), "kept");
}

}  // namespace
}  // namespace tova::markdown_mirror
