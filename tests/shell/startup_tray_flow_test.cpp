// Start at login in the desktop run (`bridge --gui` under Xvfb): the tray's item, the autostart
// plug-in and get_startup_status act on one facility and read the entry alike, a hand-edited
// entry included.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::BridgeSession;

constexpr const char* kOff = R"({"enabled":false,"administrator":false})";
constexpr const char* kOn = R"({"enabled":true,"administrator":false})";

class StartupTrayFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    fs::create_directories(dir.path() / "cache");
  }
  std::map<std::string, std::string> env() const {
    return testing::window_env(dir.path(), testing::shared_x_display().name);
  }
  fs::path entry() const { return dir.path() / "config" / "autostart" / "com.pelkaro.desktop.desktop"; }

  std::string cmd(BridgeSession& s, const std::string& name, const std::string& args = "{}") {
    return testing::bridge_answer(s.call(++id_, name, json::parse(args).value()));
  }
  std::string tray(BridgeSession& s, const std::string& item) {
    json::Object request{{"id", json::Value(++id_)}, {"tray", json::Value(item)}};
    return testing::bridge_answer(s.send(json::Value(std::move(request))));
  }
  // The status and the plug-in's answer, which must agree.
  void expect_state(BridgeSession& s, bool on, const char* why) {
    EXPECT_EQ(cmd(s, "get_startup_status"), on ? kOn : kOff) << why;
    EXPECT_EQ(cmd(s, "plugin:autostart|is_enabled"), on ? "true" : "false") << why;
  }

  testing::ScratchDir dir;
  int id_ = 0;
};

TEST_F(StartupTrayFlowTest, TrayPluginAndStatusAgree) {
  BridgeSession s(env(), {"bridge", "--gui"});
  expect_state(s, false, "no entry");
  EXPECT_EQ(tray(s, "autostart"), "null");
  ASSERT_TRUE(fs::is_regular_file(entry()));
  expect_state(s, true, "switched on from the tray");

  // Hidden by hand: off for all three, and the tray's item then switches it on again.
  testing::write_file(entry(), testing::read_file(entry()) + "Hidden=true\n");
  expect_state(s, false, "hidden by hand");
  EXPECT_EQ(tray(s, "autostart"), "null");
  expect_state(s, true, "the tray replaced the hidden entry");
  EXPECT_EQ(testing::read_file(entry()).find("Hidden"), std::string::npos);

  EXPECT_EQ(cmd(s, "set_startup_mode", R"({"enabled":false,"administrator":false})"),
            R"(error: "此接口仅用于 Windows 登录自启动")");
  expect_state(s, true, "after the refused mode switch");
  EXPECT_EQ(tray(s, "autostart"), "null");
  EXPECT_FALSE(fs::exists(entry()));
  expect_state(s, false, "switched off from the tray");
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace tova
