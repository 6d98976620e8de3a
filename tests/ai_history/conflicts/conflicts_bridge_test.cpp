// get_ai_edit_conflicts through `tovaline bridge` with a scratch home: the AI tags two paste items
// (the tool executor's write context and the tag tool, in process, before the bridge starts); the
// user's removal of one of those tags is refused until its edit carries exactly the change ids the
// command reports for it, and then leaves the other tag's changes pending.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/dispatch.h"
#include "automation/tools/executor.h"
#include "core/json.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"

namespace tova::testing {
namespace {

class ConflictsBridgeTest : public AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    seed(
        "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1,'text',1),(2,'text',1);"
        "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path) VALUES "
        "(1,1,'assets/paste/a'),(2,2,'assets/paste/b');"
        "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
        "modified_at_ms, unknown_json) VALUES "
        "('p1','text','one',1,'p1.txt',3,1,1000,'{}'),('p2','text','two',2,'p2.txt',3,1,1000,'{}');"
        "INSERT INTO tags(id, name, name_key) VALUES ('tag-a','A','a'),('tag-b','B','b');"
        "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
        "VALUES ('op-tags','t','t','add_record_tags','f',1,'done');");
    {
      auto storage = open_storage(data());
      ASSERT_TRUE(storage) << storage.error().display();
      automation::Config settings;
      settings.ai_enabled = true;
      settings.permissions.paste = settings.permissions.tags = true;
      auto context = automation::enter_tool_write_context("op-tags", settings);
      auto tagged = automation::call_workspace_tool(
          **storage, settings, "add_record_tags",
          *json::parse(R"({"requestId":"r","kind":"paste","recordIds":["p1","p2"],"tagIds":["tag-a","tag-b"]})"));
      ASSERT_TRUE(tagged) << tagged.error();
    }
    bridge_ = std::make_unique<BridgeSession>(env(), std::vector<std::string>{"bridge"});
  }
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  json::Value call(const std::string& cmd, const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto lines = bridge_->call(++id_, cmd, parsed ? *parsed : object());
    EXPECT_FALSE(lines.empty()) << cmd;
    if (lines.empty()) return json::Value();
    auto reply = json::parse(lines.back());
    return reply ? *reply : json::Value();
  }
  // The answer as compact JSON, or "error: " and the error text.
  std::string answer(const std::string& cmd, const std::string& args) {
    const json::Value reply = call(cmd, args);
    if (const json::Value* ok = reply.get("ok")) return json::to_compact(*ok);
    const json::Value* error = reply.get("error");
    return "error: " + (error && error->is_string() ? error->as_string() : json::to_compact(reply));
  }
  // The ids of the reported changes, in order.
  std::vector<std::string> reported(const std::string& targets) {
    auto parsed = json::parse(answer("get_ai_edit_conflicts", R"({"targets":)" + targets + "}"));
    std::vector<std::string> ids;
    if (!parsed || !parsed->get("changes")) {
      ADD_FAILURE() << targets;
      return ids;
    }
    for (const auto& change : parsed->get("changes")->as_array()) ids.push_back(change.get("id")->as_string());
    EXPECT_EQ(parsed->get("count")->as_uint(), ids.size());
    return ids;
  }
  static std::string review(const std::vector<std::string>& ids) {
    json::Array list;
    for (const auto& id : ids) list.push_back(json::Value(id));
    return R"(,"aiReview":{"changeIds":)" + json::to_compact(json::Value(std::move(list))) + "}";
  }

  std::unique_ptr<BridgeSession> bridge_;
  int id_ = 0;
};

TEST_F(ConflictsBridgeTest, TheReportedIdsLetTheRefusedEditThrough) {
  const std::string remove_a = R"({"kind":"paste","recordIds":["p1","p2"],"tagIds":["tag-a"],"action":"remove")";
  const std::string targets = R"([{"kind":"paste","recordIds":["p1","p2"],"fields":["tags"],"tagIds":["tag-a"]}])";
  const std::vector<std::string> ids = reported(targets);
  ASSERT_EQ(ids.size(), 2u);
  const std::vector<std::string> every_tag = reported(R"([{"kind":"paste","recordIds":["p1","p2"],"fields":["tags"]}])");
  ASSERT_EQ(every_tag.size(), 4u);

  EXPECT_EQ(answer("mutate_records_tags", remove_a + "}"), "error: SQLite 错误：AI_REVIEW_REQUIRED");
  // Each reported change is needed: leaving either out is refused again.
  for (const auto& left_out : ids) {
    std::vector<std::string> some;
    for (const auto& id : ids)
      if (id != left_out) some.push_back(id);
    EXPECT_EQ(answer("mutate_records_tags", remove_a + review(some) + "}"), "error: SQLite 错误：AI_REVIEW_REQUIRED");
  }
  EXPECT_EQ(answer("mutate_records_tags", remove_a + review(ids) + "}"),
            R"([{"id":"p1","tagIds":["tag-b"]},{"id":"p2","tagIds":["tag-b"]}])");
  // The approved changes are gone from the report; the other tag's are still there.
  EXPECT_TRUE(reported(targets).empty());
  std::vector<std::string> rest;
  for (const auto& id : every_tag)
    if (id != ids[0] && id != ids[1]) rest.push_back(id);
  EXPECT_EQ(reported(R"([{"kind":"paste","recordIds":["p1","p2"],"fields":["tags"]}])"), rest);
  EXPECT_EQ(answer("get_ai_edit_conflicts", R"({"targets":[{"kind":"paste","recordIds":[],"fields":[],"x":1}]})")
                .rfind("error: invalid args `targets`", 0),
            0u);
}

}  // namespace
}  // namespace tova::testing
