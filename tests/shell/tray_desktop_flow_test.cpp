// The tray icon on a desktop as a person has it: a window manager (openbox) and a tray host
// (trayer) on the Xvfb, a private session bus on which no notification service runs, the window in
// Chinese. A middle click on the icon after a scrolling capture shows the main window; a capture
// kept while the window stays hidden says so in the icon's tooltip and state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/desktop_program.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "platform/process_launch.h"
#include "support/bridge_session.h"
#include "support/capture_road.h"
#include "support/notification_bus.h"
#include "support/scratch.h"
#include "support/window_flow.h"
#include "support/x_pointer.h"
#include "support/x_root.h"
#include "support/x_windows.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BridgeSession;
using testing::object;

constexpr const char* kTrayScrollHud = "scroll-capture-hud";
constexpr const char* kTrayScrollSelector = "scroll-capture-selector";

const std::string kTrayPrelude = testing::page_waits(20000) + R"JS(
const historyIds = () => [...(document.getElementById('browse-panel-history')?.querySelectorAll('[data-record-id]') ?? [])]
  .map((r) => r.dataset.recordId);
const button = (root, text) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === text || b.textContent.replace(/\s+/g, '') === text)) ?? null;
// The middle of a button on the screen: the window's place plus the button's within the page.
const onScreen = (b) => {
  if (!b) return null;
  const r = b.getBoundingClientRect();
  return { x: Math.round(window.screenX + r.left + r.width / 2), y: Math.round(window.screenY + r.top + r.height / 2) };
};
)JS";

template <typename Probe>
bool tray_flow_eventually(Probe probe, std::chrono::milliseconds limit = 20s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (probe()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class TrayDesktopFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    const fs::path desk = home_->path() / "desk";
    fs::create_directories(desk);
    // The session bus has no notification service: nothing owns org.freedesktop.Notifications and
    // nothing can be started for it.
    bus_ = std::make_unique<testing::PrivateNotificationBus>(home_->path() / "bus");
    if (!bus_->started()) {
      setup_error_ = "the session bus did not start: " + bus_->error();
      return;
    }
    setup_error_ = testing::start_window_manager_and_tray(display_, desk, wm_, tray_);
    if (!setup_error_.empty()) return;
    setup_error_ = testing::paint_root(display_, testing::root_pattern);
    if (!setup_error_.empty()) return;

    // The system tool's stand-in writes a picture, as the real tool writes the region chosen.
    const fs::path shot = home_->path() / "tool-shot.png";
    auto drawn = testing::run_process("/usr/bin/convert", {"-size", "320x80", "xc:white", "-fill", "black", "-draw",
                                                           "rectangle 20,20 300,60", shot.string()}, {});
    if (drawn.exit_code != 0) {
      setup_error_ = "convert: " + drawn.err;
      return;
    }
    const fs::path tool = home_->path() / "stub-tool.sh";
    testing::write_file(tool, "#!/bin/sh\nexec cat '" + shot.string() + "'\n");
    fs::permissions(tool, fs::perms::owner_all);

    auto env = testing::window_env(home_->path(), display_);
    env["LANG"] = "zh_CN.UTF-8";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    env["TOVALINE_SCREENSHOT_TOOL"] = tool.string();
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    // As a new user has it (截图后不显示主窗口 on), but for the system tool taking the screenshots
    // and no text recognition.
    testing::write_file(data / "settings.json",
                        R"({"language":"zh_CN","theme":"light","ocr_enabled":false,"freeze_on_screenshot":false})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame .capture-scroll'), 30000) !== null;") != "true") {
      setup_error_ = "the main window's page did not boot";
      return;
    }
    if (!tray_flow_eventually([] { return testing::x_embedded_icons(display_).size() == 1; }))
      setup_error_ = "the tray host shows no icon of the program: " + testing::describe_mapped_windows(display_);
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    tray_.reset();
    wm_.reset();
    bus_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  static std::string eval(const std::string& body, const std::string& window) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kTrayPrelude + body, window)));
  }
  static std::string page(const std::string& body) { return eval(body, "main"); }
  static std::string command(const std::string& name, json::Value args = object()) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  // The main window's state on the X server, as xwininfo says it.
  static std::string main_map_state() { return testing::x_map_state_with_role(display_, "main").value_or("absent"); }
  static bool main_mapped() { return main_map_state() == "IsViewable"; }
  // Clicks the point a page script gives ({x, y} on the screen); "" or what went wrong.
  static std::string click(const std::string& point) {
    auto p = json::parse(point);
    if (!p || !p->is_object() || !p->get("x") || !p->get("y") || !p->get("x")->is_uint() || !p->get("y")->is_uint())
      return "no button to click: " + point;
    return testing::click_at(display_, static_cast<int>(p->get("x")->as_uint()), static_cast<int>(p->get("y")->as_uint()), 1);
  }
  // The middle of the program's icon in the tray host.
  static std::pair<int, int> icon_middle() {
    const auto icons = testing::x_embedded_icons(display_);
    if (icons.size() != 1) return {-1, -1};
    return {icons[0].x + icons[0].width / 2, icons[0].y + icons[0].height / 2};
  }
  // Shows the window through the tray menu's 显示主窗口, as the person would, and waits for it.
  static void show_from_menu() {
    json::Object request{{"id", json::Value(++id_)}, {"tray", json::Value("show")}};
    ASSERT_EQ(testing::bridge_answer(bridge_->send(json::Value(std::move(request)))), "null");
    ASSERT_TRUE(tray_flow_eventually(main_mapped)) << main_map_state();
  }

  // What the tray icon shows: {"tooltip","attention"}, read off the icon's own widgets.
  static json::Value tray_look() {
    json::Object request{{"id", json::Value(++id_)}, {"trayLook", json::Value(true)}};
    return json::parse(testing::bridge_answer(bridge_->send(json::Value(std::move(request))))).value_or(json::Value());
  }
  static std::string tooltip_of(const json::Value& look) {
    const json::Value* tip = look.is_object() ? look.get("tooltip") : nullptr;
    return tip && tip->is_string() ? tip->as_string() : "?";
  }
  static bool attention_of(const json::Value& look) {
    const json::Value* on = look.is_object() ? look.get("attention") : nullptr;
    return on && on->is_bool() && on->as_bool();
  }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<testing::PrivateNotificationBus> bus_;
  static inline std::unique_ptr<testing::DesktopProgram> wm_;
  static inline std::unique_ptr<testing::DesktopProgram> tray_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
};

