// Record labels and the two orders the Markdown mirror ranks related records by: titles cleaned
// of Markdown and markup, the user-tag walk, legacy group names, the hashed key, the readers'
// no-row outcome, and the stable time and ranking orders.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "records/content_browser/labels.h"
#include "records/content_browser/related.h"
#include "records/record_pages/seed.h"

namespace tova::testing {
namespace {

std::optional<std::string> text_title(const std::string& content) {
  return record_title_line(RecordKind::Paste, content, std::string("text"), std::nullopt);
}

TEST(RecordTitleLine, CleansMarkdownAndMarkup) {
  struct Case {
    std::string content;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"\n  ## Weekly plan\r\nsecond line", "Weekly plan"},
      {"---\n> \n***\n- [x] buy milk", "x buy milk"},
      {"#hashtag", "hashtag"},
      {"-5 degrees", "5 degrees"},
      {"a <b> c", "a b c"},
      {"!!! ???\nnext", "next"},
      {"!!! ???", std::nullopt},
      {"a\tb", "a b"},
      {"x | y `z` ^w\\v", "x y z w\\v"},  // a backslash is kept
      {"a - b # c", "a - b # c"},  // markers stay after the start of a line
      {"\u3000\u00a0# 会议纪要", "会议纪要"},  // Unicode white space at the start
      {"", std::nullopt},
      {"\r\n\r\n", std::nullopt},
      {"a\x01\x7f" "b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_title(c.content), c.title) << c.content;
}

TEST(RecordTitleLine, CutsAtSixtyCharacters) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(text_title(sixty), sixty);
  EXPECT_EQ(text_title(sixty + "b"), sixty + "\u2026");
  std::string chinese;
  for (int i = 0; i < 61; ++i) chinese += "字";
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "字";
  EXPECT_EQ(text_title(chinese), expected + "\u2026");
  // Collapsed spaces count once.
  EXPECT_EQ(text_title("a    " + std::string(59, 'b')), "a " + std::string(58, 'b') + "\u2026");
}

// A long line is titled by its start, but only a line holding a letter or digit somewhere gives a
// title; ill-formed UTF-8 at a line's end stays on its line.
TEST(RecordTitleLine, LongLinesAndIllFormedBytes) {
  struct Case {
    std::string content;
    std::optional<std::string> title;
  };
  const std::string bangs(60, '!');
  const std::string long_line(1u << 20, 'w');
  const std::vector<Case> cases = {
      {std::string(70, '!') + "a", bangs + "\u2026"},
      {std::string(70, '!') + "\n" + "next", "next"},
      {std::string(70, '!') + " " + std::string(100, '?') + "7", bangs + "\u2026"},
      {long_line, std::string(60, 'w') + "\u2026"},
      {"  " + std::string(59, 'w') + "    ", std::string(59, 'w')},
      {"\xE4\nword", "word"},
      {"ab\xF0\r\ncd", "ab\uFFFD"},
      {"\xE4" "bc", "\uFFFD" "bc"},
      {"\xE6\x97\nword", "word"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_title(c.content), c.title) << c.content.substr(0, 80);
}

// A line of marks alone has no title; one letter or digit among them gives it one. Every printable
// ASCII character is judged as ICU's properties judge it (letters, decimal, letter and other numbers).
TEST(RecordTitleLine, AsciiLettersAndDigitsAsIcuJudgesThem) {
  for (char32_t c = 0x21; c < 0x7F; ++c) {
    const auto u = static_cast<UChar32>(c);
    const auto type = u_charType(u);
    const bool letter_or_digit = u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                                 type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    const std::string content = std::string("!") + static_cast<char>(c) + "!";
    EXPECT_EQ(text_title(content).has_value(), letter_or_digit) << content;
  }
  // The spaces of a title are the white space ICU knows, also where ASCII has none of its own.
  EXPECT_EQ(text_title("a\u00A0b\u3000c\u2028d"), "a b c d");
  EXPECT_EQ(text_title("a\x1C\x1D\x1E\x1F" "b"), "a b");
  EXPECT_EQ(text_title("\u00B2"), "\u00B2");
}

TEST(RecordTitleLine, ChoosesTheSourceByKind) {
  EXPECT_EQ(record_title_line(RecordKind::PathRef, "content", std::nullopt, std::string("report.pdf")), "report.pdf");
  EXPECT_EQ(record_title_line(RecordKind::PathRef, "content", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(record_title_line(RecordKind::Paste, "content", std::string("image"), std::nullopt), std::nullopt);
  EXPECT_EQ(record_title_line(RecordKind::Paste, "content", std::string("image"), std::string("shot.png")),
            "shot.png");
  EXPECT_EQ(record_title_line(RecordKind::Paste, "content", std::nullopt, std::string("f.txt")), "content");
  EXPECT_EQ(record_title_line(RecordKind::Paste, "content", std::string("Text"), std::string("f.txt")), "f.txt");
  EXPECT_EQ(record_title_line(RecordKind::Ocr, "recognised", std::nullopt, std::string("f.png")), "recognised");
  EXPECT_EQ(record_title_line(RecordKind::Ocr, std::nullopt, std::nullopt, std::string("f.png")), std::nullopt);
}

TEST(RecordLabels, NextUserTagStepsOverSystemTags) {
  const std::vector<std::string> ids = {"system:note", "tag_a", "system:archive", "tag_b", "System:x", "sys"};
  std::size_t cursor = 0;
  std::vector<std::string> seen;
  while (auto id = next_user_tag(ids, cursor)) seen.emplace_back(*id);
  EXPECT_EQ(seen, (std::vector<std::string>{"tag_a", "tag_b", "System:x", "sys"}));
  EXPECT_EQ(cursor, ids.size());
  EXPECT_EQ(next_user_tag(ids, cursor), std::nullopt);
}

TEST(RecordLabels, LegacyGroupName) {
  const auto image = json::parse(R"({"imageGroup":{"id":"g1","name":"Trip"}})").value();
  const auto record = json::parse(R"({"recordGroup":{"id":"g1","name":"Trip"}})").value();
  const auto unnamed = json::parse(R"({"imageGroup":{"id":"g1","name":7}})").value();
  EXPECT_EQ(legacy_group_name(std::nullopt, image, RecordKind::Ocr), "Trip");
  EXPECT_EQ(legacy_group_name(std::nullopt, record, RecordKind::Ocr), std::nullopt);
  EXPECT_EQ(legacy_group_name(std::nullopt, record, RecordKind::PathRef), "Trip");
  EXPECT_EQ(legacy_group_name(std::string("Work"), image, RecordKind::Ocr), "Work");
  EXPECT_EQ(legacy_group_name(std::nullopt, unnamed, RecordKind::Ocr), std::nullopt);
  EXPECT_EQ(legacy_group_name(std::nullopt, json::Value(), RecordKind::Ocr), std::nullopt);
}

TEST(RecordLabels, HashedKeyIsSha256OfKindAndId) {
  // sha256 of "ocr:a1".
  EXPECT_EQ(hashed_record_key(RecordKind::Ocr, "a1"),
            "aecdbf3a754d490ff46a04fbe15ecc113e4d5c84746ce053e319ca2d6645aa9a");
  EXPECT_NE(hashed_record_key(RecordKind::Paste, "a1"), hashed_record_key(RecordKind::Ocr, "a1"));
  EXPECT_EQ(hashed_record_key(RecordKind::PathRef, "x").size(), 64u);
}

TEST(RecordLabels, ReadersGiveNoRowApartFromErrors) {
  SeedStore store;
  const auto pk = store.add_image({.id = "a"});
  store.add_image({.id = "b"});
  store.add_group("content:0123456789abcdef0123456789abcdef", 1, "Trip");
  store.add_group_member("ocr", "a", "content:0123456789abcdef0123456789abcdef");
  store.tag("ocr", pk, store.add_tag("tag_a", "Alpha"));
  store.exec("INSERT INTO source_apps(id,name,path,platform) VALUES ('app','Editor','/bin/editor','linux')");
  store.exec("INSERT INTO source_app_records(kind,record_id,app_id,evidence) VALUES ('ocr','a','app','x')");

  auto conn = lock_writer_connection(store.storage());
  ASSERT_TRUE(conn);
  const db::Connection& c = **conn;
  EXPECT_EQ(record_content_group_name(c, "ocr", "a").value(), "Trip");
  EXPECT_EQ(record_content_group_name(c, "ocr", "b").value(), std::nullopt);
  EXPECT_EQ(record_content_group_name(c, "paste", "a").value(), std::nullopt);
  EXPECT_EQ(tag_name_by_id(c, "tag_a").value(), "Alpha");
  EXPECT_EQ(tag_name_by_id(c, "gone").value(), std::nullopt);
  EXPECT_EQ(record_source_app_name(c, "ocr", "a").value(), "Editor");
  EXPECT_EQ(record_source_app_name(c, "ocr", "b").value(), std::nullopt);

  // The mirror evaluates the group expression for one record.
  auto group = c.query_optional<std::optional<std::string>>(
      "SELECT " + content_group_of_record_sql(RecordKind::Ocr) + " FROM ocr_records r WHERE r.id=?1",
      {std::string("a")}, [](const db::Statement& s) { return s.get_opt_text(0); });
  ASSERT_TRUE(group && *group);
  EXPECT_EQ(**group, "content:0123456789abcdef0123456789abcdef");

  // A SQLite failure is an error, not the no-row outcome.
  ASSERT_TRUE(c.execute("DROP TABLE source_app_records"));
  EXPECT_FALSE(record_source_app_name(c, "ocr", "a"));
}

std::vector<std::string> names(const std::vector<RelatedCandidate>& list, const std::vector<RelatedMeta>& rows) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(rows[c.index].id);
  return out;
}

TEST(RelatedOrders, RankingComparesScoreTimeKindThenIdBytes) {
  const std::vector<RelatedMeta> rows = {
      {RecordKind::PathRef, "r", 50},  // 0
      {RecordKind::Paste, "p", 50},    // 1
      {RecordKind::Ocr, "a9", 50},     // 2
      {RecordKind::Ocr, "a10", 50},    // 3
      {RecordKind::Ocr, "old", 0},     // 4: no time
      {RecordKind::Ocr, "new", 90},    // 5
      {RecordKind::Ocr, "neg", 99},    // 6
  };
  std::vector<RelatedCandidate> list = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, -1}};
  sort_related_ranking(list, rows);
  EXPECT_EQ(names(list, rows), (std::vector<std::string>{"new", "a10", "a9", "p", "r", "old", "neg"}));

  // Equal in every key: the order they came in.
  const std::vector<RelatedMeta> twins = {{RecordKind::Ocr, "t", 5}, {RecordKind::Ocr, "t", 5}};
  std::vector<RelatedCandidate> pair = {{1, 3}, {0, 3}};
  sort_related_ranking(pair, twins);
  EXPECT_EQ(pair[0].index, 1u);
}

TEST(RelatedOrders, TimeOrderIsStable) {
  const std::vector<RelatedMeta> rows = {
      {RecordKind::Ocr, "x", 5}, {RecordKind::Ocr, "y", 3}, {RecordKind::Ocr, "z", 5}, {RecordKind::Ocr, "w", 1}};
  std::vector<std::size_t> indices = {0, 1, 2, 3};
  sort_by_related_time(indices, rows);
  EXPECT_EQ(indices, (std::vector<std::size_t>{3, 1, 0, 2}));
  indices = {2, 1, 0, 3};
  sort_by_related_time(indices, rows);
  EXPECT_EQ(indices, (std::vector<std::size_t>{3, 1, 2, 0}));
}

TEST(RelatedOrders, RankCandidatesKeepsEachCandidatesFirstPair) {
  const std::vector<RelatedMeta> rows = {
      {RecordKind::Ocr, "a", 10}, {RecordKind::Paste, "b", 20}, {RecordKind::PathRef, "c", 30}};
  auto ranked = rank_related_candidates({{2, 1}, {0, 5}, {2, 9}, {1, 5}, {0, 1}}, rows);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(names(ranked, rows), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(ranked[2].score, 1);  // c's first pair, not its later score 9
  // Fewer than two pairs: as given.
  EXPECT_EQ(rank_related_candidates({{1, -4}}, rows).front().score, -4);
}

}  // namespace
}  // namespace tova::testing
