// The two list commands of path references called as the UI calls them: arguments and their
// refusals, the three page kinds, keyset and pinned-first paging with cursors, search, tag filters,
// favourites, archived and re-imported references, and the items with their flags and backups.
#include "path_references/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "path_references/file_fixture.h"
#include "records/command_fixture.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/seed.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

constexpr const char* kActive = "query_active_path_references";
constexpr const char* kFavorites = "query_favorite_path_references";

class PathReferencePageCommandTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    start_app_log({.count_every_failure = true});
    start_dispatcher(store_, register_path_reference_page_commands);
  }

  static std::optional<std::string> next_cursor(const json::Value& page) {
    const json::Value* c = page.get("nextCursor");
    if (!c || !c->is_string()) return std::nullopt;
    return c->as_string();
  }
  static std::int64_t total(const json::Value& page) { return page.get("total")->as_uint(); }
  static std::map<std::string, std::int64_t> indices(const json::Value& page) {
    std::map<std::string, std::int64_t> out;
    if (const json::Value* d = page.get("displayIndices"))
      for (const auto& [id, n] : d->as_object().members()) out[id] = n.as_uint();
    return out;
  }
  // The ids of every page from the first, following nextCursor; `args` is a JSON object's members.
  Ids walk(const std::string& name, const std::string& args, int limit,
           std::map<std::string, std::int64_t>* display = nullptr) {
    Ids all;
    std::optional<std::string> cursor;
    for (int guard = 0; guard < 100; ++guard) {
      std::string request = fmt::format(R"({{{}{}"limit":{})", args, args.empty() ? "" : ",", limit);
      if (cursor) request += ",\"cursor\":" + json::to_compact(json::Value(*cursor));
      const json::Value p = page(name, request + "}");
      const Ids ids = ids_of(p);
      EXPECT_LE(ids.size(), static_cast<std::size_t>(limit));
      all.insert(all.end(), ids.begin(), ids.end());
      if (display)
        for (const auto& [id, n] : indices(p)) (*display)[id] = n;
      cursor = next_cursor(p);
      if (!cursor) break;
    }
    return all;
  }
  void backup(const std::string& id, std::optional<std::int64_t> asset, std::optional<std::string> legacy) {
    store_.exec("UPDATE path_references SET backup_asset_file_pk = ?2, backup_path = ?3 WHERE id = ?1",
                {db::SqlValue(id), asset ? db::SqlValue(*asset) : db::SqlValue(nullptr),
                 legacy ? db::SqlValue(*legacy) : db::SqlValue(nullptr)});
  }
  // `count` plain references r000, r001, ... created at 1, 2, ...
  void add_many(int count) {
    store_.exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
                    "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
                    "SELECT printf('r%03d', i), printf('/many/r%03d', i), printf('r%03d', i), 1, i + 1, '{{}}' FROM n",
                    count));
  }
  // A cursor text of the keyset pages with the given JSON content.
  static std::string cursor_of(const std::string& json_text) {
    return base64::encode(json_text, base64::Alphabet::UrlSafe);
  }

  SeedStore store_;
};

// Every argument may be absent or null; a value of the wrong JSON type is the dispatcher's refusal,
// before any work, with no diagnostic event.
TEST_F(PathReferencePageCommandTest, ArgumentTypes) {
  store_.add_path_ref({.id = "a"});
  const std::string nulls =
      R"({"search":null,"tagIds":null,"includeArchived":null,"onlyFavorites":null,"groupsOnly":null,)"
      R"("pinnedFirst":null,"cursor":null,"limit":null})";
  EXPECT_EQ(ok(kActive, nulls), ok(kActive, "{}"));
  EXPECT_EQ(ok(kFavorites, R"({"search":null,"tagIds":null,"pinnedFirst":null,"cursor":null,"limit":null})"),
            ok(kFavorites, "{}"));

  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  for (const Case& c : std::vector<Case>{{kActive, R"({"search":5})", "search"},
                                         {kActive, R"({"tagIds":"tag"})", "tagIds"},
                                         {kActive, R"({"tagIds":[1]})", "tagIds"},
                                         {kActive, R"({"includeArchived":"true"})", "includeArchived"},
                                         {kActive, R"({"onlyFavorites":1})", "onlyFavorites"},
                                         {kActive, R"({"groupsOnly":[]})", "groupsOnly"},
                                         {kActive, R"({"pinnedFirst":"no"})", "pinnedFirst"},
                                         {kActive, R"({"cursor":7})", "cursor"},
                                         {kActive, R"({"limit":-1})", "limit"},
                                         {kActive, R"({"limit":2.5})", "limit"},
                                         {kActive, R"({"limit":"10"})", "limit"},
                                         {kFavorites, R"({"search":{}})", "search"},
                                         {kFavorites, R"({"limit":true})", "limit"},
                                         {kFavorites, R"({"pinnedFirst":0})", "pinnedFirst"}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(fails(c.command, c.args).rfind(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command), 0),
              0u);
  }
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 0u);
}

