// The list of cleanup suggestions: which rows it shows and counts, their order and pages, the
// labels, what a concealed record gives away, and the content version computed now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_history/cleanup_review.h"
#include "core/json.h"
#include "core/json_record.h"
#include "review_store.h"

namespace tova::ai_history {
namespace {

using review_testing::ImageSeed;
using review_testing::PasteSeed;
using review_testing::ReviewStore;

class SuggestionListTest : public ::testing::Test {
 protected:
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failure is recorded
  // and an empty page is returned, so the test goes on and its own comparisons fail too.
  CleanupSuggestionPage page(std::uint32_t offset = 0) {
    auto p = list_cleanup_suggestions(store_.storage(), offset);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().debug());
    return p.ok() ? *p : CleanupSuggestionPage{};
  }
  // Joins kind and id, because ids alone do not tell records of different kinds apart, and keeps
  // the order of the page, which the paging tests compare.
  std::vector<std::string> ids(const CleanupSuggestionPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.records) out.push_back(e.kind + ":" + e.id);
    return out;
  }
  // The entry of one record id on the first page (a default entry when it is not listed).
  CleanupSuggestionEntry entry(const std::string& id) {
    // The loop's hidden reference binds to a member of the returned page, which keeps the whole
    // temporary alive until the loop ends. That holds only while records is a plain data member.
    for (const auto& e : page().records)
      if (e.id == id) return e;
    // Records the failure without stopping, so the caller goes on to compare a default entry.
    ADD_FAILURE() << id << " is not listed";
    return {};
  }

  ReviewStore store_;
};

TEST_F(SuggestionListTest, AnEntryAsTheUiReadsIt) {
  // An empty store gives an empty list and a zero total, not an error.
  EXPECT_EQ(json::encode_text(page()), R"({"records":[],"total":0})");

  // The text has spaces and a line break around it, which the label below must not show.
  store_.seed().add_image({.id = "img", .timestamp_ms = 4242, .result = "  receipt from the shop \n"});
  store_.seed().add_paste({.id = "note", .text = "shopping list"});
  store_.suggest(RecordKind::Ocr, "img", 2000, "blurry duplicate");
  store_.suggest(RecordKind::Paste, "note", 1000, "old");
  const std::string img_version = store_.version_of(RecordKind::Ocr, "img");
  const std::string note_version = store_.version_of(RecordKind::Paste, "note");
  // The newer suggestion, 2000, comes before the one of 1000. recordAtMs is the record's own time,
  // 4242, while createdAtMs is the time of the suggestion. The time is null for the paste record.
  EXPECT_EQ(json::encode_text(page()),
            R"({"records":[{"kind":"ocr","id":"img","reason":"blurry duplicate","label":"receipt from the shop",)"
            R"("recordAtMs":4242,"concealed":false,"contentVersion":")" + img_version +
                R"(","contentChanged":false,"createdAtMs":2000},)"
                R"({"kind":"paste","id":"note","reason":"old","label":"shopping list","recordAtMs":null,)"
                R"("concealed":false,"contentVersion":")" +
                note_version + R"(","contentChanged":false,"createdAtMs":1000}],"total":2})");
}

TEST_F(SuggestionListTest, OnlyWaitingSuggestionsOfPresentRecordsAreListedAndCounted) {
  store_.seed().add_image({.id = "gone-later", .result = "a"});
  store_.seed().add_image({.id = "live", .result = "b"});
  store_.seed().add_paste({.id = "kept", .text = "c"});
  store_.seed().add_paste({.id = "deleted", .text = "d"});
  store_.suggest(RecordKind::Ocr, "gone-later", 500);
  store_.suggest(RecordKind::Ocr, "live", 400);
  store_.suggest(RecordKind::Paste, "kept", 300);
  store_.suggest(RecordKind::Paste, "deleted", 200);
  // Fixes the starting count, so the drop to 1 below is known to come from the three changes and
  // not from suggestions that were never listed.
  ASSERT_EQ(page().total, 4);

  KeepCleanupRequest keep;
  keep.kind = RecordKind::Paste;
  keep.record_id = "kept";
  // The current version has to be given, and nothing has been edited since the suggestion, so the
  // keep is accepted.
  keep.expected_version = store_.version_of(RecordKind::Paste, "kept");
  ASSERT_TRUE(keep_cleanup_suggestion(store_.storage(), keep).ok());
  // The two ways a record can be absent: here its row stays with a deletion time, while the line
  // below removes the paste row itself. Both must leave the list and the count.
  store_.seed().exec("UPDATE ocr_records SET deleted_at_ms=9 WHERE id='gone-later'");
  store_.seed().remove("paste_items", "deleted");

  CleanupSuggestionPage p = page();
  EXPECT_EQ(ids(p), (std::vector<std::string>{"ocr:live"}));
  // The total follows the same conditions as the rows; otherwise the reader would be offered pages
  // that hold nothing.
  EXPECT_EQ(p.total, 1);

  // Restoring the soft-deleted record lists its suggestion again, with its old time.
  store_.seed().exec("UPDATE ocr_records SET deleted_at_ms=NULL WHERE id='gone-later'");
  p = page();
  // The suggestion survived the deletion of its record unchanged. Its time of 500 puts it ahead of
  // "live" with 400.
  EXPECT_EQ(ids(p), (std::vector<std::string>{"ocr:gone-later", "ocr:live"}));
  EXPECT_EQ(p.records.at(0).created_at_ms, 500);
  EXPECT_EQ(p.total, 2);
}

