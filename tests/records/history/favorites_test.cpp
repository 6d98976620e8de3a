// Favourites of image records on a seeded store: the first favourite time kept, clearing with its
// pin, the refusals that change nothing, the manual write context over a pending AI change, the
// pinned list and the reorder of the pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "records/history/favorites.h"
#include "records/history/history_dto.h"
#include "records/history/record_services.h"
#include "records/record_pages/favorite_history.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "storage/store.h"

namespace tova::testing {
namespace {

// Drives the favourite and pin functions directly on a seeded store, with a test clock that makes
// the stored times predictable. SetUp adds three plain image records, and each test favourites,
// pins or damages them before calling set() or the reorder. Results are checked twice: in the
// returned record or list, and in the stored rows through flags(), position() and the two listing
// helpers. Refusals are proved by taking snapshot() before the call and comparing it afterwards,
// so the snapshot has to follow the last preparing write.
class FavoritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(std::make_shared<TestClock>(kNow));
    a_ = store.add_image({.id = "a", .timestamp_ms = 10});
    b_ = store.add_image({.id = "b", .timestamp_ms = 20});
    c_ = store.add_image({.id = "c", .timestamp_ms = 30});
    // Only a has a version, so the checks on version counts are made on a.
    store.add_version(a_, "va", 0, "text a", 11);
  }
  // Some tests install a later clock of their own. Resetting it here keeps a fixed time from
  // reaching the next test, even when an assertion ended this one early.
  void TearDown() override { set_clock(nullptr); }

  // Returns the stored text unparsed, so comparisons also cover the order of members and any
  // member that should have survived.
  std::string flags(const std::string& id) {
    auto guard = lock_read_connection(store.storage());
    EXPECT_TRUE(guard);
    auto text = (*guard)->query_text("SELECT unknown_json FROM ocr_records WHERE id = ?1", {db::SqlValue(id)});
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }
  // Every column of the records and pins, to show that a refusal changed nothing.
  std::string snapshot() {
    auto guard = lock_read_connection(store.storage());
    EXPECT_TRUE(guard);
    // group_concat over no rows gives NULL, and joining NULL with || would turn the whole text
    // into NULL. COALESCE keeps the record half readable when there are no pins; the text then
    // ends in '#'.
    auto text = (*guard)->query_text(
        "SELECT COALESCE((SELECT group_concat(id || ':' || unknown_json || ':' || row_version || ':' || "
        "updated_at_ms, '|') FROM ocr_records), '') || '#' || "
        "COALESCE((SELECT group_concat(record_pk || '=' || position, '|') FROM favorite_pins), '')");
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  }
  // With the default empty list the write approves no pending AI change.
  Result<HistoryRecordDto, StorageError> set(const std::string& id, bool favorite,
                                             std::vector<std::string> approved = {}) {
    return set_history_favorite_tx(store.storage(), id, favorite, approved);
  }
  std::vector<std::string> pinned_ids() {
    auto list = load_pinned_favorite_history(store.storage());
    EXPECT_TRUE(list) << list.error().display();
    std::vector<std::string> out;
    if (list)
      for (const auto& dto : *list) out.push_back(dto.id);
    return out;
  }
  std::vector<std::string> favorite_page_ids() {
    auto page = build_favorite_history_page(store.storage(), FavoriteHistoryArgs{}, &hydrate_history_record_item);
    EXPECT_TRUE(page) << page.error().display();
    return page ? item_ids(page->items) : std::vector<std::string>{};
  }
  std::int64_t position(std::int64_t pk) {
    return store.query_i64("SELECT position FROM favorite_pins WHERE record_pk = ?1", {db::SqlValue(pk)});
  }

