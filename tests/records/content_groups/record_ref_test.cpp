// Record kinds by name and record references in their JSON forms: the stored-name parser refuses
// every near miss with the text it received, references are written in one fixed compact form
// and read from an object or a pair.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/json_record.h"
#include "records/content_groups/record_ref.h"
#include "storage/record_kind.h"

namespace tova::testing {
namespace {

TEST(RecordKindTest, NamesParseBackAndNearMissesAreRefusedWithTheTextReceived) {
  // The loop runs over the full list of kinds, so it checks that writing a name and parsing it are
  // exact inverses for each one.
  for (RecordKind kind : kAllRecordKinds) {
    auto parsed = parse_record_kind(record_kind_name(kind));
    ASSERT_TRUE(parsed) << record_kind_name(kind);
    EXPECT_EQ(*parsed, kind);
  }
  EXPECT_EQ(record_kind_name(RecordKind::PathRef), "path_ref");
  // The parser neither trims nor changes case, and a hyphen does not stand in for the underscore.
  // The error ends with the text as received, spaces included.
  for (const std::string text : {"OCR", " ocr", "path-ref", "", "ocr "}) {
    auto parsed = parse_record_kind(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().display(), "数据格式错误：不支持的标签记录类型：" + text);
  }
}

TEST(RecordKindTest, TableFactsOfEachKind) {
  EXPECT_EQ(record_kind_key_column(RecordKind::Ocr), "record_pk");
  EXPECT_EQ(record_kind_key_column(RecordKind::Paste), "item_pk");
  EXPECT_EQ(record_kind_key_column(RecordKind::PathRef), "path_ref_pk");
  EXPECT_EQ(record_kind_group_field(RecordKind::Ocr), "imageGroup");
  EXPECT_EQ(record_kind_group_field(RecordKind::PathRef), "recordGroup");
  EXPECT_EQ(record_kind_tag_table(RecordKind::PathRef), "path_reference_tags");
  // Images can be in the trash, so queries on live ones need this condition. Pastes have none, and
  // a caller must handle the missing value instead of adding an empty clause.
  EXPECT_EQ(record_kind_live_condition(RecordKind::Ocr), "deleted_at_ms IS NULL");
  EXPECT_FALSE(record_kind_live_condition(RecordKind::Paste));
}

TEST(RecordRefTest, WrittenKindFirstCompactWithEscapes) {
  EXPECT_EQ(json::encode_text(RecordRef{RecordKind::Ocr, "a1"}), R"({"kind":"ocr","id":"a1"})");
  // The two bytes C3 A9 are one UTF-8 character and pass through unescaped; only the quote and the
  // line break are escaped. Group revisions digest members in this form, so a change of key order
  // or spacing would alter them.
  EXPECT_EQ(json::encode_text(RecordRef{RecordKind::Paste, "a\"b\nc\xC3\xA9"}),
            "{\"kind\":\"paste\",\"id\":\"a\\\"b\\nc\xC3\xA9\"}");
  EXPECT_EQ(json::encode_text(std::vector<RecordRef>{}), "[]");
  EXPECT_EQ(json::encode_text(std::vector<RecordRef>{{RecordKind::Ocr, "a"}, {RecordKind::PathRef, "b"}}),
            R"([{"kind":"ocr","id":"a"},{"kind":"path_ref","id":"b"}])");
}

TEST(RecordRefTest, ReadFromObjectOrPair) {
  struct Case {
    const char* text;
    std::optional<RecordRef> expected;
    const char* error_part;
  };
  // An object may have its keys in any order and carry unknown ones, but a repeated key is refused
  // even with an equal value. A pair needs exactly two elements, kind first, and the id keeps its
  // spaces.
  const Case cases[] = {
      {R"({"id":"a1","kind":"paste","extra":[1]})", RecordRef{RecordKind::Paste, "a1"}, ""},
      {R"(["path_ref"," x "])", RecordRef{RecordKind::PathRef, " x "}, ""},
      {R"({"kind":"ocr"})", std::nullopt, "missing field `id`"},
      {R"({"kind":"image","id":"a"})", std::nullopt, "unknown variant `image`"},
      {R"({"kind":"ocr","id":"a","kind":"ocr"})", std::nullopt, "duplicate field `kind`"},
      {R"(["ocr"])", std::nullopt, "invalid length"},
      {R"(["ocr","a","b"])", std::nullopt, "invalid length"},
  };
  for (const Case& c : cases) {
    auto read = json::decode_text<RecordRef>(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only a part of the message is compared, so the reader may add details such as a position
      // around it.
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << ": " << read.error();
    }
  }
}

TEST(RecordRefTest, SameIdUnderTwoKindsAreTwoRecords) {
  const RecordRef paste{RecordKind::Paste, "x"};
  const RecordRef path{RecordKind::PathRef, "x"};
  EXPECT_NE(paste, path);
  // The third reference equals the first, so the set ends with two entries. Equality and hash must
  // both rest on kind and id together for this to hold.
  std::unordered_set<RecordRef> set{paste, path, RecordRef{RecordKind::Paste, "x"}};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace tova::testing
