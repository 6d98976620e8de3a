#include "lan_sync/status/sending_rules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/trust/recovery_file.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string quoted_list(std::string_view prefix, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += "\"" + std::string(prefix) + std::to_string(i) + "\"";
  }
  return out + "]";
}

SelectionRule rule_with(const std::function<void(SelectionRule&)>& change) {
  SelectionRule rule = default_selection_rule();
  change(rule);
  return rule;
}

// The stored rule as read: nullopt for a refusal (always the one code).
struct StoredRuleRow {
  std::string what;
  std::string text;
  std::optional<SelectionRule> rule;
};

class SendingRulesTest : public ::testing::Test {
 protected:
  fs::path sending_file() const { return scratch_.path() / "lan-sending.json"; }
  fs::path recovery_file() const { return scratch_.path() / "lan-group-recovery.json"; }

  void expect_load(const std::optional<SelectionRule>& expected) {
    auto loaded = load_sending_rules_in(scratch_.path());
    if (expected) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(*loaded, *expected);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), kSyncSendingLoadFailed);
    }
  }

  testing::ScratchDir scratch_;
};

TEST_F(SendingRulesTest, StoredFileIsReadStrictlyAndChecked) {
  SelectionRule no_all_tags = default_selection_rule();
  no_all_tags.all_tags = false;
  const std::vector<StoredRuleRow> rows = {
      {"empty object: the default rule", "{}", default_selection_rule()},
      {"white space around the value", " \n\t{\"markedOnly\":true}\r\n ",
       rule_with([](SelectionRule& r) { r.marked_only = true; })},
      {"only a tag name: all_tags stays false", "{\"tagNames\":[\"a\"]}",
       rule_with([](SelectionRule& r) {
         r.all_tags = false;
         r.tag_names = {"a"};
       })},
      {"only tagsEnabled: all_tags stays false", "{\"tagsEnabled\":true}",
       rule_with([](SelectionRule& r) {
         r.all_tags = false;
         r.tags_enabled = true;
       })},
      {"allTags false given", "{\"allTags\":false}", no_all_tags},
      {"allTags false with an empty list", "{\"allTags\":false,\"tagNames\":[],\"tagsEnabled\":false}", no_all_tags},
      {"allGroups false given", "{\"allGroups\":false}", rule_with([](SelectionRule& r) { r.all_groups = false; })},
      {"every key in another order",
       "{\"tagNames\":[\"b a\"],\"allTags\":true,\"notes\":true,\"tagsEnabled\":true,\"wholeGroups\":true,"
       "\"groupKeys\":[\"paste:p-1\",\"ocr:o_2\"],\"allGroups\":false,\"groups\":true,\"pins\":true,"
       "\"favorites\":true,\"markedOnly\":true,\"includeExisting\":true}",
       SelectionRule{true, true, true, true, true, false, {"paste:p-1", "ocr:o_2"}, true, true, true, true, {"b a"}}},
      {"32 tag names load", "{\"tagNames\":" + quoted_list("t", 32) + "}",
       rule_with([](SelectionRule& r) {
         r.all_tags = false;
         for (int i = 0; i < 32; ++i) r.tag_names.push_back("t" + std::to_string(i));
       })},
      {"128 group keys load", "{\"groupKeys\":" + quoted_list("ocr:", 128) + "}",
       rule_with([](SelectionRule& r) {
         for (int i = 0; i < 128; ++i) r.group_keys.push_back("ocr:" + std::to_string(i));
       })},
      {"a version key", "{\"version\":1}", std::nullopt},
      {"a key in other letter case", "{\"MarkedOnly\":true}", std::nullopt},
      {"a repeated key", "{\"pins\":true,\"pins\":false}", std::nullopt},
      {"an empty file", "", std::nullopt},
      {"white space only", "  \n", std::nullopt},
      {"JSON null", "null", std::nullopt},
      {"a string", "\"{}\"", std::nullopt},
      {"a boolean", "true", std::nullopt},
      {"a number", "5", std::nullopt},
      {"the positional form", "[false,false,false,false,false,true,[],false,false,false,true,[]]", std::nullopt},
      {"text after the value", "{} {}", std::nullopt},
      {"broken JSON", "{\"pins\":", std::nullopt},
      {"a flag as null", "{\"markedOnly\":null}", std::nullopt},
      {"a flag as a quoted string", "{\"markedOnly\":\"true\"}", std::nullopt},
      {"a flag as a number", "{\"markedOnly\":1}", std::nullopt},
      {"a list as null", "{\"groupKeys\":null}", std::nullopt},
      {"a list holding a number", "{\"groupKeys\":[1]}", std::nullopt},
      {"a list as a string", "{\"tagNames\":\"a\"}", std::nullopt},
      {"33 tag names", "{\"tagNames\":" + quoted_list("t", 33) + "}", std::nullopt},
      {"129 group keys", "{\"groupKeys\":" + quoted_list("ocr:", 129) + "}", std::nullopt},
      {"a group key of another kind", "{\"groupKeys\":[\"image:1\"]}", std::nullopt},
      {"a group key with a second colon", "{\"groupKeys\":[\"ocr:a:b\"]}", std::nullopt},
      {"a tag name that is not canonical", "{\"tagNames\":[\"a  b\"]}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(sending_file(), row.text);
    expect_load(row.rule);
  }
}

// A file of exactly its cap is read; one byte more is refused unread.
TEST_F(SendingRulesTest, EachFileIsReadThroughItsCap) {
  struct CapRow {
    fs::path file;
    std::size_t cap;
    std::string body;
    SelectionRule rule;
  };
  const std::vector<CapRow> rows = {
      {sending_file(), kMaxSendingRulesFileBytes, "{\"markedOnly\":true}",
       rule_with([](SelectionRule& r) { r.marked_only = true; })},
      {recovery_file(), kGroupRecoveryMaxBytes, "{\"room\":null}", default_selection_rule()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.filename().string());
    write_text(row.file, row.body + std::string(row.cap - row.body.size(), ' '));
    expect_load(row.rule);
    write_text(row.file, row.body + std::string(row.cap + 1 - row.body.size(), ' '));
    expect_load(std::nullopt);
    fs::remove(row.file);
  }
}

TEST_F(SendingRulesTest, AStoredFileThatCannotBeReadDoesNotFallBackToTheRecoveryFile) {
  fs::create_directory(sending_file());
  write_text(recovery_file(), "{\"room\":null}");
  expect_load(std::nullopt);
  EXPECT_TRUE(fs::is_directory(sending_file()));
}

TEST_F(SendingRulesTest, WithoutTheFileTheRememberedGroupsSelectionServes) {
  SelectionRule marked_tags = default_selection_rule();
  marked_tags.marked_only = true;
  marked_tags.tags_enabled = true;
  marked_tags.all_tags = false;
  const std::vector<StoredRuleRow> rows = {
      {"no group remembered", "{\"room\":null}", default_selection_rule()},
      {"a scope without selection", "{\"room\":{\"scope\":{}}}", default_selection_rule()},
      {"an empty selection: all_tags by the stored-rule reading", "{\"room\":{\"scope\":{\"selection\":{}}}}",
       default_selection_rule()},
      {"a whole recovery document",
       "{\"version\":1,\"deviceId\":\"00ff\",\"enabled\":true,\"room\":{\"secret\":\"ab\",\"members\":{},"
       "\"scope\":{\"selection\":{\"markedOnly\":true,\"tagsEnabled\":true},\"images\":true}}}",
       marked_tags},
      {"an empty object", "{}", std::nullopt},
      {"room an empty object", "{\"room\":{}}", std::nullopt},
      {"room a number", "{\"room\":5}", std::nullopt},
      {"room repeated", "{\"room\":null,\"room\":{\"scope\":{}}}", std::nullopt},
      {"scope null", "{\"room\":{\"scope\":null}}", std::nullopt},
      {"scope an array", "{\"room\":{\"scope\":[]}}", std::nullopt},
      {"selection null", "{\"room\":{\"scope\":{\"selection\":null}}}", std::nullopt},
      {"selection with a foreign key", "{\"room\":{\"scope\":{\"selection\":{\"x\":1}}}}", std::nullopt},
      {"selection breaking a limit", "{\"room\":{\"scope\":{\"selection\":{\"groupKeys\":[\"ocr:\"]}}}}",
       std::nullopt},
      {"root an array", "[]", std::nullopt},
      {"an empty file", "", std::nullopt},
      {"not JSON", "room", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(recovery_file(), row.text);
    expect_load(row.rule);
    EXPECT_FALSE(fs::exists(sending_file()));  // nothing is migrated into the file
  }
}

TEST_F(SendingRulesTest, NeitherFileGivesTheDefaultRuleAndCreatesNothing) {
  expect_load(default_selection_rule());
  EXPECT_TRUE(folder_names(scratch_.path()).empty());
}

TEST_F(SendingRulesTest, TheStoredFileWinsOverTheRecoveryFile) {
  write_text(sending_file(), "{\"favorites\":true}");
  write_text(recovery_file(), "{\"room\":{\"scope\":{\"selection\":{\"pins\":true}}}}");
  expect_load(rule_with([](SelectionRule& r) { r.favorites = true; }));
}

TEST(SendingRulesValue, StoredValueReaderAppliesTheAllTagsReadingOnlyWithoutTheKey) {
  const auto read = [](std::string_view text) {
    return selection_rule_from_stored_value(*json::parse(text));
  };
  EXPECT_TRUE(read("{}")->all_tags);
  EXPECT_TRUE(read("{\"tagsEnabled\":false,\"tagNames\":[]}")->all_tags);
  EXPECT_FALSE(read("{\"allTags\":false}")->all_tags);
  EXPECT_FALSE(read("{\"tagsEnabled\":true}")->all_tags);
  EXPECT_FALSE(read("{\"tagNames\":[\"x\"]}")->all_tags);
  EXPECT_EQ(read("{\"favorites\":null}").error(), kSyncSendingLoadFailed);
  EXPECT_EQ(read("null").error(), kSyncSendingLoadFailed);
}

TEST(SendingRulesFallback, FallbackIsMarkedOnlyWithNoCriterion) {
  SelectionRule expected;
  expected.marked_only = true;
  expected.all_groups = true;
  expected.all_tags = true;
  EXPECT_EQ(fallback_selection_rule(), expected);
}

TEST(SendingRulesEncoding, FileTextIsPrettyWithEveryKeyInOrder) {
  SelectionRule rule = default_selection_rule();
  rule.marked_only = true;
  rule.group_keys = {"ocr:a", "path_ref:b"};
  rule.tag_names = {"x \"y\""};
  EXPECT_EQ(encode_sending_rules_file(rule),
            "{\n"
            "  \"includeExisting\": false,\n"
            "  \"markedOnly\": true,\n"
            "  \"favorites\": false,\n"
            "  \"pins\": false,\n"
            "  \"groups\": false,\n"
            "  \"allGroups\": true,\n"
            "  \"groupKeys\": [\n"
            "    \"ocr:a\",\n"
            "    \"path_ref:b\"\n"
            "  ],\n"
            "  \"wholeGroups\": false,\n"
            "  \"tagsEnabled\": false,\n"
            "  \"notes\": false,\n"
            "  \"allTags\": true,\n"
            "  \"tagNames\": [\n"
            "    \"x \\\"y\\\"\"\n"
            "  ]\n"
            "}");
  const std::string defaults = encode_sending_rules_file(SelectionRule{});
  EXPECT_NE(defaults.find("  \"groupKeys\": [],\n"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("  \"tagNames\": []\n}"), std::string::npos) << defaults;
}

TEST_F(SendingRulesTest, WrittenRulesLoadBackTheSame) {
  const std::vector<SelectionRule> rules = {
      default_selection_rule(),
      SelectionRule{},  // all_tags false with no tags: written, so not read as "every tag"
      SelectionRule{true, true, true, true, true, false, {"paste:p-1", "ocr:o_2"}, true, true, true, false, {"b a"}},
  };
  for (const auto& rule : rules) {
    ASSERT_TRUE(write_sending_rules_in(scratch_.path(), rule));
    std::ifstream in(sending_file(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, encode_sending_rules_file(rule));
    expect_load(rule);
  }
  EXPECT_EQ(folder_names(scratch_.path()), std::vector<std::string>{"lan-sending.json"});
  struct stat st {};
  ASSERT_EQ(::stat(sending_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SendingRulesTest, WritingCreatesTheMissingConfigurationFolder) {
  const fs::path dir = scratch_.path() / "a" / "b";
  ASSERT_TRUE(write_sending_rules_in(dir, fallback_selection_rule()));
  auto loaded = load_sending_rules_in(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, fallback_selection_rule());
}

TEST_F(SendingRulesTest, AFailedWriteLeavesNothingBehind) {
  // The target is a folder: the final rename fails.
  fs::create_directory(sending_file());
  auto saved = write_sending_rules_in(scratch_.path(), default_selection_rule());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kSyncSendingSaveFailed);
  EXPECT_TRUE(fs::is_directory(sending_file()));
  EXPECT_EQ(folder_names(scratch_.path()), std::vector<std::string>{"lan-sending.json"});

  // The configuration folder's place holds a file.
  write_text(scratch_.path() / "plain", "x");
  saved = write_sending_rules_in(scratch_.path() / "plain", default_selection_rule());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kSyncSendingSaveFailed);
}

TEST_F(SendingRulesTest, TheConfigurationFolderInForceIsUsed) {
  set_config_dir_override(scratch_.path());
  const SelectionRule rule = rule_with([](SelectionRule& r) { r.notes = true; });
  const auto saved = write_sending_rules(rule);
  const auto loaded = load_sending_rules();
  set_config_dir_override(std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(fs::exists(sending_file()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, rule);
}

}  // namespace
}  // namespace tova::lan_sync