// The preparation's refusals, each the invalid-data text of its first failing check, with one
// history_load event per failed call.
TEST_F(PathReferencePageCommandTest, QueryRefusals) {
  store_.add_path_ref({.id = "a"});
  const std::string hash = active_query_hash("path_ref", std::nullopt, std::nullopt, std::nullopt, {});
  const auto cursor_json = [&](std::string_view version, std::string_view kind, std::string_view sha,
                               std::string_view pk) {
    return cursor_of(
        fmt::format(R"({{"version":{},"kind":"{}","querySha256":"{}","sortValue":9000000000000,"primaryKey":{}}})",
                    version, kind, sha, pk));
  };
  std::vector<std::string> tags33;
  for (int i = 0; i < 33; ++i) tags33.push_back(fmt::format("\"t{}\"", i));
  const auto q = [](const std::string& s) { return json::to_compact(json::Value(s)); };

  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kActive, R"({"search":")" + std::string(4097, 'x') + "\"}", "active search 超过 4096 字节"},
      {kFavorites, R"({"search":")" + std::string(4097, 'x') + "\"}", "active search 超过 4096 字节"},
      {kActive, R"({"tagIds":[)" + fmt::format("{}", fmt::join(tags33, ",")) + "]}", "标签筛选一次最多包含 32 个标签"},
      {kActive, R"({"tagIds":["a",""]})", "标签筛选不能包含空 id"},
      {kFavorites, R"({"tagIds":[""]})", "标签筛选不能包含空 id"},
      {kActive, R"({"cursor":)" + q(std::string(1025, 'A')) + "}", "active cursor 超过长度限制"},
      {kActive, R"({"cursor":"not base64!"})", "无效的 active cursor 编码"},
      {kActive, R"({"cursor":)" + q(cursor_of(std::string(513, ' '))) + "}", "active cursor 内容超过长度限制"},
      {kActive, R"({"cursor":)" + q(cursor_of("[1]")) + "}", "无效的 active cursor 内容"},
      {kActive, R"({"cursor":)" + q(cursor_of(R"({"version":1,"kind":"path_ref"})")) + "}",
       "无效的 active cursor 内容"},
      {kActive, R"({"cursor":)" + q(cursor_json("2", "path_ref", hash, "1")) + "}", "active cursor 与当前查询不匹配"},
      {kActive, R"({"cursor":)" + q(cursor_json("1", "path_ref", hash, "0")) + "}", "active cursor 与当前查询不匹配"},
      {kActive, R"({"cursor":)" + q(cursor_json("1", "path_ref", std::string(64, '0'), "1")) + "}",
       "active cursor 与当前查询不匹配"},
      {kFavorites, R"({"cursor":)" + q(cursor_json("1", "path_ref", hash, "1")) + "}",
       "active cursor 与当前查询不匹配"},
      {kActive, R"({"pinnedFirst":true,"cursor":)" + q(std::string(4097, 'A')) + "}", "置顶分页游标过长"},
      {kActive, R"({"pinnedFirst":true,"cursor":"@@"})", "无效的置顶分页游标"},
      {kFavorites, R"({"pinnedFirst":true,"cursor":)" + q(cursor_json("1", "path_ref", hash, "1")) + "}",
       "无效的置顶分页游标"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 120));
    EXPECT_EQ(fails(c.command, c.args), "数据格式错误：" + c.error);
  }
  // The cursor the active page itself made is accepted: the hand-made ones differ only as named.
  ASSERT_EQ(ids_of(page(kActive, R"({"cursor":)" + q(cursor_json("1", "path_ref", hash, "9999")) + "}")), Ids{"a"});
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), cases.size());
}

