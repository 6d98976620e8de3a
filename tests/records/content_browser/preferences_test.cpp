// The content browser's preferences as the UI reads and saves them: defaults without a row,
// normalised orders, a browse mode refused whole, saves that keep what they are not given, a
// stored order that no longer reads, and the commands through `tovaline invoke`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/command_fixture.h"
#include "records/content_browser/commands.h"
#include "records/content_browser/preferences.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

// The full answer when nothing has been saved. Tests compare it as text, so member order, the
// order of the five names and the compact spacing all matter.
constexpr const char* kDefault = R"({"workspaceOrder":["image","paste","path","transfer","ai"],"browseMode":"separate"})";

// Commands run through the dispatcher against one in-memory view of the row: `get` and `save`
// return the answer's text, while `rows` and `stored` query the table directly, so a test can tell
// what was answered from what was written. Tests that count events start the app log themselves.
class ContentPreferencesTest : public RecordCommandTest<> {
 protected:
  void SetUp() override { start_dispatcher(store, register_content_related_commands); }

  std::string get() { return ok("get_content_preferences"); }
  std::string save(const std::string& args) { return ok("save_content_preferences", args); }
  std::int64_t rows() { return store.query_i64("SELECT count(*) FROM content_preferences"); }
  // Joins the raw columns with '|', for example `["ai"]|combined`, without normalising the order.
  // The query has no WHERE clause, so it relies on the table holding a single row.
  std::string stored() {
    auto conn = lock_writer_connection(store.storage());
    auto t = (*conn)->query_text("SELECT workspace_order || '|' || browse_mode FROM content_preferences");
    return t ? *t : std::string("none");
  }

  SeedStore store;
};

TEST_F(ContentPreferencesTest, ReadingWithoutARowAnswersDefaultsAndCreatesNothing) {
  EXPECT_EQ(get(), kDefault);
  EXPECT_EQ(rows(), 0);
  // A save that is given nothing still writes a row holding the defaults, unlike the read before
  // it, which left the table empty.
  EXPECT_EQ(save("{}"), kDefault);
  EXPECT_EQ(stored(), R"(["image","paste","path","transfer","ai"]|separate)");
  EXPECT_EQ(get(), kDefault);
}

TEST_F(ContentPreferencesTest, SavedOrdersAreNormalised) {
  struct Case {
    std::string given;
    std::string answered;
  };
  // Known names keep their first position, repeats and unknown names drop out, and missing names
  // follow in default order. So `ai, image, ai, word` becomes `ai, image`, then `paste, path,
  // transfer`. Names are case-sensitive: `Image` is unknown, which leaves the plain default.
  const std::vector<Case> cases = {
      {R"([])", R"(["image","paste","path","transfer","ai"])"},
      {R"(["ai","image","ai","word"])", R"(["ai","image","paste","path","transfer"])"},
      {R"(["Image"])", R"(["image","paste","path","transfer","ai"])"},
      {R"(["transfer","path","paste","image","ai"])", R"(["transfer","path","paste","image","ai"])"},
  };
  for (const auto& c : cases) {
    const std::string expected = R"({"workspaceOrder":)" + c.answered + R"(,"browseMode":"separate"})";
    EXPECT_EQ(save(R"({"workspaceOrder":)" + c.given + "}"), expected) << c.given;
    EXPECT_EQ(stored(), c.answered + "|separate");  // compact JSON, normalised
    EXPECT_EQ(get(), expected);
  }
}

TEST_F(ContentPreferencesTest, StoredRowsReadNormalised) {
  struct Case {
    std::string stored;
    std::string answered;
  };
  // These texts are stored as they stand, so the read has to normalise them. The spaces around
  // `[]` would disappear if a read wrote its result back.
  const std::vector<Case> cases = {
      {R"(["ai","image"])", R"(["ai","image","paste","path","transfer"])"},
      {R"(["paste","paste","other","Image"])", R"(["paste","image","path","transfer","ai"])"},
      {R"( [] )", R"(["image","paste","path","transfer","ai"])"},
  };
  for (const auto& c : cases) {
    // Writing to the table directly bypasses the save's normalisation, and the fixed key 1 makes
    // each case replace the previous row.
    store.exec("INSERT OR REPLACE INTO content_preferences VALUES (1, ?1, 'combined')", {c.stored});
    EXPECT_EQ(get(), R"({"workspaceOrder":)" + c.answered + R"(,"browseMode":"combined"})") << c.stored;
    EXPECT_EQ(stored(), c.stored + "|combined");  // reading rewrites nothing
  }
}