TEST_F(TrayDesktopFlowTest, AMiddleClickOnTheIconShowsTheWindowAfterAScrollingCapture) {
  if (!main_mapped()) show_from_menu();
  const std::string before = page("return historyIds();");
  // 手动滚动截图 from the main window's scrolling-capture menu.
  ASSERT_EQ(page(R"JS(
    document.querySelector('.capture-scroll').dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
    const manual = await until(() => [...document.querySelectorAll('.ant-dropdown-menu-item')]
      .find((item) => item.textContent.trim() === '手动滚动截图'));
    if (!manual) return 'no manual entry';
    manual.click();
    return 'started';
  )JS"), R"("started")");
  ASSERT_TRUE(tray_flow_eventually([] { return testing::x_map_state_with_role(display_, kTrayScrollSelector) == "IsViewable"; }))
      << "no selector window";
  // A region dragged in the selector's page and confirmed.
  ASSERT_EQ(eval(R"JS(
    const root = await until(() => {
      const img = document.querySelector('.scroll-capture-selector img');
      return img && img.complete && img.naturalWidth > 0 ? document.querySelector('.scroll-capture-selector') : null;
    });
    if (!root) return 'no selector';
    const at = (x, y) => ({ clientX: x, clientY: y, bubbles: true, button: 0 });
    root.dispatchEvent(new MouseEvent('mousedown', at(200, 200)));
    window.dispatchEvent(new MouseEvent('mousemove', at(600, 500)));
    window.dispatchEvent(new MouseEvent('mouseup', at(600, 500)));
    if (!await until(() => document.querySelector('.scroll-capture-selector-frame'))) return 'no rectangle';
    for (let i = 0; i < 20; i++) {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await sleep(50);
      if (!await until(() => document.querySelector('.scroll-capture-selector-refusal'), 300)) return 'confirmed';
      await sleep(100);
    }
    return document.querySelector('.scroll-capture-selector-refusal').textContent;
  )JS", kTrayScrollSelector).find("refus"), std::string::npos);
  // The HUD's 完成, clicked once a frame is counted.
  std::string finish;
  ASSERT_TRUE(tray_flow_eventually([&] {
    finish = eval("const s = document.querySelector('.scroll-capture-hud [role=status]');"
                  "if (!s || !/[1-9]/.test(s.textContent)) return null;"
                  "return onScreen(button(document.querySelector('.scroll-capture-hud'), '完成'));", kTrayScrollHud);
    return finish.find("\"x\"") != std::string::npos;
  }, 30s)) << finish;
  ASSERT_EQ(click(finish), "");
  const std::string added = page("const before = new Set(" + before + ");"
                                 "return await until(() => historyIds().find((id) => !before.has(id)), 30000);");
  ASSERT_NE(added, "null") << "no record of the scrolling capture";
  ASSERT_TRUE(tray_flow_eventually([] { return testing::x_map_state_with_role(display_, kTrayScrollHud) != "IsViewable"; }));
  // 截图后不显示主窗口: the window stays hidden.
  std::this_thread::sleep_for(500ms);
  ASSERT_NE(main_map_state(), "IsViewable");

  // A middle click on the icon, as the person makes it.
  const auto [x, y] = icon_middle();
  ASSERT_GE(x, 0) << testing::describe_mapped_windows(display_);
  ASSERT_EQ(testing::click_at(display_, x, y, 2), "");
  ASSERT_TRUE(tray_flow_eventually(main_mapped, 5s)) << "after the middle click the window is " << main_map_state();

  // And every time: closed to the tray as the window manager closes it, shown by the click again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    json::Object close{{"id", json::Value(++id_)}, {"close", json::Value("main")}};
    ASSERT_EQ(testing::bridge_answer(bridge_->send(json::Value(std::move(close)))), "null");
    ASSERT_TRUE(tray_flow_eventually([] { return !main_mapped(); }, 5s));
    ASSERT_EQ(testing::click_at(display_, x, y, 2), "");
    EXPECT_TRUE(tray_flow_eventually(main_mapped, 5s)) << "after the middle click the window is " << main_map_state();
  }
}

TEST_F(TrayDesktopFlowTest, ACaptureKeptWithTheWindowHiddenSaysSoInTheTrayWithoutANotificationService) {
  if (!main_mapped()) show_from_menu();
  // The sign of an earlier case's capture goes first.
  json::Value usual;
  ASSERT_TRUE(tray_flow_eventually([&] {
    usual = tray_look();
    return tooltip_of(usual) == "" && !attention_of(usual);
  }, 20s)) << json::to_compact(usual);
  const std::string before = page("return historyIds();");

  // 截图 in the main window, clicked; the system tool's picture becomes a record.
  ASSERT_EQ(click(page("return onScreen(await until(() => button(document.querySelector('.capture-controls'), '截图')));")), "");
  const std::string added = page("const before = new Set(" + before + ");"
                                 "return await until(() => historyIds().find((id) => !before.has(id)), 30000);");
  ASSERT_NE(added, "null") << "no record of the screenshot";
  EXPECT_NE(main_map_state(), "IsViewable") << "截图后不显示主窗口 keeps the window hidden";

  // No notification service answers: the tray says it, in its tooltip and its state.
  json::Value look;
  EXPECT_TRUE(tray_flow_eventually([&] {
    look = tray_look();
    return tooltip_of(look) == "截图已保存到历史记录" && attention_of(look);
  }, 15s)) << json::to_compact(look);
  // The pointer over the icon brings the tooltip up.
  const auto [x, y] = icon_middle();
  ASSERT_GE(x, 0);
  ASSERT_EQ(testing::move_pointer(display_, x - 2, y - 2), "");
  ASSERT_EQ(testing::move_pointer(display_, x, y), "");
  EXPECT_TRUE(tray_flow_eventually([] {
    for (const auto& popup : testing::mapped_popups(display_))
      if (popup.type == "TOOLTIP") return true;
    return false;
  }, 5s)) << testing::describe_mapped_windows(display_);
  EXPECT_EQ(testing::shoot_screen(display_, home_->path(), "tray-capture-kept-sign"), "");
  ASSERT_EQ(testing::move_pointer(display_, 640, 300), "");

  // A short sign: then the icon is as before.
  EXPECT_TRUE(tray_flow_eventually([&] {
    look = tray_look();
    return tooltip_of(look) == "" && !attention_of(look);
  }, 20s)) << json::to_compact(look);
}

}  // namespace
}  // namespace tova