  SeedStore store;
  // Record keys as returned by the seeding. Pins and versions refer to records by these, while the
  // functions under test take the text ids.
  std::int64_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(FavoritesTest, FirstTimeKeptAndUnusableTimesReplaced) {
  // An unrelated member that must survive: favouriting has to add to the stored object, not
  // replace it.
  store.set_unknown_member("ocr_records", "a", "keep", "1");
  auto first = set("a", true);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->favorited_at, kNow);
  EXPECT_EQ(first->versions.size(), 1u);
  EXPECT_EQ(flags("a"), R"({"keep":1,"favoriteAtMs":1700000000000})");
  const std::string before = snapshot();

  // Five seconds later, so a second write of the favourite time would show up as a different
  // value.
  set_clock(std::make_shared<TestClock>(kNow + 5000));
  auto again = set("a", true);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->favorited_at, kNow);
  EXPECT_EQ(snapshot(), before);  // nothing written, row version unchanged

  // Stored values that are not a positive integer count as no favourite.
  for (const char* stored : {"0", "-4", "1.5", "\"12\"", "null"}) {
    // json(?1) parses the text, so "\"12\"" is stored as a JSON string and "null" as a JSON null,
    // not as SQL text. Each round overwrites what the previous one stored.
    store.exec("UPDATE ocr_records SET unknown_json = json_object('favoriteAtMs', json(?1)) WHERE id = 'b'",
               {db::SqlValue(std::string(stored))});
    EXPECT_TRUE(favorite_page_ids() == std::vector<std::string>{"a"}) << stored;
    auto r = set("b", true);
    ASSERT_TRUE(r) << stored << ": " << r.error().display();
    EXPECT_EQ(r->favorited_at, kNow + 5000) << stored;
  }
  // b was favourited five times, yet its row version is 1, so the version does not advance with
  // each favourite write.
  EXPECT_EQ(store.query_i64("SELECT row_version FROM ocr_records WHERE id = 'b'"), 1);
}

TEST_F(FavoritesTest, ClearingAPinnedFavouriteDropsThePin) {
  ASSERT_TRUE(set("a", true));
  ASSERT_TRUE(set("b", true));
  store.pin("favorite_pins", a_, 5);
  // A pinned favourite is listed apart, never on the favourite pages.
  EXPECT_EQ(pinned_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(favorite_page_ids(), std::vector<std::string>{"b"});

  auto cleared = set("a", false);
  // The single call removes both the pin row and the favoriteAtMs member, which leaves an empty
  // object.
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_FALSE(cleared->favorited_at);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM favorite_pins"), 0);
  EXPECT_EQ(flags("a"), "{}");

  // Favouriting again takes the new time, since the old one went with the clearing, and does not
  // bring the pin back.
  set_clock(std::make_shared<TestClock>(kNow + 9));
  auto again = set("a", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->favorited_at, kNow + 9);
  EXPECT_TRUE(pinned_ids().empty());
  // a comes first because its favourite time, kNow + 9, is later than b's kNow. By record
  // timestamps, 10 against 20, it would come second.
  EXPECT_EQ(favorite_page_ids(), (std::vector<std::string>{"a", "b"}));

  // Clearing a record that is no favourite still removes a stray pin and answers the record.
  store.pin("favorite_pins", c_, 1);
  auto plain = set("c", false);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->id, "c");
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM favorite_pins"), 0);
  EXPECT_EQ(flags("c"), "{}");
}

TEST_F(FavoritesTest, RefusalsChangeNothing) {
  store.add_image({.id = "gone", .deleted_at_ms = 5});
  store.add_image({.id = "arr", .unknown_json = "[1]"});
  // Puts a row into the pin half of the snapshot, so a refusal that touched the pins would be
  // noticed.
  store.pin("favorite_pins", c_, 3);
  const std::string before = snapshot();
  struct Case {
    std::string id;
    bool favorite;
    std::string text;
  };
  // An id of only blanks counts as empty, and the ideographic space U+3000 is a blank too.
  // Otherwise ids are matched untrimmed: " a" does not find a, and the message repeats it with its
  // space. A record whose stored members are an array is refused for clearing as well as for
  // setting.
  const Case cases[] = {
      {" \t\u3000", true, "数据格式错误：图片处理记录 id 不能为空"},
      {"", false, "数据格式错误：图片处理记录 id 不能为空"},
      {" a", true, "未找到图片处理记录： a"},
      {"gone", true, "未找到图片处理记录：gone"},
      {"gone", false, "未找到图片处理记录：gone"},
      {"arr", true, "数据格式错误：图片处理记录 arr 的 unknown_json 必须是对象"},
      {"arr", false, "数据格式错误：图片处理记录 arr 的 unknown_json 必须是对象"},
  };
  for (const auto& c : cases) {
    auto r = set(c.id, c.favorite);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().display(), c.text) << c.id;
    EXPECT_EQ(snapshot(), before) << c.id;
  }
}

