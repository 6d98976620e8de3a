// The paste lists and the favourite command called as the UI calls them, in process over a seeded
// store: the items as the paste item view builds them, search of two and three characters, tag
// filters, favourites, limits, and the favourite mark with its pin, its LAN mark and its refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "paste_snippets/commands.h"
#include "paste_snippets/favorites.h"
#include "records/command_fixture.h"
#include "records/history/record_services.h"
#include "records/paste_snippets/items.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"

namespace tova::testing {
namespace {

using db::SqlValue;
using Ids = std::vector<std::string>;

constexpr const char* kActive = "query_active_paste_snippets";
constexpr const char* kFavorites = "query_favorite_paste_snippets";
constexpr const char* kSetFavorite = "set_paste_favorite";

class PastePageCommandTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_paste_page_commands);
  }
  // The item view the paste store builds for one id, as compact JSON.
  std::string view_of(const std::string& id) {
    auto row = fetch_paste_item(store_.storage(), id);
    if (!row || !*row) return "<no row>";
    auto dto = load_paste_items(store_.storage(), std::move(**row));
    return dto ? json::to_compact(paste_item_json(*dto)) : dto.error().display();
  }
  std::string unknown_json(const std::string& id) {
    auto row = fetch_paste_item(store_.storage(), id);
    return row && *row ? json::to_compact((*row)->unknown_json) : "<no row>";
  }
  // An AI operation sets the item's favourite time: a pending change the user has not reviewed.
  std::string pending_ai_favorite_change(const std::string& id) {
    store_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                "VALUES('op','task','Task','edit','fp',1,'running')");
    {
      AiWriteContext ai;
      ai.source = kWriteSourceAi;
      ai.operation_id = "op";
      AiWriteScope scope;
      scope.paste = true;
      scope.record_filter = [](RecordKind) -> Result<RecordFilterSql, StorageError> { return RecordFilterSql{"1", {}}; };
      ai.scope = scope;
      AiWriteContextGuard guard{std::move(ai)};
      auto w = run_write_transaction(store_.storage(), [&](db::Connection& conn) {
        return conn.execute("UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 5) "
                            "WHERE id = ?1",
                            {SqlValue(id)});
      });
      EXPECT_TRUE(w) << w.error().display();
    }
    auto change = store_.storage().writer().conn.query_optional<std::string>(
        "SELECT id FROM ai_changes WHERE kind = 'paste' AND record_id = ?1 AND status = 'pending'", {SqlValue(id)},
        [](const db::Statement& st) { return st.get_text(0); });
    return change && *change ? **change : std::string();
  }

  SeedStore store_;
};

TEST_F(PastePageCommandTest, PagesCarryTheItemViewNewestFirst) {
  EXPECT_EQ(ok(kActive), R"({"items":[],"nextCursor":null,"total":0})");
  EXPECT_EQ(ok(kFavorites), R"({"items":[],"nextCursor":null,"total":0})");

  store_.add_paste({.id = "old", .text = "first text", .modified_at_ms = 1000});
  store_.add_paste({.id = "new", .text = "second text", .modified_at_ms = 2000, .unknown_json = R"({"favoriteAtMs":5})"});
  // An image whose file is gone is listed, not a failed page.
  store_.add_paste({.id = "img", .modified_at_ms = 1500, .kind = "image"});
  const json::Value p = page(kActive);
  EXPECT_EQ(ids_of(p), (Ids{"new", "img", "old"}));
  EXPECT_EQ(p.get("total")->as_uint(), 3u);
  ASSERT_EQ(p.get("items")->as_array().size(), 3u);
  EXPECT_EQ(json::to_compact(p.get("items")->as_array()[0]), view_of("new"));
  EXPECT_EQ(json::to_compact(p.get("items")->as_array()[1]), view_of("img"));
  EXPECT_NE(view_of("img").find(R"("fileStatus":"missing")"), std::string::npos);
  EXPECT_EQ(ids(kFavorites), Ids{"new"});
}

TEST_F(PastePageCommandTest, SearchOfTwoAndThreeCharactersAndLimits) {
  store_.add_paste({.id = "a", .text = "The Quick brown fox", .modified_at_ms = 3000});
  store_.add_paste({.id = "b", .text = "lazy dog", .modified_at_ms = 2000, .filename = "QUICK-notes.txt"});
  store_.add_paste({.id = "quick-id", .text = "nothing", .modified_at_ms = 1000});
  store_.add_paste({.id = "c", .text = "say \"hi\" there", .modified_at_ms = 500});
  // Two characters: a substring of the text, ASCII case ignored; the trigram index cannot match them.
  EXPECT_EQ(ids(kActive, R"({"search":"qu"})"), (Ids{"a", "b", "quick-id"}));
  EXPECT_EQ(ids(kActive, R"({"search":"DO"})"), (Ids{"b"}));
  // Three or more: a phrase of the full-text index, or the file name or id.
  EXPECT_EQ(ids(kActive, R"({"search":"quick"})"), (Ids{"a", "b", "quick-id"}));
  EXPECT_EQ(ids(kActive, R"({"search":"brown fox"})"), (Ids{"a"}));
  EXPECT_EQ(ids(kActive, R"({"search":"\"hi\""})"), (Ids{"c"}));
  EXPECT_EQ(ids(kActive, R"({"search":"   "})").size(), 4u);
  EXPECT_EQ(fails(kActive, R"({"search":")" + std::string(4097, 'x') + "\"}"),
            "数据格式错误：active search 超过 4096 字节");

  for (int i = 0; i < 205; ++i) store_.add_paste({.id = fmt::format("m{}", i), .text = "m", .modified_at_ms = 5000 + i});
  EXPECT_EQ(ids(kActive, R"({"limit":0})"), Ids{"m204"});
  EXPECT_EQ(ids(kActive).size(), 100u);
  EXPECT_EQ(ids(kActive, R"({"limit":500})").size(), 200u);
  EXPECT_EQ(page(kActive, R"({"limit":3})").get("total")->as_uint(), 209u);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 1u);
}

