// The image history page body: its three ways (plain, filtered, pinned first), the records that
// change between the key query and their loading, and the note excerpts of a search.
#include <gtest/gtest.h>

#include "records/record_pages/active_history.h"
#include "records/record_pages/seed.h"
#include "storage/store.h"

namespace tova {
namespace {

using testing::SeedStore;

// Adds the ids held in record.versions to the seed item, which shows the tests whether the page
// code filled the versions of the row it handed over. A failed load is recorded and replaced by an
// empty object, so as_object below still has an object to extend.
json::Value item_of(Storage& storage, const OcrRecordRow& record) {
  auto item = testing::load_seed_item(storage, "ocr", record.id);
  EXPECT_TRUE(item.ok());
  json::Value out = item.ok() ? std::move(item).value() : json::Value(json::Object{});
  json::Array versions;
  for (const auto& v : record.versions) versions.emplace_back(v.id);
  out.as_object().append("versions", json::Value(std::move(versions)));
  return out;
}

// Supplies the item builders that the page code calls, with a hook for changing the store in the
// middle of a query. The hydrate function keeps a pointer to this object, so the object must live
// as long as the loaders are called.
struct Loaders {
  // Runs before each record's item is built (after the key query), to change the store meanwhile.
  std::function<void(const std::string&)> before_item;
  HistoryItemLoaders make() {
    HistoryItemLoaders l;
    l.hydrate = [this](Storage& storage, OcrRecordRow record) -> Result<json::Value, StorageError> {
      // Runs ahead of item_of, so the change is in the store while this item is built and before
      // later records are reached. An unset hook is skipped, since calling an empty std::function
      // throws.
      if (before_item) before_item(record.id);
      return item_of(storage, record);
    };
    // Captures nothing, so unlike hydrate it may be used after its Loaders object is gone. It does
    // not run before_item either.
    l.build_dto = [](const OcrRecordRow& record, std::vector<std::string>, std::vector<OcrVersionRow> versions, bool,
                     std::optional<std::int64_t>) -> Result<json::Value, StorageError> {
      json::Object o;
      o.append("id", json::Value(record.id));
      o.append("privacyReviewPending", json::Value(false));
      json::Array ids;
      for (const auto& v : versions) ids.emplace_back(v.id);
      o.append("versions", json::Value(std::move(ids)));
      return json::Value(std::move(o));
    };
    return l;
  }
};

// Takes the loaders by value to keep them alive for the whole query, which hydrate depends on. A
// failed query is recorded as a test failure and gives an empty page, so cases that expect a
// refusal call query_active_history_page themselves.
HistoryPage page_of(SeedStore& store, const ActiveHistoryArgs& args, Loaders loaders = {}) {
  auto page = query_active_history_page(store.state(), args, loaders.make());
  EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error());
  return page.ok() ? std::move(page).value() : HistoryPage{};
}

std::vector<std::string> ids_of(const HistoryPage& page) { return testing::item_ids(page.items); }

// Five live records a..e, e the newest; one archived and one deleted beside them.
void seed_five(SeedStore& store) {
  // i = 0 gives "a" at time 100 and i = 4 gives "e" at 104, so newest first reads e, d, c, b, a.
  // The two extra records are older than these, so "old" comes last where archived records are
  // included.
  for (int i = 0; i < 5; ++i)
    store.add_image({.id = std::string(1, static_cast<char>('a' + i)), .timestamp_ms = 100 + i,
                     .result = "text " + std::to_string(i)});
  store.add_image({.id = "old", .timestamp_ms = 50, .archived_month = "2025-01"});
  store.add_image({.id = "gone", .timestamp_ms = 60, .deleted_at_ms = 61});
}

TEST(ActiveHistoryPage, PlainPagesWalkTheLiveListByCursor) {
  SeedStore store;
  seed_five(store);
  const auto e = store.query_i64("SELECT record_pk FROM ocr_records WHERE id = 'e'");
  store.add_version(e, "e1", 1, "first", 1);

  ActiveHistoryArgs args;
  // Five records at two a page make three pages: e d, c b, a.
  args.limit = 2;
  std::vector<std::string> seen;
  for (int pages = 0;; ++pages) {
    // Bounds the walk: a cursor that never runs out fails the test instead of looping forever.
    ASSERT_LT(pages, 4);
    HistoryPage page = page_of(store, args);
    // The total covers the whole list on each page and does not shrink as the cursor advances.
    EXPECT_EQ(page.total, 5u);
    EXPECT_TRUE(page.display_indices.empty());
    for (auto& id : ids_of(page)) seen.push_back(id);
    if (pages == 0) EXPECT_EQ(json::to_compact(*page.items[0].get("versions")), R"(["e1"])");
    if (!page.next_cursor) break;
    args.cursor = page.next_cursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"e", "d", "c", "b", "a"}));

  // "e" still has its version in the store, so an empty list here means that the versions were not
  // loaded.
  ActiveHistoryArgs without_versions;
  without_versions.include_versions = false;
  EXPECT_EQ(json::to_compact(*page_of(store, without_versions).items[0].get("versions")), "[]");
}