// A search of 4096 bytes after trimming passes; only spaces is no search, with the same hash (the
// first page's cursor is accepted); the limit is 100 when absent, 1 for 0 and at most 200.
TEST_F(PathReferencePageCommandTest, SearchBoundAndLimits) {
  add_many(205);
  EXPECT_EQ(ids_of(page(kActive, R"({"search":"  )" + std::string(4096, 'x') + "  \"}")), Ids{});
  const json::Value first = page(kActive, R"({"limit":0})");
  EXPECT_EQ(ids_of(first), Ids{"r204"});
  EXPECT_EQ(total(first), 205);
  EXPECT_EQ(ids_of(page(kActive)).size(), 100u);
  EXPECT_EQ(ids_of(page(kActive, R"({"limit":1000})")).size(), 200u);
  EXPECT_EQ(ids_of(page(kFavorites, R"({"limit":1000})")).size(), 0u);
  const std::string cursor = json::to_compact(json::Value(*next_cursor(first)));
  EXPECT_EQ(ids_of(page(kActive, R"({"search":" \t ","limit":2,"cursor":)" + cursor + "}")), (Ids{"r203", "r202"}));
  // A real search changes the hash.
  EXPECT_EQ(fails(kActive, R"({"search":"r2","cursor":)" + cursor + "}"),
            "数据格式错误：active cursor 与当前查询不匹配");
}

// The active page: activity time newest first (restore, creation, and a re-import that lifts an old
// reference to the top), archived references only with includeArchived, and the favourites page
// with archived favourites ordered by favourite time. Walking by cursor visits each once.
TEST_F(PathReferencePageCommandTest, PageKinds) {
  store_.add_path_ref({.id = "old", .created_at_ms = 100});
  store_.add_path_ref({.id = "fav-late", .created_at_ms = 200, .unknown_json = R"({"favoriteAtMs":900})"});
  store_.add_path_ref({.id = "new", .created_at_ms = 300});
  store_.add_path_ref({.id = "reimported", .created_at_ms = 50, .unknown_json = R"({"lastImportedAtMs":1000})"});
  store_.add_path_ref({.id = "restored", .created_at_ms = 10});
  store_.set_activity("path_ref", "restored", 10, 350, 1);
  store_.add_path_ref({.id = "fav-archived",
                       .created_at_ms = 5000,
                       .archived_month = "2024-05",
                       .unknown_json = R"({"favoriteAtMs":950})"});
  store_.add_path_ref({.id = "fav-early", .created_at_ms = 20, .unknown_json = R"({"favoriteAtMs":100})"});
  for (const char* bad : {"0", "-5", "1.5", "\"123\"", "null"})
    store_.add_path_ref({.id = fmt::format("not-fav {}", bad),
                         .created_at_ms = 1,
                         .unknown_json = fmt::format(R"({{"favoriteAtMs":{}}})", bad)});

  const Ids active = {"reimported", "restored", "new", "fav-late", "old", "fav-early"};
  Ids expected = active;
  for (const char* bad : {"0", "-5", "1.5", "\"123\"", "null"}) expected.push_back(fmt::format("not-fav {}", bad));
  // Equal activity times fall back to the larger key: the later insert first.
  std::reverse(expected.end() - 5, expected.end());
  EXPECT_EQ(walk(kActive, "", 2), expected);
  EXPECT_EQ(total(page(kActive)), 11);

  Ids all = expected;
  all.insert(all.begin(), "fav-archived");
  EXPECT_EQ(walk(kActive, R"("includeArchived":true)", 3), all);
  EXPECT_EQ(total(page(kActive, R"({"includeArchived":true})")), 12);

  EXPECT_EQ(walk(kFavorites, "", 1), (Ids{"fav-archived", "fav-late", "fav-early"}));
  EXPECT_EQ(walk(kActive, R"("onlyFavorites":true)", 1), (Ids{"fav-late", "fav-early"}));
  EXPECT_EQ(walk(kActive, R"("onlyFavorites":true,"includeArchived":true)", 5),
            (Ids{"fav-archived", "fav-late", "fav-early"}));

  // Cursors carry their page kind and both switches.
  const auto cursor_of_page = [&](const std::string& name, const std::string& args) {
    return json::to_compact(json::Value(*next_cursor(page(name, args))));
  };
  const std::string only_fav = cursor_of_page(kActive, R"({"onlyFavorites":true,"limit":1})");
  EXPECT_EQ(fails(kActive, R"({"cursor":)" + only_fav + "}"), "数据格式错误：active cursor 与当前查询不匹配");
  const std::string favorites_page = cursor_of_page(kFavorites, R"({"limit":1})");
  EXPECT_EQ(fails(kActive, R"({"cursor":)" + favorites_page + "}"), "数据格式错误：active cursor 与当前查询不匹配");
  const std::string all_page = cursor_of_page(kActive, R"({"includeArchived":true,"limit":1})");
  EXPECT_EQ(fails(kActive, R"({"cursor":)" + all_page + "}"), "数据格式错误：active cursor 与当前查询不匹配");
  EXPECT_EQ(fails(kFavorites, R"({"cursor":)" + all_page + "}"), "数据格式错误：active cursor 与当前查询不匹配");

  // Nothing matches: no items, no cursor, no display indices.
  EXPECT_EQ(ok(kActive, R"({"search":"zzz-nothing"})"), R"({"items":[],"nextCursor":null,"total":0})");
  EXPECT_EQ(ok(kFavorites, R"({"pinnedFirst":true,"search":"zzz-nothing"})"),
            R"({"items":[],"nextCursor":null,"total":0})");
}

