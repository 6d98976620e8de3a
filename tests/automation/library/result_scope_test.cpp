// Tool results under the scope of the moment they leave, on a seeded store: a fresh call that now
// names something hidden is reduced to its acknowledgement and the same call replayed is refused;
// tag results are rebuilt from the store, groups from the visible groups, cleanup results from
// the suggestion row, and a replayed create_tag from what its tag has become.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/result_scope.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "automation/library/scope_test_support.h"
#include "storage/store.h"

namespace tova::automation {
namespace {

using tova::testing::SeedStore;

// Taken from the shared test support, so the expected refusal text is kept in one place.
constexpr const char* kResultScopeRefused = scope_testing::kRecordUnavailable;

// Opens the workspaces, tags and groups, so what is hidden in these tests is hidden by the record
// filter. The one exception is the tag test, which switches the paste workspace off itself.
Config result_scope_config() {
  Config c = scope_testing::open_workspaces();
  c.permissions.tags = c.permissions.groups = true;
  c.record_filter.from_ms = 100;  // hides every record made before
  c.record_filter.excluded_tag_ids = {"tag-excluded"};
  return c;
}

// Parse errors in a test's own JSON are reported here, and a default value is used so that the
// test can go on.
json::Value result_scope_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Seeds a small world with a visible and a hidden example of each thing the scope judges. The
// tests then pass in a result as a tool might have returned it and look at what is let out.
class ResultScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is kept because p1 is tagged below. Its time of 1000 lies inside the filter that
    // starts at 100, while p-old with 10 lies outside.
    const auto p1 = store_.add_paste({.id = "p1", .modified_at_ms = 1000});
    store_.add_paste({.id = "p2", .modified_at_ms = 1000});
    store_.add_paste({.id = "p-old", .modified_at_ms = 10});
    store_.add_image({.id = "o1", .timestamp_ms = 1000});
    store_.add_path_ref({.id = "f1", .created_at_ms = 1000});
    store_.tag("paste", p1, store_.add_tag("tag-red", "red"));
    store_.tag("paste", p1, store_.add_tag("tag-blue", "blue"));
    // These three tags are on no record at the start. The create_tag test depends on that and
    // attaches tag-new itself partway through.
    store_.add_tag("tag-excluded", "excluded");
    store_.add_tag("tag-new", "new");
    store_.add_tag("tag-renamed", "now other");
    store_.add_group("grp", 5, "Pair");
    store_.add_group_member("paste", "p1", "grp", 0);
    store_.add_group_member("paste", "p2", "grp", 1);
    // The only member of this group is hidden, so the group itself is not among the visible ones.
    store_.add_group("grp-old", 6, "Stale");
    store_.add_group_member("paste", "p-old", "grp-old", 0);
    // Only p2 has a suggestion row, and its status is already "kept"; p1 has none. The INSERT
    // names no columns, so its values must match the table's column count and order.
    store_.exec("INSERT INTO ai_cleanup_suggestions VALUES ('paste', 'p2', 'dup', 'sha256:x', 'kept', 1)");
  }

  // The compact JSON sent, or the error's display text.
  std::string scoped(const std::string& tool, const std::string& args, const std::string& result, bool replay) {
    // The replay flag separates a call that has just run from the stored answer of an earlier one.
    // Success and error both come back as a string, so one table column can hold either.
    auto r = scope_tool_result(store_.storage(), tool, result_scope_json(args), result_scope_json(result),
                               settings_, replay);
    return r ? json::to_compact(*r) : r.error().display();
  }

  SeedStore store_;
  Config settings_ = result_scope_config();
};

