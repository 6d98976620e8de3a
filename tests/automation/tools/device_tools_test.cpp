// The device road through the executor: every tool that is not a library tool reaches its own
// flow with the installed LAN services, the grants each one needs, and the two guide tools handed
// to the in-app assistant.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/catalogue/catalogue.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/protocol/mcp.h"
#include "automation/state/lock.h"
#include "automation/tools/assistant_services.h"
#include "automation/tools/device_call.h"
#include "automation/tools/device_services.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/device_road_settings.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/executor.h"
#include "commands/managed_state.h"
#include "lan_sync/lan_state.h"
#include "core/events.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

using tova::testing::DeviceTwin;
using tova::testing::ScratchDir;
using tova::testing::SeedStore;

constexpr std::string_view kRoadDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change permissions.";
constexpr std::string_view kRoadNoConnection = "No active device connection; connect devices in Tovaline first";
constexpr std::string_view kRoadUnknownBatch = "Unknown file operation in this application session";

json::Value road_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

Config road_config(bool transfer) {
  Config config;
  config.ai_enabled = true;
  config.token = std::string(64, 'a');
  config.permissions = Permissions{};
  config.permissions.transfer = transfer;
  return config;
}

// One call of each of the ten tools, with arguments its flow accepts as far as a session is needed.
struct RoadCall {
  std::string_view tool;
  std::string_view arguments;
};
constexpr RoadCall kRoadCalls[] = {
    {"get_ai_access", "{}"},
    {"list_devices", "{}"},
    {"fill_text", R"({"requestId":"t-1","text":"hello"})"},
    {"send_text", R"({"requestId":"t-2","text":"hello"})"},
    {"send_files", R"({"requestId":"f-1","paths":["/no/such/file"]})"},
    {"get_transfer", R"({"requestId":"f-1"})"},
    {"cancel_transfer", R"({"requestId":"f-1"})"},
    {"find_files", "{}"},
    {"search_app_guide", R"({"query":"lan"})"},
    {"get_settings_diagnosis", "{}"},
};

class DeviceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    save(road_config(true));
    states_.manage(automation_);
    states_.manage(std::make_shared<StorageState>(store_.state()));
    states_.manage(std::make_shared<LanSyncState>());
    set_device_transfer_services(twin_);
    set_assistant_services(tova::testing::assistant_services_twin());
    listener_ = tova::events().add_listener([this](std::string_view name, const json::Value&, std::string_view) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name);
    });
  }
  void TearDown() override {
    tova::events().remove_listener(listener_);
    set_device_transfer_services(nullptr);
    set_assistant_services({});
    set_config_dir_override(std::nullopt);
  }

  void save(const Config& config) { save_device_road_settings(*automation_, config, config_.path()); }
  std::string call(std::string_view tool, std::string_view arguments) {
    auto r = tools::call_automation_tool(AppHandle{&states_, nullptr}, tool, road_json(arguments));
    return r ? json::to_compact(*r) : "error: " + r.error();
  }
  std::vector<std::string> seen_events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  ScratchDir config_;
  SeedStore store_;
  StateRegistry states_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  std::shared_ptr<DeviceTwin> twin_ = std::make_shared<DeviceTwin>();
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST(DeviceRoadNames, EveryToolOutsideTheLibraryHasAFlow) {
  std::vector<std::string> road;
  for (const json::Value& entry : tool_catalogue_entries()) {
    const std::string& name = entry.get("name")->as_string();
    EXPECT_EQ(is_device_road_tool(name), !is_library_tool(name)) << name;
    if (is_device_road_tool(name)) road.push_back(name);
  }
  EXPECT_EQ(road.size(), std::size(kRoadCalls));
  const DeviceToolCall call{AppHandle{}, std::make_shared<AutomationState>(), nullptr, std::make_shared<DeviceTwin>(),
                            "fp"};
  for (std::string_view name : {"", "list_tags", "Get_ai_access", "get_ai_access ", "unknown"}) {
    EXPECT_FALSE(is_device_road_tool(name)) << name;
    const auto routed = run_device_tool(call, name, json::Value(json::Object{}));
    ASSERT_FALSE(routed.ok()) << name;
    EXPECT_EQ(routed.error(), "Unknown tool") << name;
  }
}