// Groups only: a content group member or a legacy record group member; the switch is part of the
// hash, so a cursor made with it is refused without it.
TEST_F(PathReferencePageCommandTest, GroupsOnly) {
  store_.add_path_ref({.id = "member", .created_at_ms = 30});
  store_.add_path_ref({.id = "legacy", .created_at_ms = 20, .unknown_json = legacy_group_json("recordGroup", "L")});
  store_.add_path_ref({.id = "bad-legacy", .created_at_ms = 15, .unknown_json = R"({"recordGroup":{"id":7}})"});
  store_.add_path_ref({.id = "loose", .created_at_ms = 10});
  store_.add_group("grp", 5);
  store_.add_group_member("path_ref", "member", "grp");

  EXPECT_EQ(walk(kActive, R"("groupsOnly":true)", 1), (Ids{"member", "legacy"}));
  const std::string cursor =
      json::to_compact(json::Value(*next_cursor(page(kActive, R"({"groupsOnly":true,"limit":1})"))));
  EXPECT_EQ(fails(kActive, R"({"cursor":)" + cursor + "}"), "数据格式错误：active cursor 与当前查询不匹配");
  EXPECT_EQ(fails(kActive, R"({"groupsOnly":true,"onlyFavorites":true,"cursor":)" + cursor + "}"),
            "数据格式错误：active cursor 与当前查询不匹配");
}

