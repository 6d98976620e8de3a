// get_ai_operation_detail and get_ai_history_record through `tovaline bridge` with a scratch home:
// a paste item made by the library tools, read in pages against its version, and a private one
// that only the main window sees in full.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ai_history/ai_tools.h"
#include "ai_history/detail/detail_store.h"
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

using db::SqlValue;
using detail_testing::repeat;
using ::tova::testing::AppHomeTest;
using ::tova::testing::BridgeSession;

// Each test seeds the scratch home directly, then starts the bridge on it and talks to it in JSON
// requests. Seeding has to come first, as seed() opens the storage itself and lets go of it on
// return.
class DetailBridgeTest : public AppHomeTest {
 protected:
  // bridge_ is still null when a test stops before starting it. Otherwise the session must end
  // with exit code 0, so a crash on shutdown fails the test as well.
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
    set_retention_settings_reader(nullptr);
  }

  // Two text pastes, each added by its own AI operation through the library tools; the second then
  // tagged private by plain SQL. Their ids.
  std::pair<std::string, std::string> seed() {
    ai_tools::keep_every_record();
    const automation::Config settings = ai_tools::all_granted_ai_settings();
    auto storage = open_storage(data());
    EXPECT_TRUE(storage) << storage.error().display();
    // EXPECT_TRUE does not stop the function, so a failed open returns two empty ids; the tests
    // assert that the id they use is not empty before going on.
    if (!storage) return {};
    db::Connection& conn = (*storage)->writer().conn;
    // Plays one complete AI operation and returns the id of the paste it made. The operation row
    // exists as running before the tool is called, and is set to completed once the tool has
    // returned. The operation name serves as id, task id and requestId alike.
    auto run = [&](const std::string& op, const std::string& text) -> std::string {
      EXPECT_TRUE(conn.execute("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
                               "VALUES (?1,?1,'add_paste_text','add_paste_text','f',1,'running')",
                               {SqlValue(op)}));
      {
        // The write context lives to the end of this block, so the tool call runs inside it and
        // the SQL after the block does not.
        auto context = automation::enter_tool_write_context(op, settings);
        json::Object args;
        args.append("requestId", json::Value(op));
        args.append("text", json::Value(text));
        auto r = automation::call_workspace_tool(**storage, settings, "add_paste_text", json::Value(std::move(args)));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      }
      EXPECT_TRUE(conn.execute("UPDATE ai_operations SET state='completed' WHERE id=?1", {SqlValue(op)}));
      // A creation is the change of field record whose before value is JSON null, as nothing
      // existed earlier. Other changes of the same operation, such as tags, do not match.
      auto id = conn.query_text(
          "SELECT record_id FROM ai_changes WHERE operation_id=?1 AND field='record' AND before_json='null'",
          {SqlValue(op)});
      EXPECT_TRUE(id) << (id ? "" : id.error().display());
      return id ? *id : std::string();
    };
    // 4000 four-byte characters and one more: 4001 characters, so the record needs a second page
    // holding just "é".
    const std::string open = run("op-long", repeat("😀", 4000) + "é");
    const std::string secret = run("op-secret", "the secret text");
    // The tag may exist already in a new store; OR IGNORE keeps that row.
    EXPECT_TRUE(conn.execute("INSERT OR IGNORE INTO tags(id,name,name_key) VALUES ('system:private','private','private')"));
    // Links by integer keys, both looked up from the text ids. The paste turns private after its
    // operation has finished, with no further AI change recorded.
    EXPECT_TRUE(conn.execute("INSERT INTO paste_item_tags(item_pk,tag_pk) SELECT item_pk,(SELECT tag_pk FROM tags "
                             "WHERE id='system:private') FROM paste_items WHERE id=?1",
                             {SqlValue(secret)}));
    return {open, secret};
  }

  // Sends one request and waits for the reply with the same id. The window name travels with the
  // request, which is how a test speaks as a window other than main.
  json::Value call(const std::string& cmd, json::Object args, const std::string& window = "main") {
    json::Object request;
    request.append("id", json::Value(++id_));
    request.append("cmd", json::Value(cmd));
    request.append("args", json::Value(std::move(args)));
    request.append("window", json::Value(window));
    bridge_->write(json::Value(std::move(request)));
    return bridge_->reply(id_);
  }
  // Returns a reference into the reply, so callers copy it into a value: in ok(call(...)) the
  // reply is a temporary that dies at the end of the statement. The static null value gives a
  // failed call something valid to refer to.
  static const json::Value& ok(const json::Value& reply) {
    static const json::Value none;
    const json::Value* v = reply.get("ok");
    EXPECT_TRUE(v) << json::to_compact(reply);
    return v ? *v : none;
  }
  // The id of the change that created the record in the operation's detail.
  static std::string creation_change(const json::Value& detail) {
    // Relies on id and field staying readable in a concealed detail, since the private test uses
    // it for hidden changes too.
    for (const json::Value& c : detail.get("changes")->as_array())
      if (c.get("field")->as_string() == "record") return c.get("id")->as_string();
    ADD_FAILURE() << "no creation change in " << json::to_compact(detail);
    return {};
  }

  std::unique_ptr<BridgeSession> bridge_;
  int id_ = 0;
};