TEST_F(PastePageCommandTest, TagsFavouritesAndArchive) {
  const auto work = store_.add_paste({.id = "work", .text = "w", .modified_at_ms = 3000});
  const auto both = store_.add_paste({.id = "both", .text = "b", .modified_at_ms = 2000});
  store_.add_paste({.id = "none", .text = "n", .modified_at_ms = 1000});
  const auto t_work = store_.add_tag("tag_work", "Work");
  const auto t_home = store_.add_tag("tag_home", "Home");
  store_.tag("paste", work, t_work);
  store_.tag("paste", both, t_work);
  store_.tag("paste", both, t_home);
  EXPECT_EQ(ids(kActive, R"({"tagIds":["tag_home"]})"), Ids{"both"});
  EXPECT_EQ(ids(kActive, R"({"tagIds":[" tag_home","tag_work","tag_home"]})"), (Ids{"work", "both"}));
  EXPECT_EQ(ids(kActive, R"({"tagIds":[]})").size(), 3u);

  std::vector<std::string> tags(32, "\"tag_home\"");
  EXPECT_EQ(ids(kActive, fmt::format(R"({{"tagIds":[{}]}})", fmt::join(tags, ","))), Ids{"both"});
  tags.push_back("\"tag_home\"");
  EXPECT_EQ(fails(kActive, fmt::format(R"({{"tagIds":[{}]}})", fmt::join(tags, ","))),
            "数据格式错误：标签筛选一次最多包含 32 个标签");
  EXPECT_EQ(fails(kFavorites, R"({"tagIds":[" "]})"), "数据格式错误：标签筛选不能包含空 id");

  // An archived favourite: in the favourites, in the active list only with archived items.
  store_.set_unknown_member("paste_items", "none", "favoriteAtMs", "10");
  store_.set_unknown_member("paste_items", "work", "favoriteAtMs", "20");
  store_.archive("paste_items", "none", "2024-01");
  EXPECT_EQ(ids(kFavorites), (Ids{"work", "none"}));
  EXPECT_EQ(ids(kFavorites, R"({"tagIds":["tag_work"]})"), Ids{"work"});
  EXPECT_EQ(ids(kActive), (Ids{"work", "both"}));
  EXPECT_EQ(ids(kActive, R"({"onlyFavorites":true})"), Ids{"work"});
  EXPECT_EQ(ids(kActive, R"({"includeArchived":true,"onlyFavorites":true})"), (Ids{"work", "none"}));
  EXPECT_NE(ok(kFavorites).find(R"("archiveMonth":"2024-01")"), std::string::npos);
}

