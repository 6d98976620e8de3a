// The favourite and list commands through the tovaline executable with a scratch home: arguments
// and their defaults, page sizes, cursors of another query, the dispatcher's refusals (no event),
// and the favourite, pinned list and reorder commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "storage/store.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// Runs the history commands by name with JSON text as arguments, and checks the exit code, the
// JSON on standard output and the exact text on standard error. SetUp seeds the same four records
// for each test. The calls in a test then share that scratch home, so later commands see earlier
// writes and the log count adds up over the test. That count separates a command refused inside
// its body, which leaves a line, from one whose arguments were rejected earlier, which leaves
// none.
class FavoriteCommandsTest : public AppHomeTest {
 protected:
  void SetUp() override {
    // The base fixture prepares the home before anything is seeded into it. Within the seed,
    // versions come last because they are selected from the records just inserted, which gives ids
    // such as v-r1 and v-arch.
    AppHomeTest::SetUp();
    // r1..r3 live (r2 and r3 favourites), arch archived; each with one version.
    seed(
        "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) VALUES "
        "('r1',1,'one',1,'{}',1,1),('r2',2,'two',2,'{\"favoriteAtMs\":20}',2,2),"
        "('r3',3,'three',3,'{\"favoriteAtMs\":30}',3,3);"
        "INSERT INTO ocr_records(id,timestamp_ms,result,archived_month,sort_key,unknown_json,created_at_ms,"
        "updated_at_ms) VALUES ('arch',4,'old','2024-03',4,'{}',4,4);"
        "INSERT INTO ocr_versions(id,record_pk,ordinal,result,timestamp_ms,unknown_json) "
        "SELECT 'v-' || id, record_pk, 0, result, timestamp_ms, '{}' FROM ocr_records;");
  }
  // A successful answer as JSON; a failure fails the test.
  json::Value answer(const std::string& name, const std::string& args) {
    // The checks here are non-fatal, so the calling test goes on after a failure. Output that does
    // not parse comes back as a null value, which member() accepts.
    auto r = invoke(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args << ": " << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? std::move(v).value() : json::Value();
  }
  // Keeps the order of the array, so comparisons against it check sorting as well as membership.
  // Each item must be an object with a string id.
  static std::vector<std::string> ids(const json::Value& items) {
    std::vector<std::string> out;
    for (const auto& item : items.as_array()) out.push_back(item.as_object().find("id")->as_string());
    return out;
  }
  static const json::Value& member(const json::Value& v, std::string_view key) {
    // Static, so that a reference to it can be returned. An absent key and an explicit null
    // therefore look the same to callers.
    static const json::Value missing;
    const json::Value* m = v.is_object() ? v.as_object().find(key) : nullptr;
    return m ? *m : missing;
  }
  std::size_t log_line_count() const {
    std::size_t n = 0;
    const fs::path logs = dir_.path() / "state" / "com.pelkaro.desktop" / "logs";
    // Iterating a directory that does not exist would throw; before the first event is logged the
    // count is simply zero.
    if (!fs::exists(logs)) return n;
    for (const auto& entry : fs::directory_iterator(logs)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) ++n;
    }
    return n;
  }
};

