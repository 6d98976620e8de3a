// The page result's JSON form, counts, key rows, the two excerpt statements and archive months.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "records/record_pages/page_helpers.h"
#include "seed.h"
#include "storage/store.h"

namespace tova {
namespace {

using testing::SeedStore;

// Serializes one page twice to show both forms. With no display indices the displayIndices key is
// left out entirely, while a missing cursor is still written as null.
TEST(HistoryPageJson, KeysAndDisplayIndicesInByteOrder) {
  HistoryPage page;
  page.items.push_back(json::Value(json::Object{{"id", json::Value("x")}, {"preview", json::Value("p")}}));
  page.total = 7;
  EXPECT_EQ(json::to_compact(serialize_history_page(page)),
            R"({"items":[{"id":"x","preview":"p"}],"nextCursor":null,"total":7})");

  page.next_cursor = "abc";
  // The ids go in out of order. Byte order puts Z (0x5A) before a (0x61), a before its extension
  // a1, and the two-byte character starting with 0xC3 last.
  for (const char* id : {"b", "\xC3\xA9", "a", "Z", "a1"}) page.display_indices.emplace(id, 3);
  // Assignment replaces the 3 stored by emplace, and shows that a negative index is written
  // unchanged.
  page.display_indices["a"] = -1;
  EXPECT_EQ(json::to_compact(serialize_history_page(page)),
            "{\"items\":[{\"id\":\"x\",\"preview\":\"p\"}],\"nextCursor\":\"abc\",\"total\":7,"
            "\"displayIndices\":{\"Z\":3,\"a\":-1,\"a1\":3,\"b\":3,\"\xC3\xA9\":3}}");
}

TEST(CheckedPageCount, NegativeIsAnIntegrityError) {
  EXPECT_EQ(*checked_page_count(0, "x"), 0u);
  // The largest signed value passes unchanged, so only the sign decides whether a count is
  // refused.
  EXPECT_EQ(*checked_page_count(INT64_MAX, "x"), static_cast<std::uint64_t>(INT64_MAX));
  // The label passed in appears in the message together with the offending number, so the error
  // says which count was bad.
  auto bad = checked_page_count(-3, "活动历史总数");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Integrity);
  EXPECT_EQ(bad.error().display(), "数据完整性检查失败：活动历史总数 不是有效的非负计数：-3");
}

TEST(CollectPageKeyRows, RowsInOrderAndTheFirstBadRowFails) {
  SeedStore store;
  auto conn = lock_read_connection(store.storage());
  ASSERT_TRUE(conn.ok());
  // Parameters fill the placeholders in textual order: "a" and 9 go to the first row, 2 to the
  // last column of the second. Sorting by the third column descending then puts b (2) ahead of a
  // (1), the reverse of the VALUES order.
  auto rows = collect_page_key_rows(
      **conn, PageStatement{"SELECT column1, column2, column3 FROM (VALUES (?, ?, 1), ('b', -5, ?)) ORDER BY 3 DESC",
                            {std::string("a"), std::int64_t{9}, std::int64_t{2}}});
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<PageKeyRow>{{"b", -5, 2}, {"a", 9, 1}}));

  // No matching row is a success with an empty list, not an error.
  auto empty = collect_page_key_rows(**conn, PageStatement{"SELECT 'a', 1, 1 WHERE 0", {}});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The first row is valid, but the NULL in the second fails the whole call, so a caller never
  // gets a partial list.
  auto null_sort = collect_page_key_rows(**conn, PageStatement{"VALUES ('a', 1, 1), ('b', NULL, 2)", {}});
  ASSERT_FALSE(null_sort.ok());
  EXPECT_EQ(null_sort.error().kind(), StorageError::Kind::Sqlite);

  auto bad_sql = collect_page_key_rows(**conn, PageStatement{"SELECT id FROM no_such_table", {}});
  ASSERT_FALSE(bad_sql.ok());
  EXPECT_NE(bad_sql.error().display().find("no_such_table"), std::string::npos);
}

