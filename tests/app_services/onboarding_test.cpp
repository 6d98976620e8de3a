/*
 * Checks how onboarding preferences are validated, read, written and hashed when they are spread
 * over two JSON files. onboarding.json holds the record with the tip ids the program knows, and
 * onboarding-tips.json holds the later ids it does not know. Reading merges the two lists with the
 * known ids first; writing splits them again and handles the tips file before the record. The file
 * tests work in scratch directories of their own, so no test depends on what another left behind.
 * The last test covers the revision, a digest over the file path and the record.
 */
#include "app_services/onboarding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json_record.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using ::tova::testing::read_file;
using ::tova::testing::ScratchDir;
using ::tova::testing::write_file;
using Ids = std::vector<std::string>;

// The arguments follow the key order of the JSON record, so a call reads like the array form of
// the file. Nothing is validated, which lets a test build any record it needs.
Preferences record_of(bool completed, Ids roles, bool tips, Ids dismissed, std::uint8_t count) {
  Preferences p;
  p.completed = completed;
  p.roles = std::move(roles);
  p.tips_enabled = tips;
  p.dismissed_tips = std::move(dismissed);
  p.copy_count = count;
  return p;
}

// Comparing records as JSON text makes a failure show both of them in full. The order of roles and
// tips counts in such a comparison.
std::string describe_record(const Preferences& p) { return json::encode_text(p); }