TEST_F(ContentPreferencesTest, EachSaveKeepsWhatItIsNotGiven) {
  save(R"({"workspaceOrder":["ai"]})");
  EXPECT_EQ(save(R"({"browseMode":"combined"})"),
            R"({"workspaceOrder":["ai","image","paste","path","transfer"],"browseMode":"combined"})");
  // A null mode counts as not given, so `combined` stays. A given order replaces the old one
  // instead of merging with it: `ai` led before, but after `["path"]` it returns to its default
  // place at the end.
  EXPECT_EQ(save(R"({"workspaceOrder":["path"],"browseMode":null})"),
            R"({"workspaceOrder":["path","image","paste","transfer","ai"],"browseMode":"combined"})");
}

TEST_F(ContentPreferencesTest, ABadBrowseModeChangesNothing) {
  start_app_log({.count_every_failure = true});
  save(R"({"workspaceOrder":["ai"]})");
  const std::string before = stored();
  for (const char* mode : {R"("Combined")", R"("")", R"("both")"}) {
    // The order sent along is valid and differs from the stored one, so an unchanged row shows
    // that the bad mode stops the whole save, not just its own column.
    EXPECT_EQ(fails("save_content_preferences", std::string(R"({"workspaceOrder":["paste"],"browseMode":)") + mode + "}"),
              "数据格式错误：content_browse_mode_invalid");
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 3u);
  // Decoding refusals end before the task: no event.
  EXPECT_FALSE(call("save_content_preferences", R"({"browseMode":1})"));
  EXPECT_FALSE(call("save_content_preferences", R"({"workspaceOrder":"ai"})"));
  EXPECT_FALSE(call("save_content_preferences", R"({"workspaceOrder":[1]})"));
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 3u);
}

TEST_F(ContentPreferencesTest, AnUnreadableStoredOrderFailsReadsUntilASaveReplacesIt) {
  start_app_log({.count_every_failure = true});
  // The order is well-formed JSON but an object instead of a list, and it still fails with the
  // JSON parse text.
  store.exec(R"(INSERT INTO content_preferences VALUES (1, '{"order":["ai"]}', 'combined'))");
  const std::string refusal = fails("get_content_preferences", "{}");
  EXPECT_TRUE(refusal.starts_with("JSON 解析失败：")) << refusal;
  // The second read must fail identically, since a failed read neither repairs nor replaces the
  // row.
  EXPECT_EQ(fails("get_content_preferences", "{}"), refusal);
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 2u);

  // A save of the mode alone replaces the unreadable order with the default one and keeps the mode
  // it does not change.
  EXPECT_EQ(save(R"({"browseMode":"separate"})"), kDefault);
  EXPECT_EQ(get(), kDefault);

  // Here the list itself is valid but its elements are numbers. The save supplies a new order, and
  // the stored `combined` must survive although the order beside it cannot be read.
  store.exec(R"(UPDATE content_preferences SET workspace_order='[1,2]', browse_mode='combined')");
  EXPECT_EQ(save(R"({"workspaceOrder":["ai"]})"),
            R"({"workspaceOrder":["ai","image","paste","path","transfer"],"browseMode":"combined"})");
}

TEST_F(ContentPreferencesTest, SaveRunsUnderTheDefaultWriteContext) {
  // A context left on the calling thread by other work is not the save's.
  AiWriteContextGuard left{AiWriteContext{.source = kWriteSourceAi}};
  // Called directly rather than through the dispatcher, so the save starts on the thread that
  // holds the guard's context. That context must still be in place afterwards.
  auto saved = save_content_preferences(store.storage(), std::vector<std::string>{"ai"}, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);
  EXPECT_EQ(store.query_i64("SELECT count(*) FROM content_preferences"), 1);
}

// The shipped executable: answers on stdout, a refusal on stderr with one log line.
class ContentPreferencesInvokeTest : public AppHomeTest {};

TEST_F(ContentPreferencesInvokeTest, SaveThenReadThroughInvoke) {
  auto saved = invoke("save_content_preferences", R"({"workspaceOrder":["ai","ai"],"browseMode":"combined"})");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  const std::string expected = R"({"workspaceOrder":["ai","image","paste","path","transfer"],"browseMode":"combined"})";
  // Parsing and re-encoding the output makes the comparison independent of how the executable lays
  // out its JSON.
  EXPECT_EQ(json::to_compact(json::parse(saved.out).value()), expected);
  auto read = invoke("get_content_preferences", "{}");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(json::to_compact(json::parse(read.out).value()), expected);

  auto refused = invoke("save_content_preferences", R"({"browseMode":"Combined"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "数据格式错误：content_browse_mode_invalid\n");
  // The count covers all three invocations, so the two successful ones must log nothing.
  EXPECT_EQ(log_lines().size(), 1u);
}

}  // namespace
}  // namespace tova::testing
