// A recording finished while the main window is hidden, on a desktop as a person has it: a window
// manager (openbox) and a tray host (trayer) on the Xvfb, the window in Chinese, every click a
// pointer click through XTest. The window is closed to the tray during the recording, two pastes
// join it, the HUD's 完成 is clicked; the notice of the group waits in the hidden window, longer than
// a notice's time, until the tray shows the window again; then 打开 in it shows the group in the
// content browser.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "shell/desktop_program.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_pointer.h"
#include "support/x_windows.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BridgeSession;
using testing::object;

constexpr const char* kWalkHud = "screenshot-recording";
// Longer than an information notice stays on screen.
constexpr auto kLongerThanANotice = 9s;

const std::string kWalkPrelude = testing::page_waits(20000) + R"JS(
const phase = () => document.documentElement.getAttribute('data-recording-phase');
const hud = () => document.querySelector('.screenshot-recording-hud');
const noticeText = () => document.querySelector('.recording-notice .inline-notice-text')?.textContent ?? '';
// The middle of a button on the screen: the window's place plus the button's within the page.
const onScreen = (b) => {
  if (!b) return null;
  const r = b.getBoundingClientRect();
  return { x: Math.round(window.screenX + r.left + r.width / 2), y: Math.round(window.screenY + r.top + r.height / 2) };
};
)JS";

class RecordingNoticeWalkFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    setup_error_ = testing::start_window_manager_and_tray(display_, home_->path() / "desk", wm_, tray_);
    if (!setup_error_.empty()) return;

    auto env = testing::window_env(home_->path(), display_);
    env["LANG"] = "zh_CN.UTF-8";
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    // Otherwise the settings a new user has: the merge shortcut on, pastes as a source of the
    // recording, no selection copied by the paste shortcut (nothing on this desktop holds one).
    testing::write_file(data / "settings.json",
                        R"({"language":"zh_CN","screenshot_merge_shortcut_enabled":true,"text_paste_copy_selection":false,)"
                        R"("recording_sources":{"screenshot":true,"paste":true,"path_reference":false,"clipboard":false}})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame') && phase(), 30000);") != "\"idle\"")
      setup_error_ = "the main window's page did not boot";
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    tray_.reset();
    wm_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  static std::string eval(const std::string& body, const std::string& window) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kWalkPrelude + body, window)));
  }
  static std::string page(const std::string& body) { return eval(body, "main"); }
  // A script in the HUD's page, asked again while the window is still being made.
  static std::string in_hud(const std::string& body) {
    std::string answer;
    for (int i = 0; i < 200; ++i) {
      answer = eval(body, kWalkHud);
      if (answer.rfind("error: ", 0) != 0) return answer;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }
  static std::string command(const std::string& name, json::Value args = object()) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  static std::string tray(const std::string& item) {
    json::Object request{{"id", json::Value(++id_)}, {"tray", json::Value(item)}};
    return testing::bridge_answer(bridge_->send(json::Value(std::move(request))));
  }
  // Clicks the point a page script gives ({x, y} on the screen); "" or what went wrong.
  static std::string click(const std::string& point) {
    auto p = json::parse(point);
    if (!p || !p->is_object() || !p->get("x") || !p->get("y") || !p->get("x")->is_uint() || !p->get("y")->is_uint())
      return "no button to click: " + point;
    return testing::click_at(display_, static_cast<int>(p->get("x")->as_uint()), static_cast<int>(p->get("y")->as_uint()), 1);
  }
  static std::string paste(const std::string& text) {
    // xclip keeps owning the clipboard in the background until another owner takes it.
    auto copied = testing::run_process("/bin/sh", {"-c", "xclip -selection clipboard -i >/dev/null 2>&1"},
                                       {{"DISPLAY", display_}}, text);
    if (copied.exit_code != 0) return copied.err;
    return testing::press_combination(display_, {"Super_L", "Shift_L", "v"});
  }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<testing::DesktopProgram> wm_;
  static inline std::unique_ptr<testing::DesktopProgram> tray_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
};

TEST_F(RecordingNoticeWalkFlowTest, OpenInTheNoticeOfARecordingFinishedWhileHiddenShowsTheGroup) {
  ASSERT_EQ(testing::press_combination(display_, {"Super_L", "Alt_L", "x"}), "");
  ASSERT_EQ(in_hud("return await until(() => hud()?.dataset.phase === 'recording', 30000) !== null;"), "true");
  // Closed as the window manager closes it: the window goes to the tray.
  ASSERT_EQ(testing::bridge_answer(bridge_->send(json::Value(json::Object{{"id", json::Value(++id_)}, {"close", json::Value("main")}}))),
            "null");
  ASSERT_EQ(page("return await until(() => document.visibilityState === 'hidden') !== null;"), "true");

  ASSERT_EQ(paste("first line of the walk"), "");
  ASSERT_EQ(in_hud("return await until(() => hud()?.dataset.count === '1' && hud()?.dataset.pendingCount === '0') !== null;"), "true");
  ASSERT_EQ(paste("second line of the walk"), "");
  ASSERT_EQ(in_hud("return await until(() => hud()?.dataset.count === '2' && hud()?.dataset.pendingCount === '0') !== null;"), "true");

  // 完成 in the HUD, clicked.
  ASSERT_EQ(click(in_hud("return onScreen(await until(() => hud()?.querySelector('[data-recording-action=\"finish\"]')));")), "");
  ASSERT_EQ(page("return await until(() => phase() === 'idle' && noticeText() !== '', 30000) !== null;"), "true");
  const std::string notice = page("return noticeText();");
  EXPECT_NE(notice.find("2 条记录已归入记录组「录制 "), std::string::npos) << notice;
  auto groups = json::parse(command("query_content_groups"));
  ASSERT_TRUE(groups && groups->is_array() && groups->as_array().size() == 1) << command("query_content_groups");
  const std::string name = groups->as_array()[0].get("name")->as_string();

  // The person comes back later than a notice's time, through the tray.
  std::this_thread::sleep_for(kLongerThanANotice);
  ASSERT_EQ(tray("show"), "null");
  ASSERT_EQ(page("return await until(() => document.visibilityState === 'visible') !== null;"), "true");
  const std::string open = page(R"JS(
const open = await until(() => [...document.querySelectorAll('.recording-notice button')].find((b) => b.textContent.trim() === '打开'), 3000);
return open ? onScreen(open) : 'the notice had gone: ' + JSON.stringify(noticeText());)JS");
  ASSERT_EQ(click(open), "") << testing::describe_mapped_windows(display_);

  const std::string shown = page(R"JS(
const details = await until(() => !document.getElementById('browse-panel-content')?.hidden &&
  document.querySelector('#content-details[aria-label="分组详情"]'), 30000);
if (!details) return 'no group details; mode ' + document.querySelector('.browse-tab-active')?.dataset.browseMode;
const members = await until(() => {
  const items = details.querySelectorAll('.content-members li');
  return items.length === 2 && [...items].every((m) => m.querySelector('.content-member-text')?.textContent) && items;
});
return { name: details.querySelector('input').value, notice: noticeText(),
         texts: members ? [...members].map((m) => m.querySelector('.content-member-text').textContent) : [] };)JS");
  auto v = json::parse(shown);
  ASSERT_TRUE(v && v->is_object()) << shown;
  EXPECT_EQ(v->get("name")->as_string(), name);
  EXPECT_EQ(v->get("notice")->as_string(), "");
  EXPECT_EQ(json::to_compact(*v->get("texts")), R"(["first line of the walk","second line of the walk"])") << shown;
}

}  // namespace
}  // namespace tova
