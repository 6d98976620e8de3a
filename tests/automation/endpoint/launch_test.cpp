// The endpoint's one start attempt at launch and its stop at exit: in process over a scratch
// configuration folder, and through the executable (the long-running bridge starts it, a single
// `invoke` never does, the exit stops it).
#include "automation/endpoint/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "automation/config/files.h"
#include "automation/config/load.h"
#include "automation/endpoint/server.h"
#include "automation/state/lock.h"
#include "automation/state/view.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "storage/config_dir.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "port_checks.h"
#include "support/loopback.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

Config launch_config(bool enabled, std::uint16_t port) {
  Config config;
  config.ai_enabled = enabled;
  config.port = port;
  config.token = std::string(64, 'c');
  return config;
}

class EndpointLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    states_.manage(automation_);
  }
  void TearDown() override {
    stop_endpoint_for_exit(states_);
    runtime_.shutdown();
    set_config_dir_override(std::nullopt);
  }
  void save(const Config& config) { ASSERT_TRUE(write_automation_config(config, config_.path())); }
  AppHandle app() { return AppHandle{&states_, &runtime_}; }
  std::shared_ptr<ServerHandle> server() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked);
    return locked ? locked.value().fields().server : nullptr;
  }
  DeviceTransferSettingsView view() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked);
    auto v = device_transfer_settings_view(locked.value());
    EXPECT_TRUE(v) << v.error();
    return v ? *v : DeviceTransferSettingsView{};
  }

  ::tova::testing::ScratchDir config_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  StateRegistry states_;
  Runtime runtime_{2};
};

TEST_F(EndpointLaunchTest, AnEnabledEndpointOnAFreePortRunsAndTheExitStopsIt) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  save(launch_config(true, port));
  start_endpoint_at_launch(app());
  const std::weak_ptr<ServerHandle> handle = server();
  ASSERT_FALSE(handle.expired());
  EXPECT_TRUE(::tova::testing::loopback_port_accepts(port));
  const DeviceTransferSettingsView shown = view();
  EXPECT_TRUE(shown.running);
  EXPECT_EQ(shown.port, port);
  EXPECT_EQ(shown.error, std::nullopt);

  // A second attempt finds the handle and starts nothing.
  start_endpoint_at_launch(app());
  EXPECT_EQ(server(), handle.lock());

  stop_endpoint_for_exit(states_);
  EXPECT_EQ(server(), nullptr);
  EXPECT_TRUE(handle.expired());
  EXPECT_TRUE(::tova::testing::eventually_within_bound([&] { return !::tova::testing::loopback_port_accepts(port); }));
}

TEST_F(EndpointLaunchTest, ABusyPortIsShownAsTheErrorAndNothingRuns) {
  const automation::probe::HeldPort busy;
  const std::uint16_t port = busy.port();
  ASSERT_NE(port, 0);
  save(launch_config(true, port));
  start_endpoint_at_launch(app());
  EXPECT_EQ(server(), nullptr);
  const DeviceTransferSettingsView shown = view();
  EXPECT_FALSE(shown.running);
  EXPECT_EQ(shown.error, "TRANSFER_AI_PORT_UNAVAILABLE");
}

TEST_F(EndpointLaunchTest, WhatEndsTheAttemptSilently) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  // Switched off: nothing listens, nothing is shown.
  save(launch_config(false, port));
  start_endpoint_at_launch(app());
  EXPECT_EQ(server(), nullptr);
  EXPECT_FALSE(::tova::testing::loopback_port_accepts(port));
  EXPECT_EQ(view().error, std::nullopt);

  // Settings that cannot be read: no endpoint and no error.
  {
    ::tova::testing::ScratchDir broken;
    { std::ofstream(broken.path() / std::string(kMainSettingsFileName)) << "{not json"; }
    set_config_dir_override(broken.path());
    start_endpoint_at_launch(app());
    auto locked = lock_automation_state(*automation_);
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked.value().fields().server, nullptr);
    EXPECT_EQ(locked.value().fields().last_error, std::nullopt);
    set_config_dir_override(config_.path());
  }

  // A poisoned state: neither the start nor the exit step touches it.
  save(launch_config(true, port));
  automation_->mutex.mark_poisoned();
  start_endpoint_at_launch(app());
  stop_endpoint_for_exit(states_);
  EXPECT_FALSE(::tova::testing::loopback_port_accepts(port));
  EXPECT_EQ(automation_->fields ? automation_->fields->server : nullptr, nullptr);
}

TEST_F(EndpointLaunchTest, TheExitStepSkipsAPoisonedState) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  save(launch_config(true, port));
  start_endpoint_at_launch(app());
  ASSERT_NE(server(), nullptr);
  automation_->mutex.mark_poisoned();
  stop_endpoint_for_exit(states_);
  EXPECT_NE(automation_->fields->server, nullptr);
  automation_->fields->server.reset();
  EXPECT_TRUE(::tova::testing::eventually_within_bound([&] { return !::tova::testing::loopback_port_accepts(port); }));
}

// Through the executable.
class EndpointLaunchExecutableTest : public ::tova::testing::AppHomeTest {
 protected:
  void save(const Config& config) { ASSERT_TRUE(write_automation_config(config, data())); }
  static json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }
  // The settings snapshot as the bridge answers it.
  static json::Value bridge_view(::tova::testing::BridgeSession& bridge, int id) {
    bridge.write(json::Value(json::Object{{"id", id}, {"cmd", "get_device_transfer_settings"}}));
    const json::Value reply = bridge.reply(id);
    const json::Value* result = reply.get("ok");
    return result ? *result : json::Value();
  }
};

TEST_F(EndpointLaunchExecutableTest, TheBridgeStartsTheEndpointAndASingleCommandNever) {
  const std::uint16_t port = ::tova::testing::unused_loopback_port();
  save(launch_config(true, port));

  const ::tova::testing::ProcessResult single = invoke("get_device_transfer_settings", "{}");
  ASSERT_EQ(single.exit_code, 0) << single.err;
  EXPECT_EQ(parsed(single.out).get("running")->as_bool(), false);
  EXPECT_FALSE(::tova::testing::loopback_port_accepts(port));

  {
    ::tova::testing::BridgeSession bridge(env());
    ASSERT_TRUE(::tova::testing::eventually_within_bound([&] { return ::tova::testing::loopback_port_accepts(port); }));
    const json::Value shown = bridge_view(bridge, 1);
    EXPECT_EQ(json::to_compact(shown.get("running") ? *shown.get("running") : json::Value()), "true")
        << json::to_compact(shown);
    EXPECT_EQ(bridge.finish(), 0);
  }
  // The exit stopped it.
  EXPECT_TRUE(::tova::testing::eventually_within_bound([&] { return !::tova::testing::loopback_port_accepts(port); }));
}

TEST_F(EndpointLaunchExecutableTest, TheBridgeShowsALaunchFailure) {
  const automation::probe::HeldPort busy;
  const std::uint16_t port = busy.port();
  ASSERT_NE(port, 0);
  save(launch_config(true, port));
  ::tova::testing::BridgeSession bridge(env());
  int id = 0;
  json::Value shown;
  // The attempt runs beside the first commands: asked until it has happened.
  ASSERT_TRUE(::tova::testing::eventually_within_bound([&] {
    shown = bridge_view(bridge, ++id);
    const json::Value* error = shown.get("error");
    return error && !error->is_null();
  }));
  EXPECT_EQ(json::to_compact(*shown.get("error")), R"("TRANSFER_AI_PORT_UNAVAILABLE")");
  EXPECT_EQ(json::to_compact(*shown.get("running")), "false");
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace tova::automation