// The search length picks the statement, counted in characters: "文字" is six bytes in UTF-8 but two
// characters and takes the substring form, while the four bytes of a"bc take the full-text form.
// For full text the term is wrapped in quotes with inner quotes doubled, a"bc becoming "a""bc", so
// that it is read as one phrase and not as query syntax. The second parameter keeps the raw term.
TEST(ActiveHistoryPage, PlainCountStatementsBySearchClass) {
  struct Case {
    std::optional<std::string> search;
    std::string match;
    std::vector<db::SqlValue> params;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "FROM ocr_records INDEXED BY idx_ocr_active_time WHERE archived_month IS NULL", {}},
      {"ab", "instr(lower(r.result), lower(?1)) > 0", {std::string("ab"), std::string("ab")}},
      {"文字", "instr(lower(r.result), lower(?1)) > 0", {std::string("文字"), std::string("文字")}},
      {"a\"bc", "ocr_records_fts MATCH ?", {std::string("\"a\"\"bc\""), std::string("a\"bc")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.value_or("(none)"));
    PageStatement s = plain_history_count_statement(c.search);
    EXPECT_NE(s.sql.find(c.match), std::string::npos) << s.sql;
    EXPECT_EQ(s.params, c.params);
  }
}

TEST(ActiveHistoryPage, SearchesMatchTextOrNoteAndAttachNoteExcerpts) {
  SeedStore store;
  store.add_image({.id = "by-text", .timestamp_ms = 3, .result = "a quoted \"cat\" here"});
  store.add_image({.id = "by-note", .timestamp_ms = 2, .result = "nothing"});
  store.add_image({.id = "private", .timestamp_ms = 1, .result = "nothing", .unknown_json = testing::privacy_pending_json()});
  store.add_image({.id = "other", .timestamp_ms = 0, .result = "nothing"});
  store.add_note("ocr", "by-note", "my \"cat\" note");
  // This record matches through its note alone, so it proves that a pending review withholds the
  // excerpt but neither the item nor its place in the total.
  store.add_note("ocr", "private", "the \"cat\" again");

  // The quoted word takes the full-text form, the padded one shows that outer spaces are trimmed,
  // and "ca" takes the substring form. The three must agree on records, order and total.
  for (const std::string search : {"\"cat\"", "  \"cat\" ", "ca"}) {
    SCOPED_TRACE(search);
    ActiveHistoryArgs args;
    args.search = search;
    HistoryPage page = page_of(store, args);
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{"by-text", "by-note", "private"}));
    EXPECT_EQ(page.total, 3u);
    EXPECT_EQ(page.items[0].get("searchNoteExcerpt"), nullptr);  // its own text matches
    ASSERT_NE(page.items[1].get("searchNoteExcerpt"), nullptr);
    EXPECT_EQ(page.items[1].get("searchNoteExcerpt")->as_string(), "my \"cat\" note");
    EXPECT_EQ(page.items[2].get("searchNoteExcerpt"), nullptr);  // pending privacy review
  }

  ActiveHistoryArgs blank;
  // A search of spaces counts as no search: "other", which matches nothing above, is listed too,
  // and the notes produce no excerpts.
  blank.search = "   ";
  HistoryPage all = page_of(store, blank);
  EXPECT_EQ(all.total, 4u);
  for (const auto& item : all.items) EXPECT_EQ(item.get("searchNoteExcerpt"), nullptr);
}