// Seeds records of three kinds with notes, and offers two lookups that differ only in which
// excerpt function they reach. GoogleTest builds a new fixture object for each test, so records
// added in one test are not seen by another.
class ExcerptTest : public ::testing::Test {
 protected:
  // The texts overlap on purpose: img and short hold the search word in both record and note,
  // paste and ref only in the note, and nulltext only in its file name, with no note at all.
  void SetUp() override {
    store_.add_image({.id = "img", .result = std::string(100, 'x') + "Needle in the image text"});
    store_.add_image({.id = "short", .result = "a needle"});
    store_.add_paste({.id = "paste", .text = "pasted words", .filename = "report.txt"});
    store_.add_paste({.id = "nulltext", .text = "", .kind = "image", .filename = "scan-needle.png"});
    store_.add_path_ref({.id = "ref", .original_path = "/docs/plan.md", .filename = "plan.md"});
    store_.add_note("ocr", "img", "a note that also says needle");
    store_.add_note("ocr", "short", std::string(40, 'y') + " my NEEDLE note");
    store_.add_note("paste", "paste", "note about a needle");
    store_.add_note("path_ref", "ref", "needle for the path");
  }

  std::optional<std::string> own(RecordKind kind, std::string_view id, std::string_view search) {
    return run(kind, id, search, false);
  }
  std::optional<std::string> note(RecordKind kind, std::string_view id, std::string_view search) {
    return run(kind, id, search, true);
  }

  SeedStore store_;