TEST_F(FavoritesTest, MarkIntentAndManualContextOverAPendingAiChange) {
  // A temporary table is visible only to the SQLite connection that created it, so this works
  // because the favourite write runs on the same connection as store.exec.
  store.exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, PRIMARY KEY(kind, id, marker))");
  ASSERT_TRUE(set("a", true));
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE kind='ocr' AND id='a' "
                            "AND marker='favorite'"),
            1);
  // Emptied so that the next count covers only the two calls that should note nothing.
  store.exec("DELETE FROM temp.tovaline_lan_mark_intents");
  ASSERT_TRUE(set("a", true));   // already a favourite: nothing noted
  ASSERT_TRUE(set("a", false));  // clearing notes nothing
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), 0);
  EXPECT_FALSE(lan_mark_intent_flag());  // restored after the body

  // An AI operation favourites b; the user's change over it needs that change approved.
  store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES('op','task','Task','edit','fp',1,'running')");
  {
    // The operation id has to name the row inserted above, which ties the change recorded for b to
    // that operation.
    AiWriteContext ai;
    ai.source = kWriteSourceAi;
    ai.operation_id = "op";
    AiWriteScope scope;
    scope.images = true;
    // The condition "1" is true for every row and binds no parameters, so the scope admits every
    // image record.
    scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
    ai.scope = scope;
    AiWriteContextGuard guard{std::move(ai)};
    // Calls the inner step in its own transaction. Going through set() would replace the AI
    // context with the manual one, and the change would not count as the AI's.
    auto w = run_write_transaction(store.storage(), [](db::Connection& conn) {
      return apply_history_favorite(conn, "b", true);
    });
    ASSERT_TRUE(w) << w.error().display();
  }
  // Fetches the id of the pending change, which is the approval passed to set() below. The read
  // guard is released when the lambda returns, before the next write.
  const std::string change = [&] {
    auto guard = lock_read_connection(store.storage());
    auto id = (*guard)->query_text("SELECT id FROM ai_changes WHERE record_id = 'b' AND status = 'pending'");
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }();
  // A pool thread left with an AI context must not lend it to the user's write.
  AiWriteContext leftover;
  leftover.source = kWriteSourceAi;
  leftover.operation_id = "op";
  AiWriteContextGuard stale{std::move(leftover)};
  const std::string before = snapshot();
  // No approval is given, so the pending change blocks the write and b stays a favourite.
  auto refused = set("b", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(snapshot(), before);
  // The same call succeeds once it names the pending change.
  auto approved = set("b", false, {change});
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_FALSE(approved->favorited_at);
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);  // the thread's own context is back
}