TEST_F(FavoriteCommandsTest, ActiveHistoryArgumentsAndCursors) {
  // No arguments: the live records, newest first, with their versions, no display indices.
  auto first = answer("query_active_history", "{}");
  EXPECT_EQ(ids(member(first, "items")), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_TRUE(member(first, "nextCursor").is_null());
  EXPECT_EQ(member(first, "total").as_uint(), 3u);
  // Asks the object itself, because member() could not tell an absent key from a null one.
  EXPECT_FALSE(first.as_object().contains("displayIndices"));
  EXPECT_EQ(member(member(first, "items").as_array()[0], "versions").as_array().size(), 1u);
  auto without = answer("query_active_history", R"({"includeVersions":false})");
  EXPECT_TRUE(member(member(without, "items").as_array()[0], "versions").as_array().empty());

  struct SizeCase {
    const char* args;
    std::vector<std::string> ids;
    bool more;
  };
  // A limit of 0 still yields one record and a cursor, and 500 holds all four with no cursor. Null
  // flags act like absent ones: had includeArchived counted as true, arch with sort key 4 would
  // lead the last page.
  const SizeCase sizes[] = {
      {R"({"limit":0})", {"r3"}, true},
      {R"({"limit":500,"includeArchived":true})", {"arch", "r3", "r2", "r1"}, false},
      {R"({"limit":2,"includeArchived":null,"pinnedFirst":null})", {"r3", "r2"}, true},
  };
  for (const auto& c : sizes) {
    auto page = answer("query_active_history", c.args);
    EXPECT_EQ(ids(member(page, "items")), c.ids) << c.args;
    EXPECT_EQ(member(page, "nextCursor").is_string(), c.more) << c.args;
  }

  // A keyset cursor belongs to its scope and list.
  const std::string cursor = member(answer("query_active_history", R"({"limit":1})"), "nextCursor").as_string();
  // The cursor is spliced between JSON quotes without escaping, so its text must not contain
  // quotes or backslashes.
  auto next = answer("query_active_history", R"({"limit":1,"cursor":")" + cursor + "\"}");
  EXPECT_EQ(ids(member(next, "items")), std::vector<std::string>{"r2"});
  struct CursorCase {
    std::string command;
    std::string args;
    std::string text;
  };
  // The cursor was issued for the default query, and each case differs from that in one flag or in
  // the command. With pinnedFirst the cursor is refused with a text of its own.
  const CursorCase foreign[] = {
      {"query_active_history", R"({"includeArchived":true,"cursor":")" + cursor + "\"}",
       "数据格式错误：active cursor 与当前查询不匹配"},
      {"query_active_history", R"({"onlyFavorites":true,"cursor":")" + cursor + "\"}",
       "数据格式错误：active cursor 与当前查询不匹配"},
      {"query_active_history", R"({"pinnedFirst":true,"cursor":")" + cursor + "\"}", "数据格式错误：无效的置顶分页游标"},
      {"query_favorite_history", R"({"cursor":")" + cursor + "\"}", "数据格式错误：active cursor 与当前查询不匹配"},
  };
  for (const auto& c : foreign) {
    auto r = invoke(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_EQ(r.err, c.text + "\n") << c.args;
  }
  // The count covers the whole test, so exactly four also shows that the successful queries above
  // logged nothing.
  EXPECT_EQ(log_line_count(), 4u);  // one event per refused body
}

TEST_F(FavoriteCommandsTest, WrongArgumentKindsStopInTheDispatcher) {
  // No body runs, so no event is recorded.
  for (const char* args : {R"({"limit":1.5})", R"({"limit":4294967296})", R"({"includeVersions":1})"}) {
    // 1.5 is not an integer, 4294967296 is one more than 32 unsigned bits can hold, and 1 is a
    // number where a boolean is expected.
    auto r = invoke("query_active_history", args);
    EXPECT_EQ(r.exit_code, 1) << args;
  }
  auto r = invoke("query_favorite_history", R"({"limit":0.5})");
  EXPECT_EQ(r.exit_code, 1);
  r = invoke("query_history_display_indices", R"({"search":"x"})");  // recordIds is required
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(log_line_count(), 0u);
}