// n distinct later tip ids: "later_0", "later_1", ...
Ids later_ids(std::size_t n) {
  // The ids use only lower-case letters, digits and underscores and stay far below 32 bytes. A
  // list from here can thus be refused only for its length.
  Ids out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("later_" + std::to_string(i));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Validation

struct ValidationCase {
  const char* name;
  // Edits a valid default record in one field, so a refusal comes from that field.
  std::function<void(Preferences&)> change;
  bool valid;
};

// Rows come in pairs around the limits: 32 and 33 bytes for a tip id, 32 and 33 later tips,
// copyCount 3 and 4. The limit of 32 applies to later tips alone, so 32 of them plus the three
// known ones, 35 in all, are still valid. Every broken rule gives the same code, so the row name
// is what tells the failures apart.
TEST(OnboardingValidationTest, EachRuleRefusesWithOneCode) {
  const std::vector<ValidationCase> cases = {
      {"the default record", [](Preferences&) {}, true},
      {"all four roles", [](Preferences& p) { p.roles = {"research", "office", "developer", "writer"}; }, true},
      {"a fifth role", [](Preferences& p) { p.roles = {"research", "office", "developer", "writer", "office"}; }, false},
      {"a role with a capital letter", [](Preferences& p) { p.roles = {"Office"}; }, false},
      {"a role outside the list", [](Preferences& p) { p.roles = {"designer"}; }, false},
      {"two equal roles", [](Preferences& p) { p.roles = {"writer", "writer"}; }, false},
      {"known and later tips", [](Preferences& p) { p.dismissed_tips = {"copy", "next_tip_2", "organize"}; }, true},
      {"a tip id of 32 bytes", [](Preferences& p) { p.dismissed_tips = {std::string(32, 'a')}; }, true},
      {"a tip id of 33 bytes", [](Preferences& p) { p.dismissed_tips = {std::string(33, 'a')}; }, false},
      {"an empty tip id", [](Preferences& p) { p.dismissed_tips = {""}; }, false},
      {"a tip id with a hyphen", [](Preferences& p) { p.dismissed_tips = {"new-tip"}; }, false},
      {"a tip id with a capital letter", [](Preferences& p) { p.dismissed_tips = {"Copy"}; }, false},
      {"a tip id with a byte outside ASCII", [](Preferences& p) { p.dismissed_tips = {"tip\xc3\xa9"}; }, false},
      {"a tip id twice", [](Preferences& p) { p.dismissed_tips = {"devices", "copy", "devices"}; }, false},
      {"32 later tips besides the known ones",
       [](Preferences& p) {
         // The later ids come first here, so the count cannot depend on the known ones leading the
         // list.
         p.dismissed_tips = later_ids(32);
         p.dismissed_tips.insert(p.dismissed_tips.end(), {"organize", "devices", "copy"});
       },
       true},
      {"33 later tips", [](Preferences& p) { p.dismissed_tips = later_ids(33); }, false},
      {"copyCount 3", [](Preferences& p) { p.copy_count = 3; }, true},
      {"copyCount 4", [](Preferences& p) { p.copy_count = 4; }, false},
      {"copyCount 255", [](Preferences& p) { p.copy_count = 255; }, false},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one row's change out of the next.
    Preferences p = default_onboarding_preferences(true);
    c.change(p);
    auto r = validate_onboarding_preferences(p);
    EXPECT_EQ(r.ok(), c.valid) << c.name;
    if (!r.ok()) EXPECT_EQ(r.error(), "onboarding_invalid") << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

const char* const kFields = "expected one of `completed`, `roles`, `tipsEnabled`, `dismissedTips`, `copyCount`";

// One pair of files and what reading them must give. The pending flag matters only without
// onboarding.json, where true gives completed = false and false gives completed = true. The error
// text is compared only when no record is expected.
struct ReadCase {
  const char* name;
  std::optional<std::string> onboarding;  // none: no file
  std::optional<std::string> tips;        // none: no file
  bool pending;
  std::optional<Preferences> expected;  // none: the error below
  std::string error;
};

// Two kinds of failure are told apart. Text that does not fit the types gives a message with line
// and column, while a record that parses but breaks a rule gives the bare code: copyCount 256 does
// not fit a u8 and is reported at column 82, whereas 4 fits and yields "onboarding_invalid". The
// record refuses additional keys; the tips file skips them, even repeated ones, but refuses a
// second "shown".
TEST(OnboardingReadTest, FilesAreReadStrictlyAndMerged) {
  // Carries the known tip "copy", so the merge rows can show that it keeps its place and is not
  // doubled: "shown" with "copy" and "later_tip" gives "copy", "later_tip".
  const std::string stored = R"({"completed":true,"roles":["writer"],"tipsEnabled":true,"dismissedTips":["copy"],"copyCount":2})";
  // Columns count from 1 and point at the last character read, not at the start of the faulty
  // item. For the repeated key, column 40 is the closing quotation mark of the second "completed";
  // an empty file, with nothing read, gives column 0.
  const std::vector<ReadCase> cases = {
      {"no files, pending", std::nullopt, std::nullopt, true, record_of(false, {}, true, {}, 0), ""},
      {"no files, not pending", std::nullopt, std::nullopt, false, record_of(true, {}, true, {}, 0), ""},
      {"the stored record counts, not the flag", stored, std::nullopt, true,
       record_of(true, {"writer"}, true, {"copy"}, 2), ""},
      {"the array form, white space after it", "[false,[\"office\",\"research\"],false,[\"devices\"],3] \r\n\t",
       std::nullopt, false, record_of(false, {"office", "research"}, false, {"devices"}, 3), ""},
      {"a later tip merged after the known ones, a repeated known one once", stored,
       R"({"shown":["copy","later_tip"]})", true, record_of(true, {"writer"}, true, {"copy", "later_tip"}, 2), ""},
      {"tips file: other keys skipped whatever they hold", stored,
       R"({"note":{"shown":1},"shown":["a1"],"x":[null],"x":2})", true,
       record_of(true, {"writer"}, true, {"copy", "a1"}, 2), ""},
      {"tips file without shown", stored, R"({"version":7})", true, record_of(true, {"writer"}, true, {"copy"}, 2), ""},
      {"tips file, array form", stored, R"([["b2","c3"]])", true,
       record_of(true, {"writer"}, true, {"copy", "b2", "c3"}, 2), ""},
      {"tips file, empty array", stored, "[]", true, record_of(true, {"writer"}, true, {"copy"}, 2), ""},
      {"tips file next to the default record", std::nullopt, R"({"shown":["organize","z"]})", true,
       record_of(false, {}, true, {"organize", "z"}, 0), ""},

      {"an additional key names it", "{\"completed\":true,\"roles\":[],\n\"theme\":1}", std::nullopt, true,
       std::nullopt, std::string("unknown field `theme`, ") + kFields + " at line 2 column 7"},
      {"a missing key names it",
       "{\n  \"completed\": true,\n  \"roles\": [],\n  \"tipsEnabled\": true,\n  \"dismissedTips\": []\n}",
       std::nullopt, true, std::nullopt, "missing field `copyCount` at line 6 column 1"},
      {"a key twice",
       R"({"completed":true,"roles":[],"completed":false,"tipsEnabled":true,"dismissedTips":[],"copyCount":0})",
       std::nullopt, true, std::nullopt, "duplicate field `completed` at line 1 column 40"},
      {"copyCount 256", R"({"completed":true,"roles":[],"tipsEnabled":true,"dismissedTips":[],"copyCount":256})",
       std::nullopt, true, std::nullopt, "invalid value: integer `256`, expected u8 at line 1 column 82"},
      {"copyCount negative", R"([true,[],true,[],-1])", std::nullopt, true, std::nullopt,
       "invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {"copyCount as a fraction", R"([true,[],true,[],1.0])", std::nullopt, true, std::nullopt,
       "invalid type: floating point `1.0`, expected u8 at line 1 column 20"},
      {"copyCount 4", R"([true,[],true,[],4])", std::nullopt, true, std::nullopt, "onboarding_invalid"},
      {"a boolean written as text", R"(["true",[],true,[],0])", std::nullopt, true, std::nullopt,
       "invalid type: string \"true\", expected a boolean at line 1 column 7"},
      {"a null list", R"([true,null,true,[],0])", std::nullopt, true, std::nullopt,
       "invalid type: null, expected a sequence at line 1 column 10"},
      {"a role that is not a string", R"([true,[1],true,[],0])", std::nullopt, true, std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"an array of four values", R"([true,[],true,[]])", std::nullopt, true, std::nullopt,
       "invalid length 4, expected struct Preferences with 5 elements at line 1 column 17"},
      {"an array of six values", R"([true,[],true,[],0,0])", std::nullopt, true, std::nullopt,
       "invalid length 6, expected fewer elements in array at line 1 column 21"},
      {"another kind of value", "3", std::nullopt, true, std::nullopt,
       "invalid type: integer `3`, expected struct Preferences at line 1 column 1"},
      {"text after the value", "[true,[],true,[],0] x", std::nullopt, true, std::nullopt,
       "trailing characters at line 1 column 21"},
      {"an empty file", "", std::nullopt, true, std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"a fifth role", R"([true,["office","writer","developer","research","office"],true,[],0])", std::nullopt, true,
       std::nullopt, "onboarding_invalid"},
      {"a role with a capital letter", R"([true,["Writer"],true,[],0])", std::nullopt, true, std::nullopt,
       "onboarding_invalid"},
      {"a later tip in onboarding.json", R"([true,[],true,["copy","later_tip"],0])", std::nullopt, true,
       std::nullopt, "onboarding_invalid"},
      {"a bad record fails before the tips file is looked at", R"([true,[],true,[],9])", "{", true, std::nullopt,
       "onboarding_invalid"},

      {"tips file: shown twice", stored, "{\"shown\":[],\n\"shown\":[\"a\"]}", true, std::nullopt,
       "duplicate field `shown` at line 2 column 7"},
      {"tips file: shown not a list", stored, R"({"shown":"a"})", true, std::nullopt,
       "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {"tips file: two lists", stored, R"([[],[]])", true, std::nullopt,
       "invalid length 2, expected fewer elements in array at line 1 column 7"},
      {"tips file: not JSON", stored, "{\"shown\":[\"a\",]}", true, std::nullopt, "trailing comma at line 1 column 15"},
      {"tips file: 33 distinct ids", stored,
       json::to_compact(json::Value(json::Object{{"shown", json::encode(later_ids(33))}})), true, std::nullopt,
       "onboarding_invalid"},
      {"tips file: 32 distinct ids", std::nullopt,
       json::to_compact(json::Value(json::Object{{"shown", json::encode(later_ids(32))}})), true,
       record_of(false, {}, true, later_ids(32), 0), ""},
      {"tips file: an id twice", stored, R"({"shown":["a","a"]})", true, std::nullopt, "onboarding_invalid"},
      {"tips file: a bad id", stored, R"({"shown":["new-tip"]})", true, std::nullopt, "onboarding_invalid"},
      {"onboarding.json not UTF-8", "[true,[\"\xff\"],true,[],0]", std::nullopt, true, std::nullopt,
       "stream did not contain valid UTF-8"},
      {"tips file not UTF-8", stored, "{\"shown\":[\"\xc3\"]}", true, std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A new directory per row, so that a row without a file really has none and does not see the
    // previous row's.
    ScratchDir dir;
    if (c.onboarding) write_file(dir.path() / "onboarding.json", *c.onboarding);
    if (c.tips) write_file(dir.path() / "onboarding-tips.json", *c.tips);
    auto r = read_onboarding_files(dir.path(), c.pending);
    if (c.expected) {
      // Has to be an ASSERT, because the record is dereferenced next. It ends the whole test, so
      // the rows after a failing one are not run.
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(describe_record(*r), describe_record(*c.expected)) << c.name;
    } else {
      // The message is built only when the assertion fails, which is when a record exists to be
      // described.
      ASSERT_FALSE(r.ok()) << c.name << " read " << describe_record(*r);
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// Defaults are for a missing file alone. If any other failure led to them, a later save could
// replace preferences that merely could not be read.
TEST(OnboardingReadTest, AFileThatCannotBeReadIsAnErrorNotTheDefaults) {
  for (const char* name : {"onboarding.json", "onboarding-tips.json"}) {
    ScratchDir dir;
    // A directory under the file's name exists but cannot be read as a file. In the second round
    // onboarding.json is missing, so the defaults apply and the error comes from the tips file.
    fs::create_directories(dir.path() / name);
    auto r = read_onboarding_files(dir.path(), true);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Is a directory (os error 21)") << name;
  }
  // A configuration folder that is a file is not a missing onboarding file either.
  ScratchDir dir;
  write_file(dir.path() / "config", "x");
  // The path leads through a regular file, which the system reports as "Not a directory" and not
  // as a missing entry.
  auto r = read_onboarding_files(dir.path() / "config", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// ---------------------------------------------------------------------------------------------
// Split and merge

TEST(OnboardingTipsTest, SplitKeepsTheOrderOfEachGroup) {
  // The input list and the two groups expected from it; both groups keep the relative order of the
  // input.
  struct SplitCase {
    Ids tips, known, later;
  };
  // The mixed row traces the rule: "later_b", "devices", "later_a", "copy" splits into "devices",
  // "copy" and "later_b", "later_a". Neither group is sorted, and the known ids do not take on a
  // fixed order of their own.
  const std::vector<SplitCase> cases = {
      {{}, {}, {}},
      {{"copy", "organize"}, {"copy", "organize"}, {}},
      {{"zeta", "alpha"}, {}, {"zeta", "alpha"}},
      {{"later_b", "devices", "later_a", "copy"}, {"devices", "copy"}, {"later_b", "later_a"}},
      // Exact, case-sensitive comparison.
      {{"Copy", "copy_", "copy"}, {"copy"}, {"Copy", "copy_"}},
  };
  for (const auto& c : cases) {
    const SplitTips split = split_known_tips(c.tips);
    EXPECT_EQ(split.known, c.known);
    EXPECT_EQ(split.later, c.later);
    Preferences p;
    p.dismissed_tips = c.tips;
    // Joining the two groups must equal what with_known_tips_first makes of the whole list, so the
    // split and the reordering cannot drift apart.
    Ids joined = c.known;
    joined.insert(joined.end(), c.later.begin(), c.later.end());
    EXPECT_EQ(with_known_tips_first(p).dismissed_tips, joined);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(OnboardingWriteTest, TheTextsAsWrittenByteForByte) {
  // Pins the layout: two blanks per level, an empty list on one line, the keys in record order and
  // no line break at the end.
  EXPECT_EQ(onboarding_file_text(record_of(false, {}, true, {}, 0)),
            "{\n"
            "  \"completed\": false,\n"
            "  \"roles\": [],\n"
            "  \"tipsEnabled\": true,\n"
            "  \"dismissedTips\": [],\n"
            "  \"copyCount\": 0\n"
            "}");
  EXPECT_EQ(onboarding_file_text(record_of(true, {"writer", "office"}, false, {"copy"}, 3)),
            "{\n"
            "  \"completed\": true,\n"
            "  \"roles\": [\n"
            "    \"writer\",\n"
            "    \"office\"\n"
            "  ],\n"
            "  \"tipsEnabled\": false,\n"
            "  \"dismissedTips\": [\n"
            "    \"copy\"\n"
            "  ],\n"
            "  \"copyCount\": 3\n"
            "}");
  // "b" before "a" shows that the ids are written in the order given.
  EXPECT_EQ(onboarding_tips_file_text(LaterTips{{"b", "a"}}), "{\n  \"shown\": [\n    \"b\",\n    \"a\"\n  ]\n}");
  // Without later tips the file still holds an object with an empty list, which reads back as no
  // tips.
  EXPECT_EQ(onboarding_tips_file_text(LaterTips{}), "{\n  \"shown\": []\n}");
}

// Both lists are complete dismissed lists with known and later ids mixed; the write has to
// separate them itself.
struct WriteCase {
  const char* name;
  Ids previous;
  Ids written;
  std::optional<std::string> tips_after;  // none: the tips file is left as it was
};

// What decides is whether the later ids of the previous and the new list differ, order included.
// Going from "copy", "old_a", "old_b" to "copy" leaves none of two and rewrites the file, while
// dropping only "copy" changes no later id and leaves it alone. The comparison uses the list
// passed in, not the file: in the last row the file still names two ids and is kept.
TEST(OnboardingWriteTest, TheTipsFileIsRewrittenOnlyWhenTheLaterTipsChange) {
  // A tips file with a key of its own shows whether it was rewritten.
  const std::string untouched = R"({"shown":["old_a","old_b"],"own":true})";
  const std::vector<WriteCase> cases = {
      {"same later tips, known tips changed", {"old_a", "old_b"}, {"copy", "old_a", "devices", "old_b"}, std::nullopt},
      {"later tips removed", {"copy", "old_a", "old_b"}, {"copy"}, "{\n  \"shown\": []\n}"},
      {"a later tip added", {"old_a", "old_b"}, {"old_a", "old_b", "new_c"},
       "{\n  \"shown\": [\n    \"old_a\",\n    \"old_b\",\n    \"new_c\"\n  ]\n}"},
      {"the later tips reordered", {"old_a", "old_b"}, {"old_b", "organize", "old_a"},
       "{\n  \"shown\": [\n    \"old_b\",\n    \"old_a\"\n  ]\n}"},
      {"none before, none now", {"copy"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.path() / "onboarding-tips.json", untouched);
    const Preferences record = record_of(true, {"developer"}, true, c.written, 1);
    ASSERT_TRUE(write_onboarding_files(dir.path(), c.previous, record).ok()) << c.name;
    // A rewrite loses the key "own", so equality with the old text proves that the file was not
    // written again.
    EXPECT_EQ(read_file(dir.path() / "onboarding-tips.json"), c.tips_after.value_or(untouched)) << c.name;
    // The record file is expected in every row, whether or not the tips file changed, and with the
    // known ids only: "copy", "old_a", "devices", "old_b" leaves "copy", "devices".
    Preferences known_only = record;
    known_only.dismissed_tips = split_known_tips(c.written).known;
    EXPECT_EQ(read_file(dir.path() / "onboarding.json"), onboarding_file_text(known_only)) << c.name;
  }
}

// A round trip is not an exact copy: the mixed order of known and later ids is lost, because each
// file keeps only its own group.
TEST(OnboardingWriteTest, WhatIsWrittenReadsBackWithTheKnownTipsFirst) {
  ScratchDir dir;
  const fs::path config = dir.path() / "not" / "yet";  // created by the write
  const Preferences written = record_of(true, {"research"}, false, {"later_x", "copy", "later_y", "organize"}, 2);
  // The empty previous list makes "later_x" and "later_y" count as new, which is what causes the
  // tips file to be created.
  ASSERT_TRUE(write_onboarding_files(config, {}, written).ok());
  auto back = read_onboarding_files(config, true);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->dismissed_tips, (Ids{"copy", "organize", "later_x", "later_y"}));
  EXPECT_EQ(*back, with_known_tips_first(written));
  // Only the written files are there: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order. After sorting, "onboarding-tips.json" comes first
  // because the hyphen sorts before the full stop.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"onboarding-tips.json", "onboarding.json"}));
}

// Both parts pass "old_a" as the previous tip and write "new_b", so the tips file is due for a
// rewrite each time. Together they fix the order of the two writes: a failure on the tips file
// stops the record from being written, but not the other way round.
TEST(OnboardingWriteTest, AFailedWriteLeavesItsTargetAndNoTemporaryFile) {
  const std::string old_record = R"([true,[],true,[],1])";
  const std::string old_tips = R"({"shown":["old_a"]})";
  const Preferences record = record_of(true, {}, true, {"new_b"}, 2);
  {
    // The tips file fails first: onboarding.json is not touched.
    ScratchDir dir;
    write_file(dir.path() / "onboarding.json", old_record);
    // Puts a directory with a file in it where the tips file belongs, so the target cannot be
    // replaced by a file.
    write_file(dir.path() / "onboarding-tips.json" / "occupied", "");
    auto r = write_onboarding_files(dir.path(), {"old_a"}, record);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir.path() / "onboarding.json"), old_record);
    // The record file and the blocking directory make two entries; a leftover temporary file would
    // be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
  {
    // onboarding.json fails after the tips file was replaced: the tips file keeps its new content
    // (nothing is rolled back), and the record file stays as it was.
    ScratchDir dir;
    write_file(dir.path() / "onboarding-tips.json", old_tips);
    write_file(dir.path() / "onboarding.json" / "occupied", "");
    auto r = write_onboarding_files(dir.path(), {"old_a"}, record);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    // The new tips are already in place when the record fails, so a caller that gets an error
    // cannot assume that both files are unchanged.
    EXPECT_EQ(read_file(dir.path() / "onboarding-tips.json"), onboarding_tips_file_text(LaterTips{{"new_b"}}));
    EXPECT_TRUE(fs::exists(dir.path() / "onboarding.json" / "occupied"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Revision

TEST(OnboardingRevisionTest, DigestOfThePathAndTheRecord) {
  const Preferences p = record_of(true, {"office", "writer"}, true, {"copy", "later_z"}, 1);
  auto r = onboarding_revision("/home/u/.pelkaro/onboarding.json", p);
  ASSERT_TRUE(r.ok());
  // The digest covers the compact JSON array of path and record, spelled out here as a literal. A
  // change in key order, spacing or field names would change every revision, and this check would
  // fail.
  EXPECT_EQ(*r, sha256_hex_of(R"(["/home/u/.pelkaro/onboarding.json",{"completed":true,"roles":["office","writer"],)"
                              R"("tipsEnabled":true,"dismissedTips":["copy","later_z"],"copyCount":1}])"));
  // Quotation marks, backslashes and control characters in the path are escaped as JSON does.
  auto escaped = onboarding_revision("/a\"b\\c\n/onboarding.json", p);
  ASSERT_TRUE(escaped.ok());
  // In the raw literal the backslashes belong to the JSON text: the line break in the path is
  // hashed as a backslash and an "n", not as a control character.
  EXPECT_EQ(*escaped, sha256_hex_of(R"(["/a\"b\\c\n/onboarding.json",)" + json::encode_text(p) + "]"));

  // Each variant differs from the first record in one respect only. For roles and tips that is
  // just the order, which must be enough to give another revision.
  Preferences other_roles = p;
  other_roles.roles = {"writer", "office"};
  Preferences other_tips = p;
  other_tips.dismissed_tips = {"later_z", "copy"};
  Preferences other_count = p;
  other_count.copy_count = 2;
  const std::vector<std::string> revisions = {
      *r,
      *onboarding_revision("/home/v/.pelkaro/onboarding.json", p),
      *onboarding_revision("/home/u/.pelkaro/onboarding.json", other_roles),
      *onboarding_revision("/home/u/.pelkaro/onboarding.json", other_tips),
      *onboarding_revision("/home/u/.pelkaro/onboarding.json", other_count),
  };
  // A SHA-256 digest is 32 bytes, hence 64 lower-case hex digits. The inner loop compares all ten
  // pairs of the five revisions.
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    EXPECT_EQ(revisions[i].size(), 64u);
    EXPECT_EQ(revisions[i].find_first_not_of("0123456789abcdef"), std::string::npos);
    for (std::size_t j = i + 1; j < revisions.size(); ++j) EXPECT_NE(revisions[i], revisions[j]) << i << " " << j;
  }

  // The snapshot has to carry the same revision as the direct call for the same path and record,
  // with the preferences written first.
  auto snapshot = onboarding_snapshot("/home/u/.pelkaro/onboarding.json", p);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(json::encode_text(*snapshot), R"({"preferences":)" + json::encode_text(p) + R"(,"revision":")" + *r + "\"}");

  // A path that is not valid UTF-8 has no JSON string form, so the result is an error and not a
  // digest of altered text.
  EXPECT_FALSE(onboarding_revision("/home/\xff/onboarding.json", p).ok());
}

}  // namespace
}  // namespace tova