// Each row gives the same call twice, fresh and replayed. A fresh call has already taken effect,
// so it is still acknowledged, without the hidden ids; a replay that names something hidden gets
// the refusal.
TEST_F(ResultScopeTest, FreshResultsAreReducedAndReplaysRefusedWhereTheyNameHiddenThings) {
  // The acknowledgement keeps the request id and says "added", even in the set_record_pins row,
  // where the result said "updated".
  const std::string bare = R"({"requestId":"r1","status":"added"})";
  struct Case {
    const char* what;
    const char* tool;
    const char* args;
    const char* result;
    std::string fresh;
    std::string replayed;
  };
  // Both strings must outlive the loop, because the table holds pointers into them through
  // c_str().
  const std::string visible_add = R"({"requestId":"r1","status":"added","kind":"paste","recordId":"p1"})";
  const std::string typed_pin = R"({"requestId":"r1","status":"updated","kind":"paste","recordIds":["p1"]})";
  // Ids and kind come from the result if it has them, otherwise from the arguments. In the third
  // row the result names none, so p1 and p-old are taken from the arguments, and the one hidden id
  // reduces the whole answer. In the favourite row with o1, reading it as a paste would find
  // nothing; the result's "ocr" makes it visible.
  const Case cases[] = {
      {"an added record outside the time filter", "add_paste_text", R"({"requestId":"r1","text":"x"})",
       R"({"requestId":"r1","status":"added","kind":"paste","recordId":"p-old"})", bare, kResultScopeRefused},
      {"an added record still visible", "add_paste_text", R"({"requestId":"r1","text":"x"})",
       visible_add.c_str(), visible_add, visible_add},
      {"the arguments' ids when the result has none", "set_record_pins",
       R"({"requestId":"r1","kind":"paste","recordIds":["p1","p-old"],"scope":"history","pinned":true})",
       R"({"requestId":"r1","status":"updated"})", bare, kResultScopeRefused},
      {"the arguments' ids all visible", "set_record_pins",
       R"({"requestId":"r1","kind":"paste","recordIds":["p1"],"scope":"history","pinned":true})", typed_pin.c_str(),
       typed_pin, typed_pin},
      {"the argument record id of a favourite", "add_favorite",
       R"({"requestId":"r1","kind":"path_ref","recordId":"f-missing"})", R"({"requestId":"r1","status":"added"})",
       bare, kResultScopeRefused},
      {"the result's kind wins over the arguments'", "add_favorite",
       R"({"requestId":"r1","kind":"paste","recordId":"o1"})",
       R"({"requestId":"r1","status":"added","kind":"ocr","recordId":"o1"})",
       R"({"requestId":"r1","status":"added","kind":"ocr","recordId":"o1"})",
       R"({"requestId":"r1","status":"added","kind":"ocr","recordId":"o1"})"},
      {"a kind that does not parse", "add_favorite", R"({"requestId":"r1","kind":"note","recordId":"p1"})",
       R"({"requestId":"r1","status":"added"})", "数据格式错误：Invalid record kind", "数据格式错误：Invalid record kind"},
      {"no kind anywhere", "list_tags", "{}", R"({"tags":[{"id":"x","name":"y"}]})",
       R"({"tags":[{"id":"x","name":"y"}]})", R"({"tags":[{"id":"x","name":"y"}]})"},
      {"a fresh create_tag passes", "create_tag", R"({"requestId":"r1","name":"excluded"})",
       R"({"requestId":"r1","status":"added","tag":{"id":"tag-excluded","name":"excluded"}})",
       R"({"requestId":"r1","status":"added","tag":{"id":"tag-excluded","name":"excluded"}})", kResultScopeRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scoped(c.tool, c.args, c.result, false), c.fresh) << c.what;
    EXPECT_EQ(scoped(c.tool, c.args, c.result, true), c.replayed) << c.what << " (replayed)";
  }
}

TEST_F(ResultScopeTest, TagRecordsAreReadAgainFromTheStore) {
  // The arguments' kind serves a result without one; each record's whole current list is sent,
  // not the tags of the request, with requestId and status as the result had them.
  const std::string args = R"({"requestId":"r2","kind":"paste","recordIds":["p1","p2"],"tagIds":["tag-red"]})";
  // Wrong on purpose: it says p1 has no tags and leaves p2 out. The store has blue and red on p1,
  // so the rebuilt answer must list both, and p2 from the arguments appears with an empty list.
  const std::string result = R"({"requestId":"r2","status":"removed","records":[{"id":"p1","tagIds":[]}]})";
  const std::string rebuilt =
      R"({"requestId":"r2","status":"removed","records":[{"id":"p1","tagIds":["tag-blue","tag-red"]},)"
      R"({"id":"p2","tagIds":[]}]})";
  EXPECT_EQ(scoped("remove_record_tags", args, result, false), rebuilt);
  EXPECT_EQ(scoped("remove_record_tags", args, result, true), rebuilt);
  // With the paste workspace closed, the records may not be listed any more. What remains is the
  // acknowledgement, whose status is "added" although the result said "removed".
  settings_.permissions.paste = false;
  EXPECT_EQ(scoped("remove_record_tags", args, result, false), R"({"requestId":"r2","status":"added"})");
}