TEST_F(FavoriteCommandsTest, FavoritePagesAndDisplayIndices) {
  auto page = answer("query_favorite_history", R"({"limit":0})");
  EXPECT_EQ(ids(member(page, "items")), std::vector<std::string>{"r3"});
  EXPECT_EQ(member(page, "total").as_uint(), 2u);
  EXPECT_EQ(member(member(page, "items").as_array()[0], "versions").as_array().size(), 1u);
  const std::string cursor = member(page, "nextCursor").as_string();
  // The second page picks up after r3 and holds the only favourite left, so no further cursor is
  // given.
  auto next = answer("query_favorite_history", R"({"limit":500,"cursor":")" + cursor + "\"}");
  EXPECT_EQ(ids(member(next, "items")), std::vector<std::string>{"r2"});
  EXPECT_TRUE(member(next, "nextCursor").is_null());

  // Numbers count from the oldest record, so r1 is 1 and r3 is 3. The repeated r1 appears once,
  // while the archived and the unknown id are left out without an error.
  auto indices = answer("query_history_display_indices", R"({"recordIds":["r3","r1","arch","nope","r1"]})");
  EXPECT_EQ(json::to_compact(indices), R"({"r1":1,"r3":3})");
  auto all = answer("query_history_display_indices", R"({"recordIds":["arch","r1"],"includeArchived":true})");
  EXPECT_EQ(json::to_compact(all), R"({"arch":4,"r1":1})");
  EXPECT_EQ(json::to_compact(answer("query_history_display_indices", R"({"recordIds":[]})")), "{}");
  // One byte over the limit. The search text is checked even though the empty id list needs no
  // lookup.
  auto long_search = invoke("query_history_display_indices",
                            R"({"recordIds":[],"search":")" + std::string(4097, 'x') + "\"}");
  EXPECT_EQ(long_search.err, "数据格式错误：active search 超过 4096 字节\n");
}

TEST_F(FavoriteCommandsTest, FavouritePinnedListAndReorder) {
  auto set = answer("set_history_favorite", R"({"recordId":"r1","favorite":true,"aiReview":{"changeIds":[]}})");
  EXPECT_EQ(member(set, "id").as_string(), "r1");
  EXPECT_TRUE(member(set, "favoritedAt").is_integer());
  // r3 was seeded with the time 30, and favouriting it again must return that time, not the
  // current one.
  auto kept = answer("set_history_favorite", R"({"recordId":"r3","favorite":true})");
  EXPECT_EQ(member(kept, "favoritedAt").as_uint(), 30u);

  // Pins are made by the pin command; here they are seeded directly.
  {
    // The store handle lives only inside this block, so it is released before the next command
    // runs.
    auto storage = open_storage(data());
    ASSERT_TRUE(storage) << storage.error().display();
    // The higher position is listed first: r1 at 30, r2 at 20, r3 at 10. This is the reverse of
    // the newest-first order, so the list below can only come from the positions.
    ASSERT_TRUE((*storage)->writer().conn.execute_batch(
        "INSERT INTO favorite_pins(record_pk,position,pinned_at_ms) SELECT record_pk, "
        "CASE id WHEN 'r1' THEN 30 WHEN 'r2' THEN 20 ELSE 10 END, 1 FROM ocr_records WHERE id IN ('r1','r2','r3')"));
  }
  EXPECT_EQ(ids(answer("query_pinned_favorite_history", "{}")), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_TRUE(member(answer("query_favorite_history", "{}"), "items").as_array().empty());

  auto reordered = answer("reorder_favorite_history_pins", R"({"recordIds":["r3","r1","r2"]})");
  EXPECT_EQ(ids(reordered), (std::vector<std::string>{"r3", "r1", "r2"}));
  // A second command reads the order back, which shows that it was stored and not merely echoed.
  EXPECT_EQ(ids(answer("query_pinned_favorite_history", "{}")), (std::vector<std::string>{"r3", "r1", "r2"}));

  // Unfavouriting r2 drops its pin: the UI's old list is now a changed set.
  answer("set_history_favorite", R"({"recordId":"r2","favorite":false})");
  auto stale = invoke("reorder_favorite_history_pins", R"({"recordIds":["r1","r3","r2"]})");
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.err, "数据格式错误：置顶收藏集合已变化，请刷新后重试\n");
  // The refused list had r1 ahead of r3; the order left by the earlier reorder still stands.
  EXPECT_EQ(ids(answer("query_pinned_favorite_history", "{}")), (std::vector<std::string>{"r3", "r1"}));
  auto missing = invoke("set_history_favorite", R"({"recordId":"nope","favorite":true})");
  EXPECT_EQ(missing.err, "未找到图片处理记录：nope\n");
  // One line each for the stale reorder and the unknown record. The wrongly typed flag that
  // follows must not add a third.
  EXPECT_EQ(log_line_count(), 2u);
  auto bad = invoke("set_history_favorite", R"({"recordId":"r1","favorite":"yes"})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(log_line_count(), 2u);
}

}  // namespace
}  // namespace tova::testing
