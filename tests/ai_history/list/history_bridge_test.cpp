// The history list, the cleanup preview and the cleanup through `tovaline bridge` with a scratch
// home: the answers' shapes, the argument refusals and the codes as the UI receives them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"

namespace tova::ai_history::history_bridge_tests {

using ::tova::testing::BridgeSession;

// Creation times rise from op-old to op-undone, so a newest-first list is this order reversed.
// Three operations are stored as completed, and only their change rows tell them apart: confirmed
// at 2100, pending, undone at 5200. op-run has no end time and no changes.
constexpr const char* kSeed = R"SQL(
INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,ended_at_ms,state) VALUES
  ('op-old','t1','Tidy','edit_text','f',1000,2000,'completed'),
  ('op-pend','t2','Retitle','edit_text','f',3000,3100,'completed'),
  ('op-run','t3','Sort','edit_text','f',4000,NULL,'running'),
  ('op-undone','t4','Fix','edit_text','f',5000,5100,'completed');
INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,after_json,
  status,resolved_at_ms,undo_retained,sequence) VALUES
  ('c-old','op-old','ocr','r1','text','text','text:r1','Text','"a"','"b"','confirmed',2100,0,1),
  ('c-pend','op-pend','ocr','r2','text','text','text:r2','Text','"a"','"c"','pending',NULL,1,2),
  ('c-undone','op-undone','ocr','r3','text','text','text:r3','Text','"a"','"d"','undone',5200,0,3);
INSERT INTO ai_request_receipts(id,fingerprint) VALUES ('op-old','f');
)SQL";

class HistoryBridgeTest : public ::tova::testing::AppHomeTest {
 protected:
  // The order matters: the rows go in before the bridge starts, because start-up is what turns
  // op-run from running into failed. Seeded afterwards, it would still be running and both the
  // list and the cleanup counts would differ.
  void SetUp() override {
    AppHomeTest::SetUp();
    seed(kSeed);
    bridge_ = std::make_unique<BridgeSession>(env());
  }
  // GoogleTest runs this even when SetUp failed fatally, so the bridge may not exist yet.
  void TearDown() override {
    if (bridge_) bridge_->finish();
  }

  // Failures here are EXPECTs because the function returns a value, which ASSERT does not allow.
  // Unparsable args are therefore reported and replaced by an empty object, and a missing or
  // unreadable reply becomes a null value.
  json::Value send(const std::string& cmd, const std::string& args, const std::string& window) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    json::Object request;
    request.set("id", json::Value(++next_id_));
    request.set("cmd", json::Value(cmd));
    request.set("args", parsed ? *parsed : json::Value(json::Object{}));
    request.set("window", json::Value(window));
    auto lines = bridge_->send(json::Value(std::move(request)));
    EXPECT_FALSE(lines.empty()) << cmd << ": the bridge ended";
    if (lines.empty()) return json::Value();
    // The last line received is taken as the reply; any lines before it are ignored.
    auto reply = json::parse(lines.back());
    EXPECT_TRUE(reply) << lines.back();
    return reply ? *reply : json::Value();
  }
  // For calls that must succeed: an error reply fails the test with its full text and yields a
  // null value.
  json::Value ok(const std::string& cmd, const std::string& args, const std::string& window = "main") {
    json::Value reply = send(cmd, args, window);
    const json::Value* answer = reply.get("ok");
    EXPECT_TRUE(answer) << cmd << " " << args << ": " << json::to_compact(reply);
    return answer ? *answer : json::Value();
  }
  // A reply without an error string comes back marked "(no error)", so a comparison with an
  // expected code fails and shows what was answered instead.
  std::string error_of(const std::string& cmd, const std::string& args) {
    json::Value reply = send(cmd, args, "main");
    const json::Value* error = reply.get("error");
    return error && error->is_string() ? error->as_string() : "(no error) " + json::to_compact(reply);
  }
  std::string listed_ids(const json::Value& page) {
    std::string out;
    const json::Value* items = page.get("items");
    if (!items || !items->is_array()) return "(no items) " + json::to_compact(page);
    for (const auto& item : items->as_array()) out += (out.empty() ? "" : ",") + item.get("id")->as_string();
    return out;
  }

  std::unique_ptr<BridgeSession> bridge_;
  int next_id_ = 0;
};

TEST_F(HistoryBridgeTest, ListsNewestFirstWithTotalsFromAnyWindow) {
  json::Value page = ok("list_ai_operation_history", R"({"filter":{}})");
  EXPECT_EQ(listed_ids(page), "op-undone,op-run,op-pend,op-old");
  const std::string text = json::to_compact(page);
  // rfind with position 0 can only match at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(text.rfind(R"({"items":[{"id":"op-undone",)", 0), 0u) << text;
  const std::string tail = R"(],"total":4,"pendingCount":1})";
  // Without this stop, a shorter text would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

  // The items are the operations as the detail shows them.
  const json::Value& first = page.get("items")->as_array().at(0);
  // The stored state is completed; the status shown comes from the operation's only change, which
  // is undone.
  EXPECT_EQ(first.get("status")->as_string(), "undone");
  EXPECT_EQ(first.get("changeCount")->as_uint(), 1u);
  // The operation left running by an earlier run was closed as failed when the program started.
  EXPECT_EQ(page.get("items")->as_array().at(1).get("status")->as_string(), "failed");

  // op-run (failed, 4000) and op-pend (pending, 3000) match. Offset 1 skips op-run and limit 1
  // leaves op-pend, while the total still counts both matches.
  page = ok("list_ai_operation_history", R"({"filter":{"statuses":["pending","failed"],"limit":1,"offset":1}})",
            "settings");
  EXPECT_EQ(listed_ids(page), "op-pend");
  EXPECT_EQ(page.get("total")->as_uint(), 2u);
  EXPECT_EQ(page.get("pendingCount")->as_uint(), 1u);

  // A null operationIds sets no restriction, whereas the empty array in the next call matches no
  // operation at all. The pending count ignores the filter in both cases.
  page = ok("list_ai_operation_history", R"({"filter":{"changeIds":["c-old"],"operationIds":null}})");
  EXPECT_EQ(listed_ids(page), "op-old");
  page = ok("list_ai_operation_history", R"({"filter":{"operationIds":[]}})");
  EXPECT_EQ(json::to_compact(page), R"({"items":[],"total":0,"pendingCount":1})");
}