// Search: case-insensitive substring of the path, file name, id or note; two characters scan,
// three or more go through the full-text candidates with the same answers; a note match gets its
// excerpt.
TEST_F(PathReferencePageCommandTest, Search) {
  store_.add_path_ref(
      {.id = "by-path", .original_path = "/home/u/NeedleDir/a.txt", .created_at_ms = 50, .filename = "a.txt"});
  store_.add_path_ref({.id = "by-name", .original_path = "/x/b", .created_at_ms = 40, .filename = "my-needle.PDF"});
  store_.add_path_ref({.id = "by-id-needle", .original_path = "/x/c", .created_at_ms = 30, .filename = "c"});
  store_.add_path_ref({.id = "by-note", .original_path = "/x/d", .created_at_ms = 20, .filename = "d"});
  store_.add_path_ref({.id = "none", .original_path = "/x/e", .created_at_ms = 10, .filename = "e"});
  store_.add_path_ref({.id = "archived-needle", .created_at_ms = 60, .archived_month = "2024-01"});
  store_.add_note("path_ref", "by-note", "remember the NEEDLE in here");

  const Ids hits = {"by-path", "by-name", "by-id-needle", "by-note"};
  for (const char* search : {"needle", "NEEDLE", " neEdle  ", "need"}) {
    SCOPED_TRACE(search);
    EXPECT_EQ(walk(kActive, fmt::format(R"("search":"{}")", search), 3), hits);
  }
  EXPECT_EQ(walk(kActive, R"("search":"ed")", 10), (Ids{"by-path", "by-name", "by-id-needle", "by-note"}));
  EXPECT_EQ(walk(kActive, R"("search":"DL")", 10), hits);
  EXPECT_EQ(walk(kActive, R"("search":"needle","includeArchived":true)", 10),
            (Ids{"archived-needle", "by-path", "by-name", "by-id-needle", "by-note"}));

  const json::Value p = page(kActive, R"({"search":"needle"})");
  const auto& items = p.get("items")->as_array();
  ASSERT_EQ(items.size(), 4u);
  ASSERT_NE(items[3].get("searchNoteExcerpt"), nullptr);
  EXPECT_EQ(items[3].get("searchNoteExcerpt")->as_string(), "remember the NEEDLE in here");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i].get("searchNoteExcerpt"), nullptr);
  EXPECT_EQ(total(p), 4);
}

// Tag filters: a reference matches any selected tag; the same ids in another order or repeated give
// the same hash; "system:clipboard" lists what the clipboard collected and not what was kept by
// hand or only looks like a clipboard id.
TEST_F(PathReferencePageCommandTest, TagFilters) {
  const auto both = store_.add_path_ref({.id = "both", .created_at_ms = 50});
  const auto work = store_.add_path_ref({.id = "work", .created_at_ms = 40});
  store_.add_path_ref({.id = "clipboard-file-1-2-3", .created_at_ms = 30});
  store_.add_path_ref({.id = "collected", .created_at_ms = 20, .unknown_json = R"({"clipboard_collection":{}})"});
  store_.add_path_ref(
      {.id = "clipboard-file-4-5-6", .created_at_ms = 10, .unknown_json = R"({"clipboard_collection_manual":true})"});
  store_.add_path_ref({.id = "clipboard-file-7-8", .created_at_ms = 5});
  const auto t_work = store_.add_tag("tag_work", "Work");
  const auto t_home = store_.add_tag("tag_home", "Home");
  store_.tag("path_ref", both, t_work);
  store_.tag("path_ref", both, t_home);
  store_.tag("path_ref", work, t_work);

  EXPECT_EQ(walk(kActive, R"("tagIds":["tag_work"])", 5), (Ids{"both", "work"}));
  EXPECT_EQ(walk(kActive, R"("tagIds":["tag_home"])", 5), Ids{"both"});
  EXPECT_EQ(walk(kActive, R"("tagIds":["tag_home","system:clipboard"])", 5),
            (Ids{"both", "clipboard-file-1-2-3", "collected"}));
  EXPECT_EQ(walk(kActive, R"("tagIds":["system:clipboard"])", 1), (Ids{"clipboard-file-1-2-3", "collected"}));
  const std::string work_cursor =
      json::to_compact(json::Value(*next_cursor(page(kActive, R"({"tagIds":["tag_work"],"limit":1})"))));
  EXPECT_EQ(ids_of(page(kActive, R"({"tagIds":["tag_work","tag_work"],"cursor":)" + work_cursor + "}")), Ids{"work"});
  const std::string pair_cursor = json::to_compact(
      json::Value(*next_cursor(page(kActive, R"({"tagIds":["tag_work","system:clipboard"],"limit":1})"))));
  ok(kActive, R"({"tagIds":["system:clipboard","tag_work","tag_work"],"cursor":)" + pair_cursor + "}");
  EXPECT_EQ(fails(kActive, R"({"tagIds":["tag_home"],"cursor":)" + work_cursor + "}"),
            "数据格式错误：active cursor 与当前查询不匹配");
}

