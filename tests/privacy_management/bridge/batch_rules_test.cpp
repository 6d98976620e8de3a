// Batch jobs through `tovaline bridge` with a scratch home: text snippets saved with the checks
// off, then a rules batch that marks the one with an address, its progress by status and events,
// and the refusals the commands answer as plain codes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"

namespace tova::testing {
namespace {

using namespace std::chrono_literals;

class BatchBridgeTest : public AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    bridge_ = std::make_unique<BridgeSession>(env(), std::vector<std::string>{"bridge"});
  }
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  // The reply; the events before it are kept.
  json::Value call(const std::string& cmd, const std::string& args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto lines = bridge_->call(++id_, cmd, parsed ? *parsed : object());
    EXPECT_FALSE(lines.empty()) << cmd;
    if (lines.empty()) return json::Value();
    auto reply = json::parse(lines.back());
    lines.pop_back();
    for (auto& line : lines) events_.push_back(std::move(line));
    return reply ? *reply : json::Value();
  }
  json::Value ok(const std::string& cmd, const std::string& args = "{}") {
    json::Value reply = call(cmd, args);
    const json::Value* answer = reply.get("ok");
    EXPECT_TRUE(answer) << cmd << " " << args << ": " << json::to_compact(reply);
    return answer ? *answer : json::Value();
  }
  std::string error_of(const std::string& cmd, const std::string& args) {
    json::Value reply = call(cmd, args);
    const json::Value* error = reply.get("error");
    return error && error->is_string() ? error->as_string() : "(no error) " + json::to_compact(reply);
  }
  std::string save(const std::string& content) {
    json::Value answer = ok("save_text_snippet", json::to_compact(json::Value(json::Object{{"content", json::Value(content)}})));
    return json::to_compact(answer);
  }
  // Polls the status until the job has ended.
  json::Value wait_final() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    json::Value status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = ok("privacy_management_batch_status");
      const json::Value* phase = status.get("phase");
      if (phase && phase->is_string() &&
          (phase->as_string() == "completed" || phase->as_string() == "failed" || phase->as_string() == "cancelled"))
        return status;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the job did not end: " << json::to_compact(status);
    return status;
  }
  // Payloads of one event name among the lines read so far (and any waiting output).
  std::vector<std::string> payloads(const std::string& name) {
    while (auto line = bridge_->next_line(200ms)) events_.push_back(*line);
    std::vector<std::string> out;
    for (const auto& line : events_) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      const json::Value* event = parsed->get("event");
      if (!event || !event->is_string() || event->as_string() != name) continue;
      const json::Value* payload = parsed->get("payload");
      out.push_back(payload ? json::to_compact(*payload) : "");
    }
    return out;
  }
  std::string query(const std::string& sql) {
    auto storage = open_storage(data());
    EXPECT_TRUE(storage) << storage.error().display();
    if (!storage) return {};
    auto conn = lock_read_connection(**storage);
    EXPECT_TRUE(conn);
    auto text = (**conn).query_text(sql);
    return text ? *text : "<" + text.error().display() + ">";
  }

  std::unique_ptr<BridgeSession> bridge_;
  std::vector<std::string> events_;
  int id_ = 0;
};

std::string member(const json::Value& v, const std::string& key) {
  const json::Value* m = v.get(key);
  return m ? json::to_compact(*m) : "<missing>";
}

TEST_F(BatchBridgeTest, ARulesBatchMarksTheRecordWithAnAddress) {
  save("write to jordan@example.com today");
  save("nothing private here");
  EXPECT_EQ(json::to_compact(ok("privacy_management_batch_status")), "null");
  json::Value preview = ok("privacy_management_batch_preview", R"({"filter":{"kinds":["paste"]}})");
  EXPECT_EQ(member(preview, "total"), "2");
  EXPECT_EQ(member(preview, "has_private"), "false");
  json::Value started = ok("privacy_management_batch_start", R"({"filter":{"kinds":["paste"]}})");
  EXPECT_EQ(member(started, "phase"), "\"preparing\"");
  json::Value done = wait_final();
  EXPECT_EQ(member(done, "phase"), "\"completed\"") << json::to_compact(done);
  EXPECT_EQ(member(done, "job_id"), member(started, "job_id"));
  EXPECT_EQ(member(done, "engine"), "\"rules\"");
  EXPECT_EQ(member(done, "total"), "2");
  EXPECT_EQ(member(done, "checked"), "2");
  EXPECT_EQ(member(done, "matched"), "1");
  EXPECT_EQ(member(done, "marked"), "1");
  // The finished job is sent again, unchanged, on cancel.
  EXPECT_EQ(json::to_compact(ok("privacy_management_batch_cancel", R"({"jobId":)" + member(started, "job_id") + "}")),
            json::to_compact(done));
  auto changed = payloads("privacy-management-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_NE(changed.back().find(R"({"kind":"paste","ids":[")"), std::string::npos) << changed.back();
  auto progress = payloads("privacy-management-batch-changed");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), json::to_compact(started));
  ASSERT_EQ(bridge_->finish(), 0);
  bridge_.reset();
  EXPECT_EQ(query("SELECT group_concat(json_extract(p.unknown_json,'$.privacyManagement.reason'),',') FROM "
                  "paste_items p JOIN paste_item_tags l ON l.item_pk=p.item_pk JOIN tags t ON t.tag_pk=l.tag_pk "
                  "WHERE t.id='system:private'"),
            "rules");
}

TEST_F(BatchBridgeTest, RefusalsArePlainCodes) {
  EXPECT_EQ(error_of("privacy_management_batch_start", R"({"filter":{"kinds":[]}})"), "privacy_batch_invalid_filter");
  EXPECT_EQ(error_of("privacy_management_batch_start", R"({"filter":{"kinds":["paste"],"start_ms":1}})"),
            "privacy_batch_invalid_filter");
  EXPECT_EQ(error_of("privacy_management_batch_cancel", R"({"jobId":"privacy-batch-1-1"})"),
            "privacy_batch_job_not_found");
  // The model switched on but not installed.
  ok("save_settings", R"({"settingsData":{"privacy_management":{"model_enabled":true}}})");
  EXPECT_EQ(error_of("privacy_management_batch_start", R"({"filter":{"kinds":["ocr"]}})"),
            "privacy_batch_model_not_ready");
  EXPECT_EQ(json::to_compact(ok("privacy_management_batch_status")), "null");
}

}  // namespace
}  // namespace tova::testing