// Without a LAN session each tool answers from its own flow; none reaches the library tools or
// tells the window anything.
TEST_F(DeviceRoadTest, EachToolReachesItsOwnFlow) {
  twin_->stop();
  for (const RoadCall& c : kRoadCalls) {
    const std::string answer = call(c.tool, c.arguments);
    const std::string_view tool = c.tool;
    if (tool == "get_ai_access")
      EXPECT_EQ(answer.rfind(R"({"integrationVersion":"1.4.0","appVersion":"6.33.0",)", 0), 0u) << answer;
    else if (tool == "list_devices")
      EXPECT_EQ(answer, R"({"connection":"stopped","localDeviceId":null,"devices":[],"defaultTarget":{"mode":"all"},)"
                        R"("realtimeTextEnabled":true})");
    else if (tool == "fill_text" || tool == "send_text" || tool == "send_files")
      EXPECT_EQ(answer, "error: " + std::string(kRoadNoConnection)) << tool;
    else if (tool == "get_transfer" || tool == "cancel_transfer")
      EXPECT_EQ(answer, "error: " + std::string(kRoadUnknownBatch)) << tool;
    else if (tool == "find_files")
      EXPECT_EQ(answer, "error: Invalid arguments: missing field `directory`");
    else
      EXPECT_EQ(answer, "error: AI_ASSISTANT_TWIN: " + std::string(tool));
  }
  EXPECT_TRUE(seen_events().empty());
  EXPECT_TRUE(twin_->live_text_calls().empty());
  EXPECT_TRUE(twin_->transfer_calls().empty());
}

TEST_F(DeviceRoadTest, GrantsOfEachTool) {
  save(road_config(false));
  for (const RoadCall& c : kRoadCalls) {
    const std::string answer = call(c.tool, c.arguments);
    const std::string_view tool = c.tool;
    const bool access_only = tool == "get_ai_access" || tool == "search_app_guide" || tool == "get_settings_diagnosis";
    EXPECT_EQ(answer == "error: " + std::string(kRoadDenied), !access_only) << tool << ": " << answer;
  }
  // A workspace grant opens the file search without the transfer grant.
  Config images = road_config(false);
  images.permissions.images = true;
  save(images);
  EXPECT_EQ(call("find_files", "{}"), "error: Invalid arguments: missing field `directory`");
  EXPECT_EQ(call("list_devices", "{}"), "error: " + std::string(kRoadDenied));

  // With AI access off nothing runs, the access report included.
  Config off = road_config(true);
  off.ai_enabled = false;
  save(off);
  for (const RoadCall& c : kRoadCalls) EXPECT_EQ(call(c.tool, c.arguments), "error: " + std::string(kRoadDenied));
}

TEST_F(DeviceRoadTest, FlowsUseTheInstalledServices) {
  twin_->host("me", {"peer-1"});
  EXPECT_EQ(call("list_devices", "{}"),
            R"({"connection":"hosting","localDeviceId":"me","devices":[{"id":"peer-1","name":"Device peer-1"}],)"
            R"("defaultTarget":{"mode":"all"},"realtimeTextEnabled":true})");
  // Put back, the LAN implementation answers: a LAN state that runs no session.
  set_device_transfer_services(nullptr);
  EXPECT_EQ(call("list_devices", "{}").rfind(R"({"connection":"stopped","localDeviceId":null,"devices":[],)", 0), 0u);
}

TEST_F(DeviceRoadTest, GuideToolsAreHandedToTheAssistantUnchanged) {
  std::vector<std::string> seen;
  StateRegistry* seen_states = nullptr;
  AssistantServices services = tova::testing::assistant_services_twin();
  services.search_app_guide = [&seen](const json::Value& arguments) -> Result<json::Value> {
    seen.push_back(json::to_compact(arguments));
    return json::Value(json::Object{{"results", json::Array{}}});
  };
  services.get_settings_diagnosis = [&seen, &seen_states](const AppHandle& app,
                                                         const json::Value& arguments) -> Result<json::Value> {
    seen.push_back(json::to_compact(arguments));
    seen_states = app.states;
    return err(std::string("AI_DIAGNOSIS_DISABLED"));
  };
  set_assistant_services(services);
  // Guide tools need AI access only.
  save(road_config(false));
  EXPECT_EQ(call("search_app_guide", R"({"query":"lan","limit":3})"), R"({"results":[]})");
  EXPECT_EQ(call("get_settings_diagnosis", R"({"section":"ai"})"), "error: AI_DIAGNOSIS_DISABLED");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"query":"lan","limit":3})", R"({"section":"ai"})"}));
  EXPECT_EQ(seen_states, &states_);
  EXPECT_TRUE(seen_events().empty());
}

// The executor hands each flow the call's fingerprint: the same request replays, the same members
// in another order are another request.
TEST_F(DeviceRoadTest, TextRequestsAreRecognisedByTheirFingerprint) {
  twin_->host("me", {"peer-1"});
  const std::string first = call("send_text", R"({"requestId":"fp-1","text":"hello"})");
  EXPECT_NE(first.find(R"("status":"submitted")"), std::string::npos) << first;
  EXPECT_EQ(call("send_text", R"({"requestId":"fp-1","text":"hello"})"), first);
  EXPECT_EQ(call("send_text", R"({"text":"hello","requestId":"fp-1"})"),
            "error: requestId was already used with different arguments");
  EXPECT_EQ(twin_->live_text_calls().size(), 1u);
}

}  // namespace
}  // namespace tova::automation
