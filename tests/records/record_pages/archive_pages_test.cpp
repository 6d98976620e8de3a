/*
 * Checks how archived images, paste items and path references are paged, searched and ordered,
 * with pinned records first or by time alone. The helpers hide the differences between the kinds,
 * so the suite taking a kind as parameter holds all three to the same expectations. A walk feeds
 * next_cursor back into the same request until it is missing; a cursor is refused when the kind or
 * the mode changes, and a pinned one also when the month or the search does. The last test changes
 * the store from inside the item loader, between the reading of the order and the loading of the
 * items.
 */
#include "records/record_pages/archive_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/record_pages/seed.h"

namespace tova {
namespace {

using testing::item_ids;
using testing::SeedStore;
using Ids = std::vector<std::string>;

constexpr std::string_view kPagesMonth = "2024-05";

// The owner's hydrator stands in as {"id", "privacyReviewPending"}; the tests look at the order.
HistoryRecordHydrator hydrator() {
  return [](Storage&, OcrRecordRow row) -> Result<json::Value, StorageError> {
    json::Object item;
    item.set("id", json::Value(row.id));
    item.set("privacyReviewPending", json::Value(false));
    return json::Value(std::move(item));
  };
}

// Anything but ocr and paste counts as a path reference, here and in the helpers below, so a
// misspelt kind would quietly run against path_references.
std::string table_of(std::string_view kind) {
  if (kind == "ocr") return "ocr_records";
  if (kind == "paste") return "paste_items";
  return "path_references";
}

std::string pin_table_of(std::string_view kind) {
  if (kind == "ocr") return "ocr_archive_pins";
  if (kind == "paste") return "paste_archive_pins";
  return "path_reference_archive_pins";
}

// One record of the kind at `time`, archived in `month` when given; returns its key.
std::int64_t add(SeedStore& s, std::string_view kind, const std::string& id, std::int64_t time,
                 std::optional<std::string> month, const std::string& text = "text") {
  // The time goes into the column that the kind is ordered and filtered by, which has a different
  // name for each. A path reference has no text, so that argument is dropped for it.
  if (kind == "ocr") return s.add_image({.id = id, .timestamp_ms = time, .result = text, .archived_month = month});
  if (kind == "paste") return s.add_paste({.id = id, .text = text, .modified_at_ms = time, .archived_month = month});
  return s.add_path_ref({.id = id, .created_at_ms = time, .archived_month = month});
}

Result<HistoryPage, StorageError> run(SeedStore& s, std::string_view kind, const ArchivePageRequest& r,
                                      const PasteItemLoader* paste_loader = nullptr,
                                      const PathReferenceItemLoader* path_loader = nullptr) {
  // Images take the request as it is, and the custom loaders do not apply to them. The other two
  // kinds take a prepared query.
  if (kind == "ocr") return query_ocr_archive_page(s.storage(), r, hydrator());
  // A refused request leaves the function here with its error, which is how error_of gets to see
  // it.
  TOVA_TRY(auto q, prepare_archive_request(kind, r));
  if (kind == "paste")
    return query_paste_archive_page(s.storage(), q, r.pinned_first, r.cursor,
                                    paste_loader ? *paste_loader : archived_paste_item_loader());
  return query_path_ref_archive_page(s.storage(), q, r.pinned_first, r.cursor,
                                     path_loader ? *path_loader : archived_path_reference_loader());
}

// The marker <page> makes a request that was wrongly accepted fail as a readable mismatch.
std::string error_of(SeedStore& s, std::string_view kind, const ArchivePageRequest& r) {
  auto page = run(s, kind, r);
  return page ? std::string("<page>") : page.error().display();
}

// A key that holds null or another type that is not a string also reads as <absent>.
std::string text_of(const json::Value& item, std::string_view key) {
  const json::Value* v = item.get(key);
  return v && v->is_string() ? v->as_string() : std::string("<absent>");
}

// Five archived records of the month (x1 oldest), one active, one of another month.
void seed_month(SeedStore& s, std::string_view kind) {
  // x1 gets time 10 and x5 time 50. The two records that do not belong to the month are newer than
  // these, so if the month filter let one through it would come first on the first page.
  for (int i = 1; i <= 5; ++i) add(s, kind, "x" + std::to_string(i), i * 10, std::string(kPagesMonth));
  add(s, kind, "live", 60, std::nullopt);
  add(s, kind, "june", 70, std::string("2024-06"));
}

class ArchivePagesByKind : public ::testing::TestWithParam<std::string> {};

TEST_P(ArchivePagesByKind, KeysetPagesWithACountOfTheWholeFilter) {
  SeedStore s;
  const std::string kind = GetParam();
  seed_month(s, kind);
  // Deleted and newer than x5: it must neither lead the first page nor raise the total to 6.
  if (kind == "ocr")
    s.add_image({.id = "gone", .timestamp_ms = 55, .archived_month = std::string(kPagesMonth), .deleted_at_ms = 1});

  ArchivePageRequest r{.month = std::string(kPagesMonth), .limit = 2};
  std::vector<Ids> pages;
  // Three rounds are enough for five records at two a page. The bound ends the loop if the cursor
  // never runs out, and the comparison of the pages then fails.
  for (int guard = 0; guard < 5; ++guard) {
    auto page = run(s, kind, r);
    ASSERT_TRUE(page) << page.error().display();
    // Counted over the whole filter, so it stays the same whatever the cursor.
    EXPECT_EQ(page->total, 5u);
    EXPECT_TRUE(page->display_indices.empty());
    pages.push_back(item_ids(page->items));
    if (!page->next_cursor) {
      // On the last page the JSON keeps both keys, with null and an empty object, instead of
      // leaving them out.
      const std::string json = json::to_compact(serialize_archive_page(*page));
      EXPECT_NE(json.find("\"nextCursor\":null"), std::string::npos);
      EXPECT_NE(json.find("\"displayIndices\":{}"), std::string::npos);
      break;
    }
    r.cursor = page->next_cursor;
  }
  EXPECT_EQ(pages, (std::vector<Ids>{{"x5", "x4"}, {"x3", "x2"}, {"x1"}}));

  // Every month; an inclusive time range on the kind's time column.
  auto all = run(s, kind, {});
  ASSERT_TRUE(all);
  // An empty request sets no month, so june joins in. The active record stays out because it is
  // not archived.
  EXPECT_EQ(item_ids(all->items), (Ids{"june", "x5", "x4", "x3", "x2", "x1"}));
  auto window = run(s, kind, {.start_timestamp = 20, .end_timestamp = 40});
  // Both ends belong to the range: x2 at 20 and x4 at 40 are in, x1 at 10 and x5 at 50 are out.
  EXPECT_EQ(item_ids(window->items), (Ids{"x4", "x3", "x2"}));

  // A cursor of another kind's archive, and a pinned cursor in keyset mode, are refused.
  auto first = run(s, kind, {.month = std::string(kPagesMonth), .limit = 1});
  // The other request asks for the same month, so the kind is the one thing that can make the
  // cursor unfit. That cursor is well formed and is refused as belonging to another query, whereas
  // the pinned cursor further down is refused for its content.
  const std::string other = kind == "paste" ? "path_ref" : "paste";
  EXPECT_EQ(error_of(s, other, {.month = std::string(kPagesMonth), .cursor = first->next_cursor}),
            "数据格式错误：archive cursor 与当前查询不匹配");
  auto pinned = run(s, kind, {.month = std::string(kPagesMonth), .pinned_first = true, .limit = 1});
  ASSERT_TRUE(pinned && pinned->next_cursor);
  EXPECT_EQ(error_of(s, kind, {.month = std::string(kPagesMonth), .cursor = pinned->next_cursor}),
            "数据格式错误：无效的 archive cursor 内容");
}

TEST_P(ArchivePagesByKind, PinnedFirstPagesAndTheirCursors) {
  SeedStore s;
  const std::string kind = GetParam();
  seed_month(s, kind);
  // rowid can be selected from each of the three tables, which spares the test the name of the key
  // column.
  const std::int64_t pk2 = s.query_i64("SELECT rowid FROM " + table_of(kind) + " WHERE id = 'x2'");
  // By time x2 would come fourth. Pinned, it leads, and the others follow newest first: x2 x5,
  // then x4 x3, then x1.
  s.pin(pin_table_of(kind), pk2, 0);

  ArchivePageRequest r{.month = std::string(kPagesMonth), .pinned_first = true, .limit = 2};
  std::vector<Ids> pages;
  std::map<std::string, std::int64_t> indices;
  for (int guard = 0; guard < 5; ++guard) {
    auto page = run(s, kind, r);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->total, 5u);
    pages.push_back(item_ids(page->items));
    // In this mode each item on the page has its number, whereas the keyset pages carry none.
    EXPECT_EQ(page->display_indices.size(), page->items.size());
    // insert keeps an entry that is already there, so the size of 5 checked after the walk means
    // that five different records were numbered.
    indices.insert(page->display_indices.begin(), page->display_indices.end());
    if (!page->next_cursor) break;
    r.cursor = page->next_cursor;
  }
  EXPECT_EQ(pages, (std::vector<Ids>{{"x2", "x5"}, {"x4", "x3"}, {"x1"}}));
  EXPECT_EQ(indices.size(), 5u);