TEST_F(SuggestionListTest, NewestFirstThenKindThenIdInPagesOfTwenty) {
  // Equal times: "ocr" before "paste", ids byte-wise ascending ("B" before "a").
  for (const char* id : {"a", "B"}) {
    // Seeded in the reverse of the expected order, "a" before "B", with the paste suggested before
    // the image. A list in insertion order would therefore fail.
    store_.seed().add_image({.id = std::string("o-") + id, .result = "x"});
    store_.seed().add_paste({.id = std::string("p-") + id, .text = "x"});
    store_.suggest(RecordKind::Paste, std::string("p-") + id, 5000);
    store_.suggest(RecordKind::Ocr, std::string("o-") + id, 5000);
  }
  // Four suggestions share the time 5000, so only kind and id can order them. "B" is byte 0x42 and
  // "a" is 0x61, so upper case comes first.
  std::vector<std::string> expected = {"ocr:o-B", "ocr:o-a", "paste:p-B", "paste:p-a"};
  for (int i = 0; i < 21; ++i) {
    // Starting at 100 keeps the numbers at three digits, from older-100 to older-120.
    const std::string id = "older-" + std::to_string(100 + i);
    store_.seed().add_paste({.id = id, .text = "x"});
    // Each one is a millisecond older than the one before, from 4000 down to 3980, so the expected
    // list can simply be extended in the order of the loop.
    store_.suggest(RecordKind::Paste, id, 4000 - i);
    expected.push_back("paste:" + id);
  }

  CleanupSuggestionPage first = page(0);
  EXPECT_EQ(first.total, 25);
  // 4 + 21 makes 25 rows. The first page holds the four equal ones and older-100 to older-115; the
  // second holds the remaining five.
  EXPECT_EQ(ids(first), std::vector<std::string>(expected.begin(), expected.begin() + 20));
  CleanupSuggestionPage second = page(20);
  EXPECT_EQ(second.total, 25);
  EXPECT_EQ(ids(second), std::vector<std::string>(expected.begin() + 20, expected.end()));
  // The offset counts rows, not pages, and need not be a multiple of 20. Offset 3 starts at the
  // fourth row.
  EXPECT_EQ(ids(page(3)).front(), "paste:p-a");

  // An offset at or past the end gives no rows but still the true total. 100000 is the largest
  // offset accepted.
  for (std::uint32_t past : {25u, 26u, 100000u}) {
    CleanupSuggestionPage beyond = page(past);
    EXPECT_TRUE(beyond.records.empty()) << past;
    EXPECT_EQ(beyond.total, 25) << past;
  }
  // One above the limit and the largest 32-bit value: both are refused with an error, not answered
  // with an empty page.
  for (std::uint32_t refused : {100001u, 4294967295u}) {
    auto r = list_cleanup_suggestions(store_.storage(), refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error().display(), "数据格式错误：AI_CLEANUP_INVALID_PAGE") << refused;
  }
}

TEST_F(SuggestionListTest, LabelsAreCutAt120CharactersThenTrimmed) {
  // 130 characters of three UTF-8 bytes each, 390 bytes in all. A cut at 120 bytes would leave 40
  // characters, where the label must keep 120.
  const std::string chinese_130 = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "字";
    return s;
  }();
  std::string chinese_120;
  for (int i = 0; i < 120; ++i) chinese_120 += "字";
  // Two cases fix the order of cutting and trimming. 115 letters, 5 spaces and "tail" are cut
  // after the fifth space, and the trim then leaves 115 letters. 120 spaces before "hidden" are
  // cut to blanks alone, so the label is empty; trimming first would have shown "hidden".
  struct Case {
    const char* name;
    bool image;
    std::string text;
    std::string filename;
    std::string label;
  };
  const Case cases[] = {
      {"image record text", true, "  hello  ", "", "hello"},
      {"image record without text", true, "", "", ""},
      {"paste text", false, "\t note \n", "file.txt", "note"},
      {"paste without text falls back to its file name", false, "", " named.txt ", "named.txt"},
      {"characters, not bytes", true, chinese_130, "", chinese_120},
      {"spaces at the cut are trimmed", true, std::string(115, 'a') + "     tail", "", std::string(115, 'a')},
      {"white space up to the cut leaves nothing", true, std::string(120, ' ') + "hidden", "", ""},
      {"ideographic space is white space", false, "\u3000wide\u3000", "f", "wide"},
  };
  // Makes each id unique and each suggestion newer than the last, so entry() finds the record on
  // the first page.
  std::int64_t at = 1000;
  for (const auto& c : cases) {
    const std::string id = "rec-" + std::to_string(at);
    if (c.image) {
      store_.seed().add_image({.id = id, .result = c.text});
      store_.suggest(RecordKind::Ocr, id, at++);
    } else {
      // The file name matters only when the text is empty: "file.txt" is ignored next to " note ",
      // while " named.txt " is used and trimmed like any text.
      store_.seed().add_paste({.id = id, .text = c.text, .filename = c.filename});
      store_.suggest(RecordKind::Paste, id, at++);
    }
    EXPECT_EQ(entry(id).label, c.label) << c.name;
  }
}