// Pinned first: pinned references on top by position (a history-pinned archived one stays listed),
// then the others by activity; cursors walk the whole list once with stable totals and display
// indices numbered from the bottom of each section. The favourites list uses its own pins.
TEST_F(PathReferencePageCommandTest, PinnedFirstPages) {
  std::map<std::string, std::int64_t> pk;
  for (auto [id, t] : std::vector<std::pair<std::string, int>>{{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}, {"e", 50}})
    pk[id] =
        store_.add_path_ref({.id = id, .created_at_ms = t, .unknown_json = fmt::format(R"({{"favoriteAtMs":{}}})", t)});
  pk["arch"] = store_.add_path_ref({.id = "arch", .created_at_ms = 60, .archived_month = "2024-01"});
  store_.add_path_ref({.id = "arch-loose", .created_at_ms = 70, .archived_month = "2024-01"});
  store_.add_path_ref({.id = "re", .created_at_ms = 1, .unknown_json = R"({"lastImportedAtMs":45})"});
  store_.pin("path_reference_pins", pk["b"], 2);
  store_.pin("path_reference_pins", pk["arch"], 5);
  store_.pin("path_reference_favorite_pins", pk["a"], 1);

  std::map<std::string, std::int64_t> display;
  EXPECT_EQ(walk(kActive, R"("pinnedFirst":true)", 2, &display), (Ids{"arch", "b", "e", "re", "d", "c", "a"}));
  EXPECT_EQ(display, (std::map<std::string, std::int64_t>{
                         {"arch", 2}, {"b", 1}, {"e", 5}, {"re", 4}, {"d", 3}, {"c", 2}, {"a", 1}}));
  EXPECT_EQ(total(page(kActive, R"({"pinnedFirst":true,"limit":1})")), 7);
  EXPECT_EQ(walk(kActive, R"("pinnedFirst":true,"includeArchived":true)", 3),
            (Ids{"arch", "b", "arch-loose", "e", "re", "d", "c", "a"}));
  EXPECT_EQ(walk(kFavorites, R"("pinnedFirst":true)", 2), (Ids{"a", "e", "d", "c", "b"}));
  EXPECT_EQ(walk(kActive, R"("pinnedFirst":true,"onlyFavorites":true)", 4), (Ids{"b", "e", "d", "c", "a"}));

  // A pinned cursor belongs to its list: another filter, or the keyset pages, refuse it.
  const std::string cursor =
      json::to_compact(json::Value(*next_cursor(page(kActive, R"({"pinnedFirst":true,"limit":1})"))));
  EXPECT_EQ(fails(kActive, R"({"pinnedFirst":true,"search":"a","cursor":)" + cursor + "}"),
            "数据格式错误：置顶分页筛选已变化，请重新加载");
  EXPECT_EQ(fails(kFavorites, R"({"pinnedFirst":true,"cursor":)" + cursor + "}"),
            "数据格式错误：置顶分页筛选已变化，请重新加载");
  EXPECT_EQ(fails(kActive, R"({"cursor":)" + cursor + "}").rfind("数据格式错误：", 0), 0u);
  // A reference pinned after the first page was read: the cursor keeps its place in the new order.
  store_.pin("path_reference_pins", pk["c"], 9);
  EXPECT_EQ(ids_of(page(kActive, R"({"pinnedFirst":true,"limit":3,"cursor":)" + cursor + "}")), (Ids{"b", "e", "re"}));
}

