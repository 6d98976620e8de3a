// resolve_ai_operation_history through `tovaline bridge` with a scratch home: AI changes made by
// the library tools on the home's store beforehand, then confirmed and undone by the command; each
// success tells the main window ("ai-workspace-changed"), also one that settled nothing, and a
// refusal tells nobody.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai_history/ai_tools.h"
#include "automation/config/model.h"
#include "automation/library/dispatch.h"
#include "automation/tools/executor.h"
#include "core/json.h"
#include "storage/db.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"

namespace tova::ai_history {
namespace {

using namespace std::chrono_literals;
using db::SqlValue;
using ::tova::testing::AppHomeTest;
using ::tova::testing::BridgeSession;

class ResolveBridgeTest : public AppHomeTest {
 protected:
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
    set_retention_settings_reader(nullptr);
  }

  // Runs the library tools as the executor does, one operation each, on the home's store. The
  // operation ids.
  std::vector<std::string> seed_ai_changes() {
    ai_tools::keep_every_record();
    const automation::Config settings = ai_tools::all_granted_ai_settings();
    auto storage = open_storage(data());
    EXPECT_TRUE(storage) << storage.error().display();
    if (!storage) return {};
    auto run = [&](const std::string& op, const std::string& tool, const std::string& args) {
      EXPECT_TRUE((*storage)->writer().conn.execute(
          "INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
          "VALUES (?1,?1,?2,?2,'f',1,'running')",
          {SqlValue(op), SqlValue(tool)}));
      {
        auto context = automation::enter_tool_write_context(op, settings);
        auto r = automation::call_workspace_tool(**storage, settings, tool, *json::parse(args));
        EXPECT_TRUE(r.ok()) << tool << ": " << (r.ok() ? "" : r.error());
      }
      EXPECT_TRUE((*storage)->writer().conn.execute("UPDATE ai_operations SET state='completed' WHERE id=?1",
                                                    {SqlValue(op)}));
    };
    run("op-add", "add_paste_text", R"({"requestId":"op-add","text":"from the assistant"})");
    auto id = (*storage)->writer().conn.query_text("SELECT id FROM paste_items");
    EXPECT_TRUE(id.ok());
    if (!id) return {};
    run("op-fav", "add_favorite", R"({"requestId":"op-fav","kind":"paste","recordId":")" + *id + R"("})");
    return {"op-add", "op-fav"};
  }

  // The reply line of one call; the AI events that came with it (or right after) go to `events`.
  json::Value call(const std::string& args, std::vector<std::string>& events) {
    auto lines = bridge_->call(++id_, "resolve_ai_operation_history", *json::parse(args));
    while (auto line = bridge_->next_line(200ms)) lines.push_back(*line);
    events.clear();
    json::Value reply;
    for (const auto& line : lines) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      if (const json::Value* event = parsed->get("event")) {
        // Start-up's own events (the clipboard collection's status) are not this command's.
        if (event->as_string().rfind("ai-", 0) != 0) continue;
        const json::Value* target = parsed->get("target");
        events.push_back(event->as_string() + "@" + (target ? target->as_string() : std::string("all")));
      } else if (parsed->get("id")) {
        reply = *parsed;
      }
    }
    return reply;
  }
  std::string query(const std::string& sql) {
    auto storage = open_storage(data());
    EXPECT_TRUE(storage) << storage.error().display();
    if (!storage) return {};
    auto text = (*storage)->writer().conn.query_text(sql);
    return text ? *text : "<" + text.error().display() + ">";
  }

  std::unique_ptr<BridgeSession> bridge_;
  int id_ = 0;
};

TEST_F(ResolveBridgeTest, ConfirmAndUndoTellTheMainWindowAndRefusalsTellNobody) {
  const auto ops = seed_ai_changes();
  ASSERT_EQ(ops.size(), 2u);
  bridge_ = std::make_unique<BridgeSession>(env());
  const std::vector<std::string> told{"ai-workspace-changed@main"};
  std::vector<std::string> events;

  EXPECT_EQ(json::to_compact(call(R"({"operationIds":["op-add"],"action":"confirm"})", events)),
            R"({"id":1,"ok":{"changed":1}})");
  EXPECT_EQ(events, told);

  json::Value refused = call(R"({"operationIds":["op-add"],"action":"Undo"})", events);
  ASSERT_TRUE(refused.get("error")) << json::to_compact(refused);
  EXPECT_EQ(refused.get("error")->as_string(), "数据格式错误：AI_HISTORY_INVALID");
  EXPECT_TRUE(events.empty());

  // The favourite of the created record is newer: undoing the creation alone is blocked by it.
  refused = call(R"({"operationIds":["op-add"],"action":"undo"})", events);
  ASSERT_TRUE(refused.get("error")) << json::to_compact(refused);
  EXPECT_EQ(refused.get("error")->as_string(), "数据格式错误：AI_HISTORY_LATER_CHANGE");
  EXPECT_TRUE(events.empty());

  EXPECT_EQ(json::to_compact(call(R"({"operationIds":["op-add","op-fav"],"changeIds":null,"action":"undo"})", events)),
            R"({"id":4,"ok":{"changed":2}})");
  EXPECT_EQ(events, told);

  // Nothing left to settle is still a success the window hears of.
  EXPECT_EQ(json::to_compact(call(R"({"operationIds":["op-add"],"action":"undo"})", events)),
            R"({"id":5,"ok":{"changed":0}})");
  EXPECT_EQ(events, told);

  EXPECT_EQ(bridge_->finish(), 0);
  bridge_.reset();
  EXPECT_EQ(query("SELECT CAST(count(*) AS TEXT) FROM paste_items"), "0");
  EXPECT_EQ(query("SELECT group_concat(status) FROM ai_changes"), "undone,undone");
}

}  // namespace
}  // namespace tova::ai_history