// Three routes lead to concealment: the private tag, the tag together with a pending privacy
// state, and a row in ai_private_records without any tag. All three must give the same blank
// entry.
TEST_F(SuggestionListTest, ConcealedRecordsKeepOnlyTheirAddressAndVersions) {
  const std::int64_t tagged = store_.seed().add_paste({.id = "tagged", .text = "secret"});
  const std::int64_t checking = store_.seed().add_image({.id = "checking", .timestamp_ms = 77, .result = "secret"});
  store_.seed().add_paste({.id = "historical", .text = "once private"});
  // The suggestions are made while the records are still open, with the reason "why", so an empty
  // reason below shows that it was withheld and not that it was missing.
  for (const char* id : {"tagged", "historical"}) store_.suggest(RecordKind::Paste, id, 100, "why");
  store_.suggest(RecordKind::Ocr, "checking", 100, "why");
  store_.make_private("paste", tagged);
  store_.make_private("ocr", checking);
  store_.seed().exec("UPDATE ocr_records SET unknown_json=?1 WHERE id='checking'",
                     {tova::testing::privacy_pending_json()});
  // The record itself carries no mark; this row, found by kind and id, is enough to conceal it.
  store_.seed().exec("INSERT INTO ai_private_records(kind, record_id) VALUES ('paste', 'historical')");
  // A changed concealed record still tells that it changed.
  store_.seed().exec("UPDATE paste_items SET text_content='edited secret' WHERE id='tagged'");

  const std::pair<RecordKind, const char*> concealed[] = {
      {RecordKind::Paste, "tagged"}, {RecordKind::Ocr, "checking"}, {RecordKind::Paste, "historical"}};
  for (const auto& [kind, id] : concealed) {
    SCOPED_TRACE(id);
    const CleanupSuggestionEntry e = entry(id);
    EXPECT_TRUE(e.concealed);
    EXPECT_EQ(e.reason, "");
    EXPECT_EQ(e.label, "");
    // "checking" was seeded with the time 77, so the missing value shows that the time is withheld
    // as well.
    EXPECT_EQ(e.record_at_ms, std::nullopt);
    EXPECT_EQ(e.kind, record_kind_name(kind));
    EXPECT_EQ(e.created_at_ms, 100);
    // The version is still computed from the current content, so it matches version_of even for
    // "tagged", which was edited.
    EXPECT_EQ(e.content_version, store_.version_of(kind, id));
    // Only "tagged" had its text edited. Tagging, the pending state and the private row also came
    // after the suggestions, yet they do not count as a change of content.
    EXPECT_EQ(e.content_changed, std::string(id) == "tagged");
  }
}

TEST_F(SuggestionListTest, AnEditShowsTheNewVersionAndLeavesTheStoredOne) {
  store_.seed().add_paste({.id = "p", .text = "first"});
  store_.suggest(RecordKind::Paste, "p", 100);
  // Read before the edit, so that the last line can show the column was not rewritten.
  const std::string stored = store_.suggestion_column("p", "content_version");
  EXPECT_FALSE(entry("p").content_changed);

  store_.seed().exec("UPDATE paste_items SET text_content='second' WHERE id='p'");
  const CleanupSuggestionEntry e = entry("p");
  EXPECT_TRUE(e.content_changed);
  EXPECT_NE(e.content_version, stored);
  // The entry carries the version of the text as it is now, and the label follows the new text
  // too.
  EXPECT_EQ(e.content_version, store_.version_of(RecordKind::Paste, "p"));
  EXPECT_EQ(e.label, "second");
  // Listing only compares with the stored version. If it wrote the new one back, the next listing
  // would no longer report the change.
  EXPECT_EQ(store_.suggestion_column("p", "content_version"), stored);
}

}  // namespace
}  // namespace tova::ai_history