// The items themselves: flag rules from ids and unknown_json, favourites, archive month, restore
// time, tag ids, and the backup by asset (managed or external), by a legacy relative path, by an
// absolute one, and none for a climbing one.
TEST_F(PathReferencePageCommandTest, Items) {
  const std::string lan_id = "lan-file-" + std::string(64, 'a');
  const std::string lan_upper = "lan-file-" + std::string(64, 'A');
  struct Seed {
    std::string id;
    std::string unknown_json = "{}";
    std::optional<std::string> archived;
  };
  const std::vector<Seed> seeds = {
      {"plain"},
      {"clipboard-file-1-2-3"},
      {"clipboard-file-4294967296-2-3"},
      {"clipboard-file-9-9-9", R"({"clipboard_collection_manual":true,"clipboard_collection":{}})"},
      {"clipboard-file-1-2"},
      {"collected", R"({"clipboard_collection":{"at":1}})"},
      {lan_id},
      {lan_upper},
      {"synced", R"({"lanSyncReceived":true})"},
      {"transferred", R"({"lanTransferReceived":true})"},
      {"private", R"({"privacyManagement":{"automatic":true,"reason":"model_pending"}})"},
      {"private-manual", R"({"privacyManagement":{"automatic":false,"reason":"model_pending"}})"},
      {"private-other", R"({"privacyManagement":{"automatic":true,"reason":"manual"}})"},
      {"favorite", R"({"favoriteAtMs":1700000000000})"},
      {"favorite-real", R"({"favoriteAtMs":17.5})"},
      {"archived", "{}", "2024-03"},
      {"restored"},
      {"tagged"},
      {"by-asset"},
      {"by-external"},
      {"by-legacy"},
      {"by-absolute"},
      {"by-climbing"},
  };
  std::map<std::string, std::int64_t> pk;
  std::int64_t t = 1000;
  for (const auto& s : seeds)
    pk[s.id] = store_.add_path_ref({.id = s.id,
                                    .original_path = "/files/" + s.id,
                                    .created_at_ms = t--,
                                    .archived_month = s.archived,
                                    .unknown_json = s.unknown_json,
                                    .filename = s.id + ".bin",
                                    .byte_size = 42});
  store_.set_activity("path_ref", "restored", 900, 123456, 1);
  store_.tag("path_ref", pk["tagged"], store_.add_tag("tag_x", "X"));
  store_.add_note("path_ref", "tagged", "a note");
  const std::int64_t managed = store_.add_managed_file("assets/path/2024/01/copy.bin", "copy");
  const std::int64_t external = store_.add_asset_file({.external_path = "/elsewhere/copy.bin"});
  backup("by-asset", managed, std::nullopt);
  backup("by-external", external, std::nullopt);
  backup("by-legacy", std::nullopt, "assets/path/old.bin");
  backup("by-absolute", std::nullopt, "/abs/old.bin");
  backup("by-climbing", std::nullopt, "../outside.bin");

  const fs::path data = store_.data_dir();
  // clipboardCollected, lanSyncReceived, lanTransferReceived, privacyReviewPending; all false otherwise.
  const std::map<std::string, std::string> flags = {
      {"clipboard-file-1-2-3", "1000"}, {"collected", "1000"}, {lan_id, "0100"}, {"synced", "0100"},
      {"transferred", "0110"},          {"private", "0001"},
  };
  const std::map<std::string, std::string> backups = {
      {"by-asset", json::to_compact(json::Value((data / "assets/path/2024/01/copy.bin").string()))},
      {"by-external", R"("/elsewhere/copy.bin")"},
      {"by-legacy", json::to_compact(json::Value((data / "assets/path/old.bin").string()))},
      {"by-absolute", R"("/abs/old.bin")"},
  };

  const json::Value p = page(kActive, R"({"includeArchived":true,"limit":200})");
  const auto& items = p.get("items")->as_array();
  ASSERT_EQ(items.size(), seeds.size());
  // The restore time is the restored reference's activity time: it leads the page, restoredAt first.
  EXPECT_EQ(json::to_compact(items[0]).rfind(R"({"restoredAt":123456,"id":"restored",)", 0), 0u)
      << json::to_compact(items[0]);
  std::int64_t created = 1000;
  for (const auto& seed : seeds) {
    const std::string& id = seed.id;
    SCOPED_TRACE(id);
    const json::Value* item = nullptr;
    for (const auto& candidate : items)
      if (candidate.get("id")->as_string() == id) item = &candidate;
    ASSERT_NE(item, nullptr);
    const auto flag = flags.find(id);
    const std::string bits = flag == flags.end() ? "0000" : flag->second;
    const auto b = [&](int i) { return bits[i] == '1' ? "true" : "false"; };
    const auto backup_path = backups.find(id);
    std::string tag_ids = "[]";
    if (id == "tagged") tag_ids = R"(["tag_x","system:note"])";
    if (id == "archived") tag_ids = R"(["system:archive"])";
    const std::string want = fmt::format(
        R"({{{}"id":{},"clipboardCollected":{},"lanSyncReceived":{},"lanTransferReceived":{},)"
        R"("privacyReviewPending":{},"original_path":{},"backup_path":{},"filename":{},"size":42,"created_at":{},)"
        R"("tagIds":{},"favoritedAt":{}{}}})",
        id == "restored" ? R"("restoredAt":123456,)" : "", json::to_compact(json::Value(id)), b(0), b(1), b(2), b(3),
        json::to_compact(json::Value("/files/" + id)), backup_path == backups.end() ? "null" : backup_path->second,
        json::to_compact(json::Value(id + ".bin")), created--, tag_ids, id == "favorite" ? "1700000000000" : "null",
        id == "archived" ? R"(,"archiveMonth":"2024-03")" : "");
    EXPECT_EQ(json::to_compact(*item), want);
  }
}

