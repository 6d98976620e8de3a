// The privacy reads through `tovaline bridge` with a scratch home: a text snippet saved while the
// clipboard mode is "detect" becomes a private record that the preview masks and the list,
// timeline and overview show; the user's own tag edits turn it into a dismissed or manual mark.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "privacy_management/time_ranges.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scoped_env.h"

namespace tova::privacy::reading_bridge_tests {

using ::tova::testing::BridgeSession;

class ReadingBridgeTest : public ::tova::testing::AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    auto environment = env();
    environment["TZ"] = "UTC";
    bridge_ = std::make_unique<BridgeSession>(environment);
  }
  void TearDown() override {
    if (bridge_) bridge_->finish();
  }

  json::Value send(const std::string& cmd, const json::Value& args, const std::string& window = "main") {
    json::Object request;
    request.set("id", json::Value(++next_id_));
    request.set("cmd", json::Value(cmd));
    request.set("args", args);
    request.set("window", json::Value(window));
    auto lines = bridge_->send(json::Value(std::move(request)));
    EXPECT_FALSE(lines.empty()) << cmd << ": the bridge ended";
    if (lines.empty()) return json::Value();
    auto reply = json::parse(lines.back());
    EXPECT_TRUE(reply) << lines.back();
    return reply ? *reply : json::Value();
  }
  json::Value ok(const std::string& cmd, const std::string& args = "{}", const std::string& window = "main") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    json::Value reply = send(cmd, parsed ? *parsed : json::Value(json::Object{}), window);
    const json::Value* answer = reply.get("ok");
    EXPECT_TRUE(answer) << cmd << " " << args << ": " << json::to_compact(reply);
    return answer ? *answer : json::Value();
  }
  std::string error_of(const std::string& cmd, const std::string& args, const std::string& window = "main") {
    json::Value reply = send(cmd, *json::parse(args), window);
    const json::Value* error = reply.get("error");
    return error && error->is_string() ? error->as_string() : "(no error) " + json::to_compact(reply);
  }

  std::unique_ptr<BridgeSession> bridge_;
  int next_id_ = 0;
};

TEST_F(ReadingBridgeTest, DetectedSnippetIsMaskedListedCountedAndMarkedByHand) {
  json::Value settings = ok("load_settings");
  ASSERT_TRUE(settings.is_object());
  json::Value* privacy = settings.as_object().find("privacy_management");
  ASSERT_TRUE(privacy && privacy->is_object());
  privacy->as_object().set("clipboard_mode", json::Value("detect"));
  ok("save_settings", json::to_compact(json::Value(json::Object{{"settingsData", settings}})));

  ok("save_text_snippet", R"({"content":"mail me at ann@example.com today"})");
  ok("save_text_snippet", R"({"content":"nothing to hide here"})");

  json::Value page = ok("privacy_management_records", R"({"offset":0,"limit":10})");
  ASSERT_EQ(page.get("total")->as_uint(), 1u) << json::to_compact(page);
  const json::Value& entry = page.get("records")->as_array().at(0);
  const std::string id = entry.get("id")->as_string();
  EXPECT_EQ(entry.get("kind")->as_string(), "paste");
  EXPECT_EQ(entry.get("reason")->as_string(), "rules");
  EXPECT_EQ(json::to_compact(*entry.get("categories")), R"(["private_email"])");
  ASSERT_TRUE(entry.get("marked_at_ms")->is_integer());
  const std::int64_t marked = static_cast<std::int64_t>(entry.get("marked_at_ms")->as_uint());
  EXPECT_TRUE(entry.get("preview")->is_null());

  const std::string record = json::to_compact(json::Value(json::Object{{"kind", json::Value("paste")},
                                                                       {"recordId", json::Value(id)}}));
  json::Value preview = ok("privacy_management_text_preview", record);
  ASSERT_TRUE(preview.is_array()) << json::to_compact(preview);
  std::string masked;
  for (const auto& piece : preview.as_array()) masked += piece.get("text")->as_string();
  EXPECT_EQ(masked, "mail me at [REDACTED] today");
  EXPECT_EQ(json::to_compact(ok("privacy_management_record_content", record)),
            R"({"text":"mail me at ann@example.com today"})");
  EXPECT_EQ(error_of("privacy_management_record_content", record, "settings"),
            "数据格式错误：privacy_record_unavailable");
  EXPECT_EQ(json::to_compact(ok("privacy_management_record_states",
                                R"({"kind":"paste","recordIds":[")" + id + R"("]})")),
            R"({")" + id + R"(":{"tagIds":["system:private"],"privacyReviewPending":false}})");

  std::optional<std::string> day;
  {
    ::tova::testing::ScopedEnvVar tz("TZ", std::string("UTC"));
    day = local_day_key(marked);
  }
  ASSERT_TRUE(day);
  EXPECT_EQ(json::to_compact(ok("privacy_management_timeline")),
            R"({"buckets":[{"key":")" + *day + R"(","ocr":0,"paste":1,"pathRef":0}],"undated_count":0})");
  EXPECT_EQ(json::to_compact(ok("privacy_management_overview")),
            R"({"today_count":1,"total_count":1,"automatic_count":1,"pending_count":0,"model_error_count":0})");

  // Removing the tag by hand dismisses the mark: nothing is listed, nothing masked.
  ok("set_record_tags", R"({"kind":"paste","recordId":")" + id + R"(","tagIds":[]})");
  EXPECT_EQ(json::to_compact(ok("privacy_management_records", R"({"offset":0,"limit":10})")),
            R"({"total":0,"records":[]})");
  EXPECT_TRUE(ok("privacy_management_text_preview", record).is_null());
  EXPECT_EQ(error_of("privacy_management_record_content", record), "数据格式错误：privacy_record_unavailable");

  // Adding it back by hand is a manual mark: listed as such, not counted as automatic.
  ok("set_record_tags", R"({"kind":"paste","recordId":")" + id + R"(","tagIds":["system:private"]})");
  page = ok("privacy_management_records", R"({"offset":0,"limit":10})");
  ASSERT_EQ(page.get("total")->as_uint(), 1u) << json::to_compact(page);
  EXPECT_EQ(page.get("records")->as_array().at(0).get("reason")->as_string(), "manual");
  json::Value overview = ok("privacy_management_overview");
  EXPECT_EQ(overview.get("total_count")->as_uint(), 1u) << json::to_compact(overview);
  EXPECT_EQ(overview.get("automatic_count")->as_uint(), 0u) << json::to_compact(overview);
}

}  // namespace tova::privacy::reading_bridge_tests