TEST(ActiveHistoryPage, FilteredPagesSkipRecordsChangedAfterTheKeyQuery) {
  SeedStore store;
  seed_five(store);
  // "e" stays untagged, so the filter holds d, c, b, a. With a limit of 3 the key query reads d, c
  // and b and leaves "a" for the next page.
  const auto tag = store.add_tag("t", "T");
  for (const char* id : {"a", "b", "c", "d"})
    store.tag("ocr", store.query_i64("SELECT record_pk FROM ocr_records WHERE id = ?1", {std::string(id)}), tag);

  ActiveHistoryArgs args;
  args.tag_ids = std::vector<std::string>{"t"};
  args.limit = 3;
  Loaders loaders;
  // While "d" is built, "c" is archived and "b" deleted: both are skipped, total and cursor stay.
  loaders.before_item = [&](const std::string& id) {
    if (id != "d") return;
    store.archive("ocr_records", "c", "2026-01");
    store.exec("UPDATE ocr_records SET deleted_at_ms = 5 WHERE id = 'b'");
  };
  HistoryPage page = page_of(store, args, loaders);
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"d"}));
  EXPECT_EQ(page.total, 4u);
  // One item came back for a limit of 3 and there is still a cursor: a short page does not mean
  // the end of the list, only a missing cursor does.
  ASSERT_TRUE(page.next_cursor);

  args.cursor = page.next_cursor;
  // No hook this time, so the store stays as the first page left it.
  HistoryPage next = page_of(store, args);
  EXPECT_EQ(ids_of(next), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(next.next_cursor);
}

TEST(ActiveHistoryPage, IncludeArchivedAndOnlyFavoritesTakeTheFilteredWay) {
  SeedStore store;
  seed_five(store);
  ActiveHistoryArgs archived;
  // Brings in "old" as the sixth record. The deleted "gone" stays out even so.
  archived.include_archived = true;
  HistoryPage all = page_of(store, archived);
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"e", "d", "c", "b", "a", "old"}));
  EXPECT_EQ(all.total, 6u);

  store.set_unknown_member("ocr_records", "b", "favoriteAtMs", "5");
  store.set_unknown_member("ocr_records", "c", "favoriteAtMs", "6");
  ActiveHistoryArgs favorites;
  favorites.only_favorites = true;
  Loaders loaders;
  loaders.before_item = [&](const std::string& id) {
    // Setting the time to 0 takes "b" out of the favourites after the keys were read. It is
    // dropped from the items, while the total of 2 still counts it.
    if (id == "c") store.set_unknown_member("ocr_records", "b", "favoriteAtMs", "0");
  };
  HistoryPage page = page_of(store, favorites, loaders);
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"c"}));
  EXPECT_EQ(page.total, 2u);
}