TEST_F(PastePageCommandTest, SetFavouriteKeepsTheFirstTimeAndDropsThePin) {
  fix_clock(1'700'000'000'000);
  const auto pk = store_.add_paste({.id = "p", .text = "t", .unknown_json = R"({"keep":1})"});
  store_.exec("CREATE TEMP TABLE tovaline_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, UNIQUE(kind,id,marker))");

  const std::string first = ok(kSetFavorite, R"({"recordId":"p","favorite":true})");
  EXPECT_EQ(first, view_of("p"));
  EXPECT_NE(first.find(R"("favoritedAt":1700000000000,)"), std::string::npos) << first;
  EXPECT_EQ(unknown_json("p"), R"({"keep":1,"favoriteAtMs":1700000000000})");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents WHERE kind='paste' AND id='p' "
                             "AND marker='favorite'"),
            1);

  // Again: the first time stays and no mark is noted.
  store_.exec("DELETE FROM temp.tovaline_lan_mark_intents");
  set_clock(std::make_shared<TestClock>(1'800'000'000'000));
  ok(kSetFavorite, R"({"recordId":"p","favorite":true,"aiReview":{"changeIds":[]}})");
  EXPECT_EQ(unknown_json("p"), R"({"keep":1,"favoriteAtMs":1700000000000})");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM temp.tovaline_lan_mark_intents"), 0);

  // Unfavouriting removes the time and the pin; favouriting again starts unpinned.
  store_.pin("paste_favorite_pins", pk, 3);
  const std::string cleared = ok(kSetFavorite, R"({"recordId":"p","favorite":false})");
  EXPECT_EQ(cleared.find("favoritedAt"), std::string::npos);
  EXPECT_EQ(unknown_json("p"), R"({"keep":1})");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_favorite_pins"), 0);
  ok(kSetFavorite, R"({"recordId":"p","favorite":true})");
  EXPECT_EQ(unknown_json("p"), R"({"keep":1,"favoriteAtMs":1800000000000})");
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_favorite_pins"), 0);

  // Values that are no favourite time are replaced.
  for (const std::string bad : {"0", "\"x\"", "-4", "1.5"}) {
    store_.add_paste({.id = "v" + bad, .text = "t", .unknown_json = R"({"favoriteAtMs":)" + bad + "}"});
    ok(kSetFavorite, R"({"recordId":)" + json::to_compact(json::Value("v" + bad)) + R"(,"favorite":true})");
    EXPECT_EQ(unknown_json("v" + bad), R"({"favoriteAtMs":1800000000000})") << bad;
  }

  // Clearing an item that is no favourite leaves its row alone but still drops a stray pin.
  const auto plain = store_.add_paste({.id = "plain", .text = "t", .unknown_json = R"({ "spaced" : true })"});
  store_.pin("paste_favorite_pins", plain, 1);
  ok(kSetFavorite, R"({"recordId":"plain","favorite":false})");
  EXPECT_EQ(store_.query_i64("SELECT unknown_json = '{ \"spaced\" : true }' FROM paste_items WHERE id='plain'"), 1);
  EXPECT_EQ(store_.query_i64("SELECT count(*) FROM paste_favorite_pins"), 0);
}

TEST_F(PastePageCommandTest, SetFavouriteRefusals) {
  store_.add_paste({.id = "arr", .text = "t", .unknown_json = "[1]"});
  EXPECT_EQ(fails(kSetFavorite, R"({"recordId":"nope","favorite":true})"), "未找到粘贴内容记录：nope");
  EXPECT_EQ(fails(kSetFavorite, R"({"recordId":"arr","favorite":true})"),
            "数据格式错误：粘贴内容记录 arr 的 unknown_json 必须是对象");
  EXPECT_EQ(unknown_json("arr"), "[1]");
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 2u);

  for (const char* args : {R"({"favorite":true})", R"({"recordId":"arr"})", R"({"recordId":1,"favorite":true})",
                           R"({"recordId":"arr","favorite":"yes"})",
                           R"({"recordId":"arr","favorite":true,"aiReview":{"changeIds":"x"}})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(fails(kSetFavorite, args).rfind("invalid args `", 0), 0u);
  }
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 2u);

  // An image whose file has gone: the change commits and its view says the file is missing.
  store_.add_paste({.id = "img", .kind = "image"});
  const std::string view = ok(kSetFavorite, R"({"recordId":"img","favorite":true})");
  EXPECT_NE(view.find(R"("fileStatus":"missing")"), std::string::npos) << view;
  EXPECT_NE(unknown_json("img").find("favoriteAtMs"), std::string::npos);
}

TEST_F(PastePageCommandTest, FavouriteOverAPendingAiChangeNeedsItsApproval) {
  store_.add_paste({.id = "p", .text = "t"});
  const std::string change = pending_ai_favorite_change("p");
  ASSERT_FALSE(change.empty());
  EXPECT_EQ(fails(kSetFavorite, R"({"recordId":"p","favorite":false})"), "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(fails(kSetFavorite, R"({"recordId":"p","favorite":false,"aiReview":{"changeIds":["other"]}})"),
            "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(unknown_json("p"), R"({"favoriteAtMs":5})");
  const std::string view =
      ok(kSetFavorite, R"({"recordId":"p","favorite":false,"aiReview":{"changeIds":[")" + change + R"("]}})");
  EXPECT_EQ(view.find("favoritedAt"), std::string::npos);
  EXPECT_EQ(unknown_json("p"), "{}");
}

// A pool thread left with another context lends it to nobody, and gets it back afterwards.
TEST_F(PastePageCommandTest, FavouriteInstallsItsOwnContextAndRestoresTheThreads) {
  store_.add_paste({.id = "p", .text = "t"});
  const std::string change = pending_ai_favorite_change("p");
  ASSERT_FALSE(change.empty());
  AiWriteContext leftover;
  leftover.source = kWriteSourceAi;
  leftover.operation_id = "op";
  AiWriteContextGuard stale{std::move(leftover)};
  ASSERT_FALSE(lan_mark_intent_flag());

  auto refused = apply_paste_favorite(store_.storage(), "p", false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SQLite 错误：AI_REVIEW_REQUIRED");
  auto approved = apply_paste_favorite(store_.storage(), "p", false, {change});
  ASSERT_TRUE(approved) << approved.error().display();
  EXPECT_FALSE(approved->favorited_at);
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);
  EXPECT_FALSE(lan_mark_intent_flag());
}

}  // namespace
}  // namespace tova::testing