TEST_F(ResultScopeTest, GroupResultsComeFromTheVisibleGroupsOfTheKind) {
  const std::string args = R"({"requestId":"r3","kind":"paste","name":"Pair","recordIds":["p1","p2"]})";
  // Holds an outdated name and only one of the two members. The answer expected below has the name
  // and members from the store, so only the group's id is taken from this result.
  const std::string stale = R"({"requestId":"r3","status":"added","group":{"id":"grp","name":"Old name",)"
                            R"("recordIds":["p1"]}})";
  EXPECT_EQ(scoped("create_group", args, stale, false),
            R"({"requestId":"r3","status":"added","group":{"id":"grp","name":"Pair","recordIds":["p1","p2"]}})");
  const std::string bare = R"({"requestId":"r3","status":"added"})";
  struct Case {
    const char* what;
    std::string result;
  };
  // The third case is the subtle one: grp itself is visible and p-old is not even its member in
  // the store. The ids listed in the result are checked too, so one hidden id is enough to hold
  // the group back.
  const Case hidden[] = {
      {"a group the scope does not list",
       R"({"requestId":"r3","status":"added","group":{"id":"grp-old","name":"Stale","recordIds":["p-old"]}})"},
      {"a group that does not exist",
       R"({"requestId":"r3","status":"added","group":{"id":"gone","name":"x","recordIds":[]}})"},
      {"a listed member that is hidden",
       R"({"requestId":"r3","status":"added","group":{"id":"grp","name":"Pair","recordIds":["p1","p-old"]}})"},
  };
  for (const auto& c : hidden) {
    EXPECT_EQ(scoped("create_group", args, c.result, false), bare) << c.what;
    EXPECT_EQ(scoped("create_group", args, c.result, true), kResultScopeRefused) << c.what;
  }
}

// The status in the result is not trusted, since the user may have acted on the suggestion in the
// meantime. With no row the answer is "removed"; with a row it is the row's own status.
TEST_F(ResultScopeTest, CleanupResultsReportTheSuggestionRowAsItIsNow) {
  auto args = [](const char* kind, const char* id) {
    return std::string(R"({"requestId":"r4","kind":")") + kind + R"(","recordId":")" + id +
           R"(","expectedVersion":"sha256:x","basis":"text"})";
  };
  const std::string result = R"({"requestId":"r4","kind":"paste","recordId":"p1","status":"suggested"})";
  // p1 has no suggestion row, so the stored "suggested" becomes "removed". For p2 below, the row
  // seeded as "kept" supplies the status.
  EXPECT_EQ(scoped("suggest_cleanup", args("paste", "p1"), result, true),
            R"({"requestId":"r4","kind":"paste","recordId":"p1","status":"removed"})");
  EXPECT_EQ(scoped("suggest_cleanup", args("paste", "p2"),
                   R"({"requestId":"r4","kind":"paste","recordId":"p2","status":"suggested"})", true),
            R"({"requestId":"r4","kind":"paste","recordId":"p2","status":"kept"})");
  // f1 is visible under the filter, so the error comes from its kind and not from the scope. It is
  // an error on a fresh call as well, not a reduced answer.
  EXPECT_EQ(scoped("suggest_cleanup", args("path_ref", "f1"),
                   R"({"requestId":"r4","kind":"path_ref","recordId":"f1","status":"suggested"})", false),
            "数据格式错误：AI_CLEANUP_UNSUPPORTED_KIND");
}

TEST_F(ResultScopeTest, ReplayedCreateTagFollowsWhatTheTagHasBecome) {
  // The arguments are the same every time and their name "x" matches no tag. The outcome depends
  // only on the tag in the stored result and on the store.
  auto replay = [&](const char* id, const char* name) {
    return scoped("create_tag", R"({"requestId":"r5","name":"x"})",
                  std::string(R"({"requestId":"r5","status":"added","tag":{"id":")") + id + R"(","name":")" +
                      name + R"("}})",
                  true);
  };
  // Now on a visible record: the tag as the visible list has it (its current name).
  EXPECT_EQ(replay("tag-red", "old red"), R"({"requestId":"r5","status":"added","tag":{"id":"tag-red","name":"red"}})");
  // Carried by no record under the same name: the stored result unchanged.
  EXPECT_EQ(replay("tag-new", "new"), R"({"requestId":"r5","status":"added","tag":{"id":"tag-new","name":"new"}})");
  const std::string bare = R"({"requestId":"r5","status":"added"})";
  // Renamed since, or only on hidden records, or gone: the acknowledgement alone.
  EXPECT_EQ(replay("tag-renamed", "renamed"), bare);
  // Puts tag-new on a record that the time filter hides. This has to come after the check above,
  // which needs the tag on no record. tag() takes row keys, so both are looked up from the string
  // ids.
  store_.tag("paste", store_.query_i64("SELECT item_pk FROM paste_items WHERE id = 'p-old'"),
             store_.query_i64("SELECT tag_pk FROM tags WHERE id = 'tag-new'"));
  EXPECT_EQ(replay("tag-new", "new"), bare);
  EXPECT_EQ(replay("tag-gone", "gone"), bare);
  // Excluded by the user since: refused.
  EXPECT_EQ(replay("tag-excluded", "excluded"), kResultScopeRefused);
}

}  // namespace
}  // namespace tova::automation