TEST(ActiveHistoryPage, PinnedFirstPagesCarryDisplayIndices) {
  SeedStore store;
  seed_five(store);
  // "old" has the larger pin value and comes before "b". Being pinned also brings this archived
  // record into the list without include_archived, hence a total of 6.
  store.pin("history_pins", store.query_i64("SELECT record_pk FROM ocr_records WHERE id = 'b'"), 1);
  store.pin("history_pins", store.query_i64("SELECT record_pk FROM ocr_records WHERE id = 'old'"), 2);

  ActiveHistoryArgs args;
  args.pinned_first = true;
  args.limit = 4;
  HistoryPage first = page_of(store, args);
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"old", "b", "e", "d"}));
  EXPECT_EQ(first.total, 6u);
  // The pinned and the other records are numbered apart, each group counting down to 1: the two
  // pinned get 2 and 1, the four others start at 4 with "e".
  EXPECT_EQ(first.display_indices,
            (std::map<std::string, std::int64_t>{{"old", 2}, {"b", 1}, {"e", 4}, {"d", 3}}));
  ASSERT_TRUE(first.next_cursor);

  args.cursor = first.next_cursor;
  HistoryPage second = page_of(store, args);
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{"c", "a"}));
  EXPECT_FALSE(second.next_cursor);

  // Without versions the items must still tell their number through versionCount. The cursor is
  // cleared to start again from the first page.
  args.include_versions = false;
  args.cursor.reset();
  EXPECT_NE(page_of(store, args).items[0].get("versionCount"), nullptr);
}

// Calls the two stages of the pinned-first query one by one, so that a record can be deleted
// between the ordering and the loading.
TEST(ActiveHistoryPage, ARecordDeletedAfterTheOrderingLeavesNoItemAndNoIndex) {
  SeedStore store;
  seed_five(store);
  auto query = prepare_history_page_query("ocr", std::nullopt, std::nullopt, false, false, std::nullopt, 3);
  ASSERT_TRUE(query.ok());
  auto slice = build_pinned_first_page(*query, std::nullopt, store.storage());
  ASSERT_TRUE(slice.ok());
  // Copied now because the slice is moved into the next stage, and the last check needs the cursor
  // it had.
  const auto cursor = slice->next_cursor;
  ASSERT_TRUE(cursor);

  store.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'd'");
  auto page = pinned_history_page_from_slice(store.storage(), std::move(slice).value(), true,
                                             Loaders{}.make().build_dto);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"e", "c"}));
  // With no pins the five records are numbered from 5. The number 4 of the deleted "d" is left as
  // a gap, so the others keep the numbers the ordering gave them.
  EXPECT_EQ(page->display_indices, (std::map<std::string, std::int64_t>{{"e", 5}, {"c", 3}}));
  EXPECT_EQ(page->total, 5u);
  EXPECT_EQ(page->next_cursor, cursor);
}

TEST(ActiveHistoryPage, RefusalsComeBeforeAnyStatement) {
  SeedStore store;
  struct Case {
    ActiveHistoryArgs args;
    std::string text;
  };
  ActiveHistoryArgs long_search;
  // One byte over the limit of 4096.
  long_search.search = std::string(4097, 'x');
  ActiveHistoryArgs empty_tag;
  // An id made of a space counts as empty.
  empty_tag.tag_ids = std::vector<std::string>{" "};
  ActiveHistoryArgs bad_pinned_cursor;
  // The mode decides how a cursor is read, so the two bad cursors are refused with different
  // texts.
  bad_pinned_cursor.pinned_first = true;
  bad_pinned_cursor.cursor = "not-a-cursor";
  ActiveHistoryArgs bad_keyset_cursor;
  bad_keyset_cursor.cursor = "=";
  const std::vector<Case> cases = {
      {long_search, "数据格式错误：active search 超过 4096 字节"},
      {empty_tag, "数据格式错误：标签筛选不能包含空 id"},
      {bad_pinned_cursor, "数据格式错误：无效的置顶分页游标"},
      {bad_keyset_cursor, "数据格式错误：无效的 active cursor 编码"},
  };
  for (const auto& c : cases) {
    auto page = query_active_history_page(store.state(), c.args, Loaders{}.make());
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), c.text);
  }
}

}  // namespace
}  // namespace tova