TEST_F(FavoritesTest, ReorderHandsOutThePositionsInUse) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(set(id, true));
  store.pin("favorite_pins", a_, 30);
  store.pin("favorite_pins", b_, 20);
  store.pin("favorite_pins", c_, 10);
  // A pin whose record is deleted is outside both sets and keeps its position.
  const auto gone = store.add_image({.id = "gone", .deleted_at_ms = 1, .unknown_json = R"({"favoriteAtMs":3})"});
  // Position 25 lies between those of a and b, so a reorder that included this pin would shift the
  // others.
  store.pin("favorite_pins", gone, 25);
  EXPECT_EQ(pinned_ids(), (std::vector<std::string>{"a", "b", "c"}));

  // The live pins hold 30, 20 and 10, and the reorder deals these same numbers out from the
  // highest: c gets 30, a 20 and b 10. No new positions are made.
  auto list = reorder_favorite_pins_tx(store.storage(), {"c", "a", "b"});
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::string> ids;
  for (const auto& dto : *list) ids.push_back(dto.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(position(c_), 30);
  EXPECT_EQ(position(a_), 20);
  EXPECT_EQ(position(b_), 10);
  EXPECT_EQ(position(gone), 25);
  // Index 1 is a, the one record with a version.
  EXPECT_EQ((*list)[1].versions.size(), 1u);  // versions always included
}

TEST_F(FavoritesTest, EqualPositionsFollowTheRecordKey) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(set(id, true));
  store.pin("favorite_pins", a_, 7);
  store.pin("favorite_pins", b_, 7);
  // With both pins at 7, b is listed first although a was added and pinned before it.
  EXPECT_EQ(pinned_ids(), (std::vector<std::string>{"b", "a"}));
  // The reorder succeeds, but the positions to hand out are 7 and 7. Both pins keep the same
  // number, so the record key still decides and the listing does not change.
  ASSERT_TRUE(reorder_favorite_pins_tx(store.storage(), {"a", "b"}));
  EXPECT_EQ(pinned_ids(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(FavoritesTest, ReorderRefusalsChangeNothing) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(set(id, true));
  store.pin("favorite_pins", a_, 30);
  store.pin("favorite_pins", b_, 20);
  // The pin set changed after the UI read it: c was pinned, then a was unfavourited by hand.
  ASSERT_TRUE(set("c", true));
  // The pinned set is now a, b and c, which a list must name completely to be accepted.
  store.pin("favorite_pins", c_, 40);
  std::vector<std::string> too_many(10'001);
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = "id" + std::to_string(i);
  // The ids are all different, so the list cannot fail as a duplicate and reaches the comparison
  // with the pinned set.
  std::vector<std::string> most(10'000);
  for (std::size_t i = 0; i < most.size(); ++i) most[i] = "id" + std::to_string(i);
  struct Case {
    std::vector<std::string> ids;
    std::string text;
  };
  // The blank and the repeated id get texts of their own, ahead of the comparison with the set.
  // The list of b and a lacks c, " c" is not trimmed to match c, and an empty list does not stand
  // for "no change" while pins exist.
  const Case cases[] = {
      {too_many, "数据格式错误：置顶收藏不能超过 10000 条"},
      {most, "数据格式错误：置顶收藏集合已变化，请刷新后重试"},  // 10,000 passes the checks
      {{"a", " ", "b"}, "数据格式错误：置顶收藏 id 不能为空"},
      {{"a", "b", "a"}, "数据格式错误：置顶收藏排序不能包含重复记录"},
      {{"b", "a"}, "数据格式错误：置顶收藏集合已变化，请刷新后重试"},
      {{"b", "a", " c"}, "数据格式错误：置顶收藏集合已变化，请刷新后重试"},
      {{}, "数据格式错误：置顶收藏集合已变化，请刷新后重试"},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) {
    auto r = reorder_favorite_pins_tx(store.storage(), c.ids);
    ASSERT_FALSE(r) << c.ids.size();
    EXPECT_EQ(r.error().display(), c.text) << c.ids.size();
    EXPECT_EQ(snapshot(), before);
  }
  // Once the list names the current set, the reorder goes through.
  ASSERT_TRUE(reorder_favorite_pins_tx(store.storage(), {"b", "a", "c"}));
  EXPECT_EQ(pinned_ids(), (std::vector<std::string>{"b", "a", "c"}));

  // With no pinned favourites left, the empty list is the whole set.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(set(id, false));
  // Clearing the three favourites also removed their pins, so the empty list that was refused
  // above now matches the set and gives an empty result.
  auto empty = reorder_favorite_pins_tx(store.storage(), {});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tova::testing