// Through `tovaline bridge` over a scratch home: the real start-up registers both commands, and the
// items resolve their backups against the real data folder (a managed asset, a legacy relative path,
// none for a climbing one).
class PathReferencePagesBridgeTest : public PathFileBridgeTest {};

TEST_F(PathReferencePagesBridgeTest, PagesOfTheRunningApplication) {
  const fs::path kept = put(data() / "assets/path/2024/01/a.bin", "copy");
  add_asset({.pk = 1, .managed_path = "assets/path/2024/01/a.bin", .byte_size = 4});
  add_ref({.id = "by-asset", .original_path = files() / "a.txt", .byte_size = 4, .backup_asset_file_pk = 1});
  add_ref({.id = "legacy", .original_path = files() / "b.txt", .backup_path = "assets/path/old.bin"});
  add_ref({.id = "climbing",
           .original_path = files() / "c.txt",
           .backup_path = "../outside.bin",
           .unknown_json = R"({"favoriteAtMs":1700000000000})"});
  start();

  const json::Value active = request(kActive, json::Value(json::Object{}));
  const json::Value* answer = active.get("ok");
  ASSERT_NE(answer, nullptr) << json::to_compact(active);
  EXPECT_EQ(ids_of(*answer), (Ids{"climbing", "legacy", "by-asset"}));
  std::map<std::string, std::string> backups;
  for (const auto& item : answer->get("items")->as_array())
    backups[item.get("id")->as_string()] = json::to_compact(*item.get("backup_path"));
  EXPECT_EQ(backups["by-asset"], json::to_compact(json::Value(kept.string())));
  EXPECT_EQ(backups["legacy"], json::to_compact(json::Value((data() / "assets/path/old.bin").string())));
  EXPECT_EQ(backups["climbing"], "null");

  const json::Value favorites = request(kFavorites, json::parse(R"({"pinnedFirst":true})").value());
  ASSERT_NE(favorites.get("ok"), nullptr) << json::to_compact(favorites);
  EXPECT_EQ(ids_of(*favorites.get("ok")), Ids{"climbing"});
  EXPECT_EQ(json::to_compact(*favorites.get("ok")->get("displayIndices")), R"({"climbing":1})");

  const json::Value refused = request(kActive, json::parse(R"({"tagIds":[""]})").value());
  ASSERT_NE(refused.get("error"), nullptr) << json::to_compact(refused);
  EXPECT_EQ(refused.get("error")->as_string(), "数据格式错误：标签筛选不能包含空 id");
}

}  // namespace
}  // namespace tova::testing
