// The cleanup review through `tovaline bridge` with a scratch home: an outside AI client adds an
// image through the automation endpoint and suggests it for cleanup; the user lists the suggestion,
// reads the record and sees its image from the main window only, and keeps it after approving the
// AI's pending changes of the record, which the main window hears of.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/config/model.h"
#include "automation/state/save.h"
#include "core/base64.h"
#include "core/json.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/http_probe.h"
#include "support/loopback.h"
#include "support/scratch.h"
#include "core/program_path.h"

namespace tova::ai_history {
namespace {

using namespace std::chrono_literals;
namespace probe = ::tova::automation::probe;
using ::tova::testing::BridgeSession;
using ::tova::testing::ProcessResult;
using ::tova::testing::run_process;

// SetUp saves this token in the settings and tool() sends it with its posts, so both sides must
// use the same constant.
constexpr std::string_view kReviewBridgeToken = "3c9e1a7f05b24d6e8a19c2d4e6f8b0a15d7e9c1f3a5b7d9e0c2e4f6a8b1d3c5e";
// A 1×1 PNG.
constexpr std::string_view kReviewPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Runs one bridge process on a scratch home and reaches it three ways: tool() posts to the
// automation endpoint as the AI client, command() sends a request in the name of a window, and
// sql() looks at the database from outside.
class CleanupReviewBridgeTest : public ::tova::testing::AppHomeTest {
 protected:
  // The order matters: the settings are saved before the bridge starts, so that it finds the port,
  // the token and the permissions when it comes up, and the test body runs once the port accepts
  // connections.
  void SetUp() override {
    AppHomeTest::SetUp();
    port_ = ::tova::testing::unused_loopback_port();
    ASSERT_NE(port_, 0);
    files_ = dir_.path() / "files";
    std::filesystem::create_directories(files_);
    auto png = base64::decode(kReviewPngBase64);
    ASSERT_TRUE(png);
    png_.assign(png->begin(), png->end());
    ::tova::testing::write_file(files_ / "dot.png", png_);

    automation::Config config;
    config.ai_enabled = true;
    config.port = port_;
    config.token = std::string(kReviewBridgeToken);
    // add_image is given a path inside files_, so that folder has to be on the list.
    config.allowed_folders = {files_.string()};
    // A reference into config, so the lines below change what is saved.
    automation::Permissions& p = config.permissions;
    p.images = p.paste = true;
    p.read_text = {true, true};
    p.image_paths = {true, true};
    // The two actions the tool calls of the test need: add_image creates a record and
    // suggest_cleanup proposes its removal.
    p.actions.create_records = p.actions.suggest_cleanup = true;
    ASSERT_TRUE(automation::save_automation_settings(config, data()));
    bridge_ = std::make_unique<BridgeSession>(env());
    // The process comes up in its own time, so the port is tried every 20 ms for up to 20 seconds.
    // A failed assertion here leaves SetUp, and gtest then skips the test body but still runs
    // TearDown.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!probe::RawConnection(port_).connected()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the endpoint never accepted";
      std::this_thread::sleep_for(20ms);
    }
  }
  // bridge_ is still null when SetUp failed before starting the process; otherwise the bridge has
  // to end with exit code 0.
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  // One tool call through the endpoint: its structured result, or the refusal's text as a string.
  json::Value tool(const std::string& name, json::Object arguments) {
    json::Object params{{"name", name}, {"arguments", json::Value(std::move(arguments))}};
    json::Object call{{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", "tools/call"}, {"params", json::Value(params)}};
    const probe::HttpReply reply =
        probe::exchange(port_, probe::mcp_post(port_, kReviewBridgeToken, json::to_compact(json::Value(call))));
    // A refusal by a tool is expected to arrive with status 200 too; it is told apart below by
    // isError.
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = json::parse(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    const json::Value* result = parsed ? parsed->get("result") : nullptr;
    // A reply without a result, such as a JSON-RPC error, fails the test and gives a null value.
    // The fatal ASSERT macros cannot be used here, since they return without a value.
    if (!result) {
      ADD_FAILURE() << name << ": " << reply.body;
      return json::Value();
    }
    if (json::member_is_true(*result, "isError"))
      return json::Value(result->get("content")->as_array().at(0).get("text")->as_string());
    return *result->get("structuredContent");
  }
  // One command from `window`: its reply object; the events that came with it are kept.
  json::Value command(const std::string& name, const json::Value& args, const std::string& window = "main") {
    // The window's name is part of the request, so the test chooses who is asking.
    json::Object request{{"id", ++next_id_}, {"cmd", name}, {"args", args}, {"window", window}};
    const std::vector<std::string> lines = bridge_->send(json::Value(std::move(request)));
    json::Value reply;
    // The lines mix events with the reply. Events go to events_, a line with an id becomes the
    // reply, and lines that are not JSON are skipped; without a reply the value stays null.
    for (const std::string& line : lines) {
      auto value = json::parse(line);
      if (!value) continue;
      if (value->get("event")) events_.push_back(*value);
      else if (value->get("id")) reply = *value;
    }
    return reply;
  }
  json::Value ok(const std::string& name, const json::Value& args, const std::string& window = "main") {
    json::Value reply = command(name, args, window);
    const json::Value* answer = reply.get("ok");
    EXPECT_TRUE(answer) << name << ": " << json::to_compact(reply);
    return answer ? *answer : json::Value();
  }
  // When the command did not fail with a string, the text returned begins with "(no error)" and
  // holds the whole reply, so a comparison with an error code fails and shows what came instead.
  std::string error_of(const std::string& name, const json::Value& args, const std::string& window = "main") {
    json::Value reply = command(name, args, window);
    const json::Value* error = reply.get("error");
    return error && error->is_string() ? error->as_string() : "(no error) " + json::to_compact(reply);
  }
  // One query on the data folder's database through the sqlite3 program.
  std::string sql(const std::string& query) const {
    // The running bridge uses the same database, so sqlite3 is told to wait up to 5000 ms for a
    // lock instead of failing at once. Its output ends each row with a newline, which the expected
    // strings include.
    const ProcessResult r =
        run_process(find_program_on_path("sqlite3").value_or("sqlite3"), {"-cmd", ".timeout 5000", (data() / kDatabaseFileName).string(), query}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The name and the target must both match; an event without a target does not count.
  bool saw_main_event(std::string_view name) const {
    for (const json::Value& e : events_)
      if (e.get("event")->as_string() == name && e.get("target") && e.get("target")->as_string() == "main") return true;
    return false;
  }

  std::uint16_t port_ = 0;
  std::filesystem::path files_;
  std::string png_;
  std::unique_ptr<BridgeSession> bridge_;
  // Collected over all commands so far, until the test clears it.
  std::vector<json::Value> events_;
  // Shared by tool() and command(), and raised before use, so the first request has id 1 and no id
  // is used twice.
  int next_id_ = 0;
};

// One long run in which later steps use what earlier ones returned: the record's id, its version
// and the time of the suggestion.
TEST_F(CleanupReviewBridgeTest, ASuggestionMadeByTheAiIsListedReadShownAndKept) {
  // The AI adds an image, looks at it and suggests cleaning it up.
  const json::Value added = tool("add_image", {{"requestId", "add-1"}, {"path", (files_ / "dot.png").string()}});
  ASSERT_TRUE(added.get("recordId")) << json::to_compact(added);
  const std::string id = added.get("recordId")->as_string();
  const json::Value listed_by_ai = tool("list_records", {{"kind", "ocr"}});
  ASSERT_TRUE(listed_by_ai.get("records")) << json::to_compact(listed_by_ai);
  // The scratch home holds one image, so the first record listed is the one just added. Its
  // version goes into the suggestion and later into the review.
  const std::string version = listed_by_ai.get("records")->as_array().at(0).get("contentVersion")->as_string();
  const json::Value seen = tool("get_record_image_path", {{"kind", "ocr"}, {"recordId", id}});
  ASSERT_TRUE(seen.get("path")) << json::to_compact(seen);
  const json::Value suggested = tool("suggest_cleanup", {{"requestId", "clean-1"},
                                                         {"kind", "ocr"},
                                                         {"recordId", id},
                                                         {"expectedVersion", version},
                                                         {"reason", "  a stray dot  "},
                                                         {"basis", "image"}});
  ASSERT_TRUE(suggested.get("status")) << json::to_compact(suggested);

  // The list, from any window.
  const json::Value page = ok("list_ai_cleanup_suggestions", json::Object{{"offset", 0}}, "settings");
  ASSERT_EQ(json::to_compact(*page.get("total")), "1") << json::to_compact(page);
  const json::Value& entry = page.get("records")->as_array().at(0);
  EXPECT_EQ(entry.get("id")->as_string(), id);
  // The reason was sent with two blanks on either side and comes back trimmed.
  EXPECT_EQ(entry.get("reason")->as_string(), "a stray dot");
  EXPECT_EQ(entry.get("contentVersion")->as_string(), version);
  EXPECT_FALSE(entry.get("contentChanged")->as_bool());
  EXPECT_FALSE(entry.get("concealed")->as_bool());
  // The time is taken from the list, as a user interface would do it; it pins the later reads and
  // the keep to this very suggestion.
  const std::int64_t at = static_cast<std::int64_t>(entry.get("createdAtMs")->as_uint());
  const json::Object address{
      {"kind", "ocr"}, {"recordId", id}, {"suggestedAtMs", at}, {"expectedVersion", version}};
  // Reading the record takes an offset as well, while the image and the keep take the plain
  // address, so the offset goes into a copy.
  json::Object with_offset = address;
  with_offset.set("offset", 0);

  // Reading: the main window only.
  const json::Value view = ok("get_ai_cleanup_record", json::Value(with_offset));
  EXPECT_TRUE(view.get("exists")->as_bool()) << json::to_compact(view);
  EXPECT_EQ(view.get("version")->as_string(), version);
  ASSERT_TRUE(view.get("imageAssetFilePk")->is_integer()) << json::to_compact(view);
  // "main-2" shows that a label merely beginning with "main" is refused too.
  for (const char* window : {"settings", "main-2"}) {
    EXPECT_EQ(error_of("get_ai_cleanup_record", json::Value(with_offset), window), "AI_CLEANUP_ACCESS_DENIED");
    EXPECT_EQ(error_of("get_ai_cleanup_image", json::Value(address), window), "AI_CLEANUP_ACCESS_DENIED");
  }
  // Sent through command() and not ok(), because the image's reply carries a "bytes" member in
  // base64 where others have "ok".
  const json::Value shown = command("get_ai_cleanup_image", json::Value(address));
  ASSERT_TRUE(shown.get("bytes")) << json::to_compact(shown);
  auto bytes = base64::decode(shown.get("bytes")->as_string());
  ASSERT_TRUE(bytes);
  std::ifstream stored(seen.get("path")->as_string(), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string stored_bytes((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), stored_bytes);
  // P is not a hex digit, so the escape ends after 89 and the literal is four bytes long, the
  // start of the PNG signature.
  EXPECT_EQ(stored_bytes.substr(0, 4), "\x89PNG");

  // Keeping: the AI's changes of the record wait for the user's approval.
  json::Object keep = address;
  EXPECT_EQ(error_of("keep_ai_cleanup_record", json::Value(keep)), "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(sql("SELECT state FROM ai_cleanup_suggestions;"), "suggested\n");
  json::Array approved;
  std::string pending = sql("SELECT id FROM ai_changes WHERE record_id='" + id + "' AND status='pending';");
  // Splits the output into one id per line and relies on the newline after the last row. For
  // "a\nb\n" the ends are found at 1 and 3, and at_line goes 0, 2, 4, where 4 is the size and ends
  // the loop.
  for (std::size_t at_line = 0; at_line < pending.size();) {
    const std::size_t end = pending.find('\n', at_line);
    approved.push_back(pending.substr(at_line, end - at_line));
    at_line = end + 1;
  }
  ASSERT_FALSE(approved.empty());
  keep.set("aiReview", json::Object{{"changeIds", json::Value(approved)}});
  // Drops the events of the earlier steps, so the check below can be met only by what arrives from
  // the keep onwards.
  events_.clear();
  EXPECT_EQ(json::to_compact(ok("keep_ai_cleanup_record", json::Value(keep), "settings")), R"({"kept":true})");
  // The event may follow the reply: a later command's lines bring it at the latest.
  const json::Value after = ok("list_ai_cleanup_suggestions", json::Object{{"offset", 0}});
  EXPECT_TRUE(saw_main_event("ai-workspace-changed"));
  EXPECT_EQ(json::to_compact(after), R"({"records":[],"total":0})");
  // SQLite prints the comparison as 1 when the kept row still has the version the user saw, and
  // sqlite3 puts a bar between the columns.
  EXPECT_EQ(sql("SELECT state, content_version = '" + version + "' FROM ai_cleanup_suggestions;"), "kept|1\n");
  // The same address that could be read before finds nothing once the suggestion is kept.
  EXPECT_EQ(error_of("get_ai_cleanup_record", json::Value(with_offset)), "数据格式错误：AI_CLEANUP_NOT_FOUND");

  // The AI may not suggest the unchanged record again.
  const json::Value again = tool("suggest_cleanup", {{"requestId", "clean-2"},
                                                     {"kind", "ocr"},
                                                     {"recordId", id},
                                                     {"expectedVersion", version},
                                                     {"reason", "still a dot"},
                                                     {"basis", "image"}});
  // tool() gives a string only for a refusal; a success would be an object here.
  ASSERT_TRUE(again.is_string()) << json::to_compact(again);
  EXPECT_NE(again.as_string().find("AI_CLEANUP_KEPT_BY_USER"), std::string::npos) << again.as_string();
}

}  // namespace
}  // namespace tova::ai_history