 private:
  // Runs the chosen lookup inside one read transaction. An error also returns nullopt but is
  // recorded as a failure first, so a test expecting no excerpt cannot pass because the read
  // broke.
  std::optional<std::string> run(RecordKind kind, std::string_view id, std::string_view search, bool of_note) {
    auto r = run_read_transaction(store_.storage(), [&](db::Connection& conn) {
      return of_note ? search_note_excerpt_sql(conn, kind, id, search) : load_search_excerpt(conn, kind, id, search);
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : std::nullopt;
  }
};

TEST_F(ExcerptTest, OwnText) {
  // Match at character 101: the excerpt starts 60 characters before it, marked with "…".
  const std::string expected = "…" + std::string(60, 'x') + "Needle in the image text";
  // The search is trimmed of spaces and tabs and matched without regard to case, while the excerpt
  // keeps the record's own spelling.
  EXPECT_EQ(own(RecordKind::Ocr, "img", "  needle\t"), expected);
  EXPECT_EQ(own(RecordKind::Ocr, "short", "NEEDLE"), "a needle");
  // A record without the word and a record that does not exist give the same answer, nullopt.
  EXPECT_EQ(own(RecordKind::Ocr, "img", "haystack"), std::nullopt);
  EXPECT_EQ(own(RecordKind::Ocr, "missing", "needle"), std::nullopt);
  // Paste text is the text content, a space and the file name (an absent text counts as empty).
  EXPECT_EQ(own(RecordKind::Paste, "paste", "REPORT"), "pasted words report.txt");
  // The joining space stays even when the text before it is empty, so the excerpt begins with a
  // space.
  EXPECT_EQ(own(RecordKind::Paste, "nulltext", "needle"), " scan-needle.png");
  // Path references: the file name, a space and the original path.
  EXPECT_EQ(own(RecordKind::PathRef, "ref", "docs"), "plan.md /docs/plan.md");
  // Only ASCII letters fold.
  store_.add_image({.id = "greek", .result = "ΑΒΓ"});
  EXPECT_EQ(own(RecordKind::Ocr, "greek", "αβγ"), std::nullopt);
}

// Covers the precedence between the two excerpts. In the short note, 40 letters and a space put
// "my" at character 42, so the excerpt starts at character 18 and keeps 23 of the letters.
TEST_F(ExcerptTest, NoteOnlyWhenTheOwnTextMissesTheSearch) {
  // The record's own text holds "needle": no note excerpt.
  EXPECT_EQ(note(RecordKind::Ocr, "img", "needle"), std::nullopt);
  EXPECT_EQ(note(RecordKind::Ocr, "img", "also"), "a note that also says needle");
  // Match at character 42 of the note: the excerpt starts 24 characters before it, "…" in front.
  EXPECT_EQ(note(RecordKind::Ocr, "short", "my"), "…" + std::string(23, 'y') + " my NEEDLE note");
  EXPECT_EQ(note(RecordKind::Paste, "paste", " NEEDLE "), "note about a needle");
  EXPECT_EQ(note(RecordKind::PathRef, "ref", "needle"), "needle for the path");
  // A note of another kind under the same id does not count.
  store_.add_note("paste", "ref", "another needle");
  // The fixture seeds no paste with the id ref, so a note is found by kind and id even without a
  // record behind it.
  EXPECT_EQ(note(RecordKind::Paste, "ref", "another"), "another needle");
  EXPECT_EQ(note(RecordKind::PathRef, "ref", "another"), std::nullopt);
  EXPECT_EQ(note(RecordKind::Ocr, "missing", "needle"), std::nullopt);
  // The file name holds the word and there is no note, so either condition alone would give
  // nullopt.
  EXPECT_EQ(note(RecordKind::Paste, "nulltext", "needle"), std::nullopt);
}

// Where an excerpt starts and how long it is: the ellipsis appears exactly when the start is cut,
// and a long search lengthens the excerpt.
TEST_F(ExcerptTest, StartAndLengthAtTheirBoundaries) {
  // Long enough to stretch both excerpts: 320 is the search plus 120 and 260 is the search plus
  // 60, against 240 and 120 for a short search.
  const std::string long_search(200, 'q');
  struct Case {
    const char* name;
    std::string text;    // the record's text, or the note's content
    std::string search;
    bool of_note;
    std::string expected;
  };
  // The match begins at character before + 1. The filler is ASCII, so the byte offsets given to
  // substr equal character positions.
  auto text_of = [](std::size_t before, const std::string& match, std::size_t after) {
    return std::string(before, 'a') + match + std::string(after, 'b');
  };
  // For a record's text, a match at 61 puts the start at character 1 and nothing is cut; at 62 it
  // starts at character 2, so one character is lost and the ellipsis appears. Notes turn at 25 and
  // 26 in the same way. The ellipsis comes on top of the length: 240 characters of text still
  // follow it.
  const std::vector<Case> cases = {
      {"own, match at 61", text_of(60, "pin", 400), "pin", false, text_of(60, "pin", 400).substr(0, 240)},
      {"own, match at 62", text_of(61, "pin", 400), "pin", false, "…" + text_of(61, "pin", 400).substr(1, 240)},
      {"own, 200-character search", text_of(100, long_search, 400), long_search, false,
       "…" + text_of(100, long_search, 400).substr(40, 320)},
      {"note, match at 25", text_of(24, "pin", 300), "pin", true, text_of(24, "pin", 300).substr(0, 120)},
      {"note, match at 26", text_of(25, "pin", 300), "pin", true, "…" + text_of(25, "pin", 300).substr(1, 120)},
      {"note, 200-character search", text_of(50, long_search, 300), long_search, true,
       "…" + text_of(50, long_search, 300).substr(26, 260)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own id, so a lookup cannot find the text or note of an earlier case.
    const std::string id = "edge" + std::to_string(n++);
    if (c.of_note) {
      // The record's text must not contain the search, or the note excerpt would be withheld.
      store_.add_image({.id = id, .result = "zzz"});
      store_.add_note("ocr", id, c.text);
      EXPECT_EQ(note(RecordKind::Ocr, id, c.search), c.expected);
    } else {
      store_.add_image({.id = id, .result = c.text});
      EXPECT_EQ(own(RecordKind::Ocr, id, c.search), c.expected);
    }
  }
}

TEST(ValidateArchiveMonth, Table) {
  // The month is optional, and leaving it out is valid; an empty string is not, as the bad list
  // shows.
  EXPECT_TRUE(validate_archive_month(std::nullopt).ok());
  // The year only has to be four digits, so 0000 passes, while the month must lie between 01 and
  // 12.
  for (const char* good : {"2024-01", "2024-12", "0000-09"}) EXPECT_TRUE(validate_archive_month(good).ok()) << good;
  // Covers months out of range, wrong lengths, a wrong separator, letters among the digits,
  // full-width digits and a leading space, which is not trimmed.
  for (const char* bad : {"2024-00", "2024-13", "2024-1", "2024-010", "2024/01", "202a-01", "2024-0a", "", "24-01-01",
                          "２０２４-01", " 2024-01"}) {
    auto r = validate_archive_month(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The message ends with the input exactly as given, so for the empty string it stops after the
    // colon.
    EXPECT_EQ(r.error().display(), std::string("数据格式错误：无效的归档月份：") + bad);
  }
}

}  // namespace
}  // namespace tova