  // A keyset cursor in pinned-first mode, and a pinned cursor of another month or search.
  auto keyset = run(s, kind, {.month = std::string(kPagesMonth), .limit = 1});
  EXPECT_EQ(error_of(s, kind, {.month = std::string(kPagesMonth), .pinned_first = true, .cursor = keyset->next_cursor}),
            "数据格式错误：无效的置顶分页游标");
  auto pinned = run(s, kind, {.month = std::string(kPagesMonth), .pinned_first = true, .limit = 1});
  // Each request differs from the one that made the cursor in a single filter, first the month and
  // then the search. The order was worked out for the old filter, so the caller is told to load
  // again from the start.
  for (const ArchivePageRequest& other :
       {ArchivePageRequest{.month = std::string("2024-06"), .pinned_first = true, .cursor = pinned->next_cursor},
        ArchivePageRequest{
            .month = std::string(kPagesMonth), .search = "zz", .pinned_first = true, .cursor = pinned->next_cursor}})
    EXPECT_EQ(error_of(s, kind, other), "数据格式错误：置顶分页筛选已变化，请重新加载");
}

// An archive without records is a successful empty page in both modes, not an error, and its JSON
// is the same in each.
TEST_P(ArchivePagesByKind, EmptyArchive) {
  SeedStore s;
  for (const bool pinned : {false, true}) {
    auto page = run(s, GetParam(), {.pinned_first = pinned});
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_TRUE(page->items.empty());
    EXPECT_EQ(page->total, 0u);
    EXPECT_FALSE(page->next_cursor);
    EXPECT_TRUE(page->display_indices.empty());
    EXPECT_EQ(json::to_compact(serialize_archive_page(*page)),
              R"({"items":[],"nextCursor":null,"total":0,"displayIndices":{}})");
  }
}

// The names must be the ones that table_of and run compare with. Without this line the tests above
// would have no kind to run for.
INSTANTIATE_TEST_SUITE_P(Kinds, ArchivePagesByKind, ::testing::Values("ocr", "paste", "path_ref"));

// An image record matched only by its id is found by the substring form (2 characters) and not by
// the full-text form (3 characters), which reads the text and the note only.
TEST(ArchivePagesSearch, ImageIdOnlyFoundBySubstring) {
  SeedStore s;
  s.add_image({.id = "zq-id", .timestamp_ms = 10, .result = "plain words", .archived_month = std::string(kPagesMonth)});
  s.add_image({.id = "other", .timestamp_ms = 20, .result = "holds zq- inside", .archived_month = std::string(kPagesMonth)});
  s.add_image({.id = "noted", .timestamp_ms = 30, .result = "nothing", .archived_month = std::string(kPagesMonth)});
  s.add_note("ocr", "noted", "the note says zq- too");

  // Two characters take the substring form, which finds "zq" in a note, in a text and in an id, so
  // all three records come back.
  auto two = run(s, "ocr", {.search = "zq"});
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(item_ids(two->items), (Ids{"noted", "other", "zq-id"}));
  EXPECT_EQ(two->total, 3u);
  // Trimmed to three characters, this takes the full-text form, and the upper case still matches.
  // "zq-id" drops out because neither its text nor a note holds the term.
  auto three = run(s, "ocr", {.search = " ZQ- "});
  ASSERT_TRUE(three) << three.error().display();
  EXPECT_EQ(item_ids(three->items), (Ids{"noted", "other"}));
  EXPECT_EQ(three->total, 2u);
  EXPECT_EQ(text_of(three->items[0], "searchNoteExcerpt"), "the note says zq- too");
  // "other" matches by its own text, so it gets no note excerpt.
  EXPECT_EQ(text_of(three->items[1], "searchNoteExcerpt"), "<absent>");
  // The pinned-first ordering runs over the same filter.
  auto pinned = run(s, "ocr", {.search = " ZQ- ", .pinned_first = true});
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_EQ(item_ids(pinned->items), (Ids{"noted", "other"}));
  EXPECT_EQ(pinned->total, 2u);
}

// Paste items and path references: a 2-character search reads the texts as substrings; a longer
// one starts from the full-text and note hits (path references then also test the substrings).
TEST(ArchivePagesSearch, PasteAndPathReferenceForms) {
  SeedStore s;
  const std::string m(kPagesMonth);
  s.add_paste({.id = "p-text", .text = "some qqq here", .modified_at_ms = 10, .archived_month = m});
  // Matches through the file name alone, and in the other letter case.
  s.add_paste({.id = "p-name", .text = "plain", .modified_at_ms = 20, .archived_month = m, .filename = "QQQ.txt"});
  s.add_paste({.id = "p-note", .text = "plain", .modified_at_ms = 30, .archived_month = m});
  s.add_note("paste", "p-note", "note with qqq");
  s.add_paste({.id = "p-none", .text = "plain", .modified_at_ms = 40, .archived_month = m});
  s.add_path_ref({.id = "r-path", .original_path = "/x/qqq.txt", .created_at_ms = 10, .archived_month = m});
  s.add_path_ref({.id = "r-note", .original_path = "/x/plain", .created_at_ms = 20, .archived_month = m});
  s.add_note("path_ref", "r-note", "note with qqq");
  s.add_path_ref({.id = "r-none", .original_path = "/x/plain", .created_at_ms = 30, .archived_month = m});
  // Its path matches and it is the newest reference, but it is not archived, so it would stand
  // first if a search skipped the archive condition.
  s.add_path_ref({.id = "r-live", .original_path = "/x/qqq", .created_at_ms = 40});

  // "qq" and "qqq" fall on either side of the limit between the two forms. For these records both
  // must give the same items, order and total.
  for (const std::string search : {"qq", "qqq"}) {
    SCOPED_TRACE(search);
    auto paste = run(s, "paste", {.search = search});
    ASSERT_TRUE(paste) << paste.error().display();
    EXPECT_EQ(item_ids(paste->items), (Ids{"p-note", "p-name", "p-text"}));
    EXPECT_EQ(paste->total, 3u);
    auto refs = run(s, "path_ref", {.search = search});
    ASSERT_TRUE(refs) << refs.error().display();
    EXPECT_EQ(item_ids(refs->items), (Ids{"r-note", "r-path"}));
    EXPECT_EQ(refs->total, 2u);
    EXPECT_EQ(text_of(refs->items[0], "searchNoteExcerpt"), "note with qqq");
  }
}

TEST(ArchivePagesSearch, PasteExcerptReplacesThePreviewInPlainModeOnly) {
  SeedStore s;
  // 306 characters with the match at 150, which is past the start of an excerpt and still inside
  // the first 200 that an ordinary preview keeps.
  const std::string text = std::string(150, 'a') + "needle" + std::string(150, 'b');
  s.add_paste({.id = "long", .text = text, .modified_at_ms = 10, .archived_month = std::string(kPagesMonth)});
  s.add_paste({.id = "by-note", .text = "unrelated", .modified_at_ms = 20, .archived_month = std::string(kPagesMonth)});
  s.add_note("paste", "by-note", "a needle in the note");
  s.add_paste({.id = "private",
               .text = "unrelated",
               .modified_at_ms = 30,
               .archived_month = std::string(kPagesMonth),
               .unknown_json = testing::privacy_pending_json()});
  s.add_note("paste", "private", "a needle in the note");

  auto plain = run(s, "paste", {.search = "needle"});
  ASSERT_TRUE(plain) << plain.error().display();
  ASSERT_EQ(item_ids(plain->items), (Ids{"private", "by-note", "long"}));
  // The excerpt reads the text and the file name, from 60 characters before the match.
  const std::string main_text = text + " long.txt";
  // The match at 150 less 60 gives the start 90, and the ellipsis marks the text cut off before
  // it. The combined text is 306 + 9 = 315 characters long, so the 240 asked for are clipped to
  // the remaining 225, and with the end reached no second ellipsis follows.
  EXPECT_EQ(text_of(plain->items[2], "preview"), "…" + main_text.substr(90, 240));
  EXPECT_EQ(text_of(plain->items[1], "searchNoteExcerpt"), "a needle in the note");
  // The record waiting for its privacy review is found through its note but does not show it.
  EXPECT_EQ(text_of(plain->items[0], "searchNoteExcerpt"), "<absent>");

  auto pinned = run(s, "paste", {.search = "needle", .pinned_first = true});
  ASSERT_TRUE(pinned) << pinned.error().display();
  ASSERT_EQ(item_ids(pinned->items), (Ids{"private", "by-note", "long"}));
  // Pinned first keeps the ordinary preview, the first 200 characters and an ellipsis, though the
  // note excerpt of the next check is attached in this mode as well.
  EXPECT_EQ(text_of(pinned->items[2], "preview"), text.substr(0, 200) + "…");
  EXPECT_EQ(text_of(pinned->items[1], "searchNoteExcerpt"), "a needle in the note");
}

// Records taken out of the archive or deleted after the keys or the ordering were read are left
// out of the page instead of failing it, in both modes.
TEST(ArchivePagesSkips, ChangedSinceTheOrderingWasRead) {
  // Images are left out because run takes no replacement loader for them.
  for (const std::string kind : {"paste", "path_ref"}) {
    for (const bool pinned : {true, false}) {
      SCOPED_TRACE(kind + (pinned ? " pinned" : " plain"));
      SeedStore s;
      seed_month(s, kind);
      // The lambda below is copied into both loaders, so the flag is shared through a pointer; a
      // plain bool captured by value would be separate in each copy.
      auto done = std::make_shared<bool>(false);
      auto change = [&s, kind, done] {
        // The change is made once, when the first item is loaded. By then the keys or the ordering
        // have been read, and x4 and x3 are still to come.
        if (*done) return;
        *done = true;
        s.unarchive(table_of(kind), "x4");
        s.remove(table_of(kind), "x3");
      };
      const PasteItemLoader paste_loader = [change](Storage& st, PasteItemRow row) {
        change();
        // Hands over to the standard loader after the change, so its own checks run against the
        // changed store.
        return archived_paste_item_loader()(st, std::move(row));
      };
      const PathReferenceItemLoader path_loader = [change](Storage& st, PathReferenceRow row) {
        change();
        return archived_path_reference_loader()(st, std::move(row));
      };
      auto page =
          run(s, kind, {.month = std::string(kPagesMonth), .pinned_first = pinned, .limit = 4}, &paste_loader, &path_loader);
      ASSERT_TRUE(page) << page.error().display();
      // The limit of 4 covers x5, x4, x3 and x2. The two changed records are left out and x1 is
      // not pulled in to fill the page; it stays behind the cursor, and the total remains the 5
      // counted earlier.
      EXPECT_EQ(item_ids(page->items), (Ids{"x5", "x2"}));
      EXPECT_EQ(page->total, 5u);
      EXPECT_TRUE(page->next_cursor);
      // The skipped records lose their numbers along with their items.
      if (pinned) EXPECT_EQ(page->display_indices.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace tova