TEST_F(HistoryBridgeTest, RefusesBadFiltersAndTokens) {
  // These arguments have the right shape but break a rule, such as a range whose end equals its
  // start or a cleanup that asks for pending operations. The fifth case has a wrong token as well
  // and still reports the filter, so the filter is judged first. In the last case the filter is
  // fine and only the token fails, which is a conflict.
  const struct {
    std::string cmd, args, error;
  } cases[] = {
      {"list_ai_operation_history", R"({"filter":{"limit":0}})", "数据格式错误：AI_HISTORY_INVALID"},
      {"list_ai_operation_history", R"({"filter":{"fromMs":7,"toMs":7}})", "数据格式错误：AI_HISTORY_INVALID"},
      {"list_ai_operation_history", R"({"filter":{"statuses":["done"]}})", "数据格式错误：AI_HISTORY_INVALID"},
      {"preview_ai_history_cleanup", R"({"filter":{"statuses":["pending"]}})", "数据格式错误：AI_HISTORY_INVALID"},
      {"cleanup_ai_operation_history", R"({"filter":{"statuses":["pending"]},"previewToken":"x"})",
       "数据格式错误：AI_HISTORY_INVALID"},
      {"cleanup_ai_operation_history", R"({"filter":{},"previewToken":"00"})", "数据格式错误：AI_HISTORY_CONFLICT"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, c.args), c.error) << c.cmd << " " << c.args;

  // Arguments that are no filter, or no token, are refused before any work.
  const struct {
    std::string cmd, args, key;
  } refused[] = {
      {"list_ai_operation_history", "{}", "filter"},
      {"list_ai_operation_history", R"({"filter":{"page":1}})", "filter"},
      {"list_ai_operation_history", R"({"filter":{"offset":-1}})", "filter"},
      {"list_ai_operation_history", R"({"filter":{"statuses":null}})", "filter"},
      {"preview_ai_history_cleanup", R"({"filter":{"limit":4294967296}})", "filter"},
      {"cleanup_ai_operation_history", R"({"filter":{}})", "previewToken"},
      {"cleanup_ai_operation_history", R"({"filter":{},"previewToken":null})", "previewToken"},
  };
  for (const auto& c : refused) {
    // Only the start of the message is compared, since the detail after the colon differs from
    // case to case.
    const std::string prefix = "invalid args `" + c.key + "` for command `" + c.cmd + "`: ";
    const std::string error = error_of(c.cmd, c.args);
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << c.args << " -> " << error;
  }
  // All four operations are still listed, so none of the refused cleanup calls deleted anything.
  EXPECT_EQ(ok("list_ai_operation_history", R"({"filter":{}})").get("total")->as_uint(), 4u);
}

TEST_F(HistoryBridgeTest, CleanupDeletesThePreviewedSet) {
  // The token is the SHA-256 of the compact JSON array of the matching ids, so it changes whenever
  // the set does. op-run is among them because start-up closed it.
  json::Value preview = ok("preview_ai_history_cleanup", R"({"filter":{}})");
  // Everything resolved: the pending operation stays.
  EXPECT_EQ(json::to_compact(preview),
            R"({"count":3,"token":")" + sha256_hex_of(R"(["op-old","op-run","op-undone"])") + R"("})");
  // By resolution time: op-old was resolved at 2100.
  json::Value early = ok("preview_ai_history_cleanup", R"({"filter":{"toMs":2101}})");
  // The upper bound is exclusive, so 2101 is the smallest value that still takes in 2100.
  // op-undone, resolved at 5200, falls outside.
  EXPECT_EQ(early.get("count")->as_uint(), 1u);

  // Cleanup gets the same filter as the preview together with its token; the two must describe the
  // same set.
  const std::string token = preview.get("token")->as_string();
  json::Value removed =
      ok("cleanup_ai_operation_history", R"({"filter":{},"previewToken":")" + token + R"("})");
  EXPECT_EQ(json::to_compact(removed), R"({"removed":3})");
  json::Value page = ok("list_ai_operation_history", R"({"filter":{}})");
  EXPECT_EQ(listed_ids(page), "op-pend");
  // The same token again describes a set that no longer exists.
  EXPECT_EQ(error_of("cleanup_ai_operation_history", R"({"filter":{},"previewToken":")" + token + R"("})"),
            "数据格式错误：AI_HISTORY_CONFLICT");
  // An empty set is a valid preview, not an error: the count is 0 and the token is the hash of an
  // empty array.
  EXPECT_EQ(json::to_compact(ok("preview_ai_history_cleanup", R"({"filter":{}})")),
            R"({"count":0,"token":")" + sha256_hex_of("[]") + R"("})");
}

}  // namespace tova::ai_history::history_bridge_tests