TEST_F(DetailBridgeTest, AnAiAddIsShownAndItsRecordReadInPages) {
  const auto [open, secret] = seed();
  ASSERT_FALSE(open.empty());
  bridge_ = std::make_unique<BridgeSession>(env());

  const json::Value detail = ok(call("get_ai_operation_detail", {{"id", json::Value("op-long")}}));
  EXPECT_EQ(detail.get("id")->as_string(), "op-long");
  // The operation itself is completed, but its changes still await a decision, and the reported
  // status follows them.
  EXPECT_EQ(detail.get("status")->as_string(), "pending");
  EXPECT_GE(detail.get("changeCount")->as_uint(), 1u);
  // Nothing has been confirmed or undone yet, so the pending count equals the full count, however
  // many changes the tool recorded.
  EXPECT_EQ(detail.get("pendingChangeCount")->as_uint(), detail.get("changeCount")->as_uint());
  const std::string change = creation_change(detail);

  // No offset is sent, so reading starts at 0, where no version is required.
  const json::Value first = ok(call("get_ai_history_record", {{"changeId", json::Value(change)}}));
  EXPECT_EQ(first.get("kind")->as_string(), "paste");
  EXPECT_EQ(first.get("text")->as_string(), repeat("😀", 4000));
  EXPECT_EQ(first.get("totalCharacters")->as_uint(), 4001u);
  EXPECT_EQ(first.get("nextOffset")->as_uint(), 4000u);
  const json::Value version = *first.get("version");

  // The version from the first page goes back unchanged. An explicit null for revealPrivate is
  // accepted like a left-out argument.
  const json::Value second = ok(call("get_ai_history_record", {{"changeId", json::Value(change)},
                                                               {"offset", json::Value(4000)},
                                                               {"expectedVersion", version},
                                                               {"revealPrivate", json::Value(nullptr)}}));
  EXPECT_EQ(second.get("text")->as_string(), "é");
  EXPECT_TRUE(second.get("nextOffset")->is_null());

  // An offset above 0 without expectedVersion is refused, even though change and record exist.
  const json::Value refused = call("get_ai_history_record", {{"changeId", json::Value(change)}, {"offset", json::Value(1)}});
  ASSERT_TRUE(refused.get("error")) << json::to_compact(refused);
  EXPECT_EQ(refused.get("error")->as_string(), "数据格式错误：AI_HISTORY_INVALID");

  // Errors arrive under the key error as display text, not under ok.
  const json::Value missing = call("get_ai_operation_detail", {{"id", json::Value("no-such-operation")}});
  ASSERT_TRUE(missing.get("error")) << json::to_compact(missing);
  EXPECT_EQ(missing.get("error")->as_string(), "数据格式错误：AI_HISTORY_NOT_FOUND");
}

TEST_F(DetailBridgeTest, OnlyTheMainWindowMayRevealPrivateRecords) {
  const auto [open, secret] = seed();
  ASSERT_FALSE(secret.empty());
  bridge_ = std::make_unique<BridgeSession>(env());

  struct Case {
    std::string window;
    bool reveal;
    bool shown;
  };
  // Revealing takes both the request flag and the main window. The settings window asks for it and
  // gets a concealed answer, not an error, the same as main without the flag.
  const Case cases[] = {{"main", true, true}, {"main", false, false}, {"settings", true, false}};
  for (const Case& c : cases) {
    const json::Value detail = ok(call("get_ai_operation_detail",
                                       {{"id", json::Value("op-secret")}, {"revealPrivate", json::Value(c.reveal)}},
                                       c.window));
    const std::string change = creation_change(detail);
    for (const json::Value& ch : detail.get("changes")->as_array()) {
      // Concealment removes the content but not the fact: isPrivate is true whether or not the
      // values are shown.
      EXPECT_TRUE(ch.get("isPrivate")->as_bool()) << c.window;
      // Compares two truths: the label must be the placeholder exactly when the record is hidden.
      // With shown=true both sides are false, with shown=false both are true.
      EXPECT_EQ(ch.get("label")->as_string() == "Private record", !c.shown) << c.window << " " << c.reveal;
      EXPECT_EQ(ch.get("after")->is_null(), !c.shown) << c.window << " " << c.reveal;
    }
    // The record command applies the same rule by itself. A change id obtained from a concealed
    // detail does not open the content.
    const json::Value record = ok(call("get_ai_history_record",
                                       {{"changeId", json::Value(change)}, {"revealPrivate", json::Value(c.reveal)}},
                                       c.window));
    if (c.shown)
      EXPECT_EQ(record.get("text")->as_string(), "the secret text");
    else
      EXPECT_EQ(json::to_compact(record), "{\"concealed\":true}") << c.window << " " << c.reveal;
  }
}

}  // namespace
}  // namespace tova::ai_history
