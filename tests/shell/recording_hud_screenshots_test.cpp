// Pictures of the screenshot recording for a person to look at, in the light English look and the
// dark Chinese one: the real main window and HUD window under Xvfb, driven through one
// `tovaline bridge --gui`. A session is started with the merge shortcut pressed through XTest; a
// pasted text, a screenshot of the desktop's text and a screenshot whose tool cannot start join it;
// the HUD is shown collapsed, expanded and finishing, the title bar's tag while the HUD is
// dismissed, and the notice the finished session leaves.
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
#include "support/scratch.h"
#include "support/text_desktop.h"
#include "support/window_flow.h"
#include "support/x_windows.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BridgeSession;

constexpr int kHudScreenWidth = 1280;
constexpr int kHudScreenHeight = 1024;
constexpr const char* kHudScreenshotWindow = "screenshot-recording";

const std::string kHudPrelude = testing::page_waits(20000) + R"JS(
const hud = () => document.querySelector('.screenshot-recording-hud');
)JS";

using testing::object;

class RecordingHudScreenshotsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& display = testing::shared_x_display();
    if (!display.error.empty()) {
      setup_error_ = "Xvfb: " + display.error;
      return;
    }
    display_ = display.name;
    home_ = std::make_unique<testing::ScratchDir>();
    setup_error_ = testing::paint_text_desktop(display_, kHudScreenWidth, kHudScreenHeight,
                                               {{"Invoice 42 Total 12.50", 100, 150, 40}}, home_->path());
    if (!setup_error_.empty()) return;
    // The system tool's stand-in writes the picture `draw` made; while the file "slow" exists it
    // takes its time, as a person choosing a region does. The wait holds none of the program's
    // output: a tool that is stopped leaves it behind, and CTest waits for the output to end.
    stub_tool_ = home_->path() / "stub-tool.sh";
    testing::write_file(stub_tool_, "#!/bin/sh\nif [ -f '" + (home_->path() / "slow").string() + "' ]; then sleep 60 </dev/null >/dev/null 2>&1; fi\n"
                                    "exec cat '" + (home_->path() / "tool-shot.png").string() + "'\n");
    fs::permissions(stub_tool_, fs::perms::owner_all);

    auto env = testing::window_env(home_->path(), display_);
    env["TOVALINE_SCREENSHOT_TOOL"] = stub_tool_.string();
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    // The merge shortcut on, screenshots and pastes as sources; the system tool's path, the window
    // left where it is.
    testing::write_file(data / "settings.json",
                        R"({"language":"en_US","theme":"light","freeze_on_screenshot":false,"hide_on_screenshot":false,)"
                        R"("screenshot_merge_shortcut_enabled":true,"text_paste_copy_selection":false,)"
                        R"("recording_sources":{"screenshot":true,"paste":true,"path_reference":false,"clipboard":false}})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame') && document.getElementById('browse-tab-history'), 30000) !== null;") != "true")
      setup_error_ = "the main window's page did not boot";
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  static std::string command(const std::string& name, json::Value args = object()) {
    return testing::bridge_answer(bridge_->call(++id_, name, args));
  }
  static std::string eval(const std::string& body, const std::string& window) {
    return testing::bridge_answer(bridge_->send(testing::page_request(++id_, kHudPrelude + body, window)));
  }
  static std::string page(const std::string& body) { return eval(body, "main"); }
  // A script in the HUD's page, asked again while the window is still being made.
  static std::string in_hud(const std::string& body) {
    std::string answer;
    for (int i = 0; i < 200; ++i) {
      answer = eval(body, kHudScreenshotWindow);
      if (answer.rfind("error: ", 0) != 0) return answer;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }
  static void press(const std::vector<std::string>& keys) { ASSERT_EQ(testing::press_combination(display_, keys), ""); }
  static bool hud_mapped() {
    const auto facts = testing::x_window_with_role(kHudScreenshotWindow);
    return facts && facts->mapped;
  }
  static bool wait_hud_mapped(bool mapped) {
    for (int i = 0; i < 400; ++i) {
      if (hud_mapped() == mapped) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // The HUD's section holds every attribute asked for (a selector's attribute part).
  static std::string hud_until(const std::string& attributes) {
    return in_hud("return await until(() => document.querySelector('.screenshot-recording-hud" + attributes +
                  "'), 60000) !== null;");
  }
  static void screenshot(const std::string& name) {
    // A hidden window draws no frames: only a HUD on screen is waited for.
    if (hud_mapped()) eval(testing::kSettleForScreenshot, kHudScreenshotWindow);
    page(testing::kSettleForScreenshot);
    ASSERT_EQ(testing::shoot_screen(display_, home_->path(), name), "");
  }
  // The picture the system tool's stand-in hands over next: `text` in black on white.
  static std::string draw(const std::string& text) {
    auto drawn = testing::run_process("/usr/bin/convert", {"-size", "640x120", "xc:white", "-font", "DejaVu-Sans",
                                                           "-pointsize", "40", "-fill", "black", "-annotate", "+20+70",
                                                           text, (home_->path() / "tool-shot.png").string()}, {});
    return drawn.exit_code == 0 ? "" : "convert: " + drawn.err;
  }
  static std::string copy_text(const std::string& text) {
    // xclip keeps owning the clipboard in the background until another owner takes it.
    auto copied = testing::run_process("/bin/sh", {"-c", "xclip -selection clipboard -i >/dev/null 2>&1"},
                                       {{"DISPLAY", display_}}, text);
    return copied.exit_code == 0 ? "" : copied.err;
  }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline fs::path stub_tool_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline int id_ = 0;
};

TEST_F(RecordingHudScreenshotsTest, ScreenshotsOfTheHudTheTagAndTheNotice) {
  const std::vector<std::pair<std::string, std::string>> looks{{"light", "en_US"}, {"dark", "zh_CN"}};
  for (const auto& [theme, language] : looks) {
    SCOPED_TRACE(theme + " " + language);
    const bool english = language == "en_US";
    const std::string look = theme + "-" + language;
    ASSERT_EQ(testing::apply_look({[](const std::string& n, const json::Value& a) { return command(n, a); }, page}, theme,
                                  language, "document.getElementById('browse-tab-history')"),
              "");

    // The merge shortcut starts a session: the HUD comes up collapsed.
    press({"Super_L", "Alt_L", "x"});
    ASSERT_TRUE(wait_hud_mapped(true)) << "the HUD never came up";
    ASSERT_EQ(hud_until("[data-phase=\"recording\"]"), "true");
    EXPECT_EQ(in_hud("return document.documentElement.getAttribute('data-theme');"), "\"" + theme + "\"");
    screenshot("recording-hud-collapsed-" + look);

    // A pasted text, a screenshot of text, and a screenshot whose tool cannot start; each look's
    // are new records, so each session makes a group of its own.
    ASSERT_EQ(draw(english ? "Receipt 77 paid" : "Receipt 88 due"), "");
    ASSERT_EQ(copy_text(english ? "Meeting notes for Thursday" : "周四的会议记录"), "");
    press({"Super_L", "Shift_L", "v"});
    ASSERT_EQ(hud_until("[data-count=\"1\"][data-pending-count=\"0\"]"), "true");
    press({"Super_L", "Alt_L", "c"});
    ASSERT_EQ(hud_until("[data-count=\"2\"][data-pending-count=\"0\"]"), "true");
    fs::permissions(stub_tool_, fs::perms::owner_read | fs::perms::owner_write);
    press({"Super_L", "Alt_L", "c"});
    ASSERT_EQ(hud_until("[data-count=\"3\"][data-pending-count=\"0\"][data-ready-count=\"2\"]"), "true");
    fs::permissions(stub_tool_, fs::perms::owner_all);
    // The failed capture's notice in the title bar is not part of these pictures.
    page("document.querySelector('.capture-controls .inline-notice-error button')?.click(); return null;");

    EXPECT_EQ(in_hud("document.querySelector('[data-recording-action=\"expand\"]').click();"
                     "return await until(() => document.querySelectorAll('.screenshot-recording-item').length === 3) !== null;"),
              "true");
    EXPECT_EQ(in_hud("return [...document.querySelectorAll('.screenshot-recording-item')].map((i) => i.dataset.kind + ':' + i.dataset.status).join(',');"),
              "\"paste:ready,screenshot:ready,screenshot:failed\"");
    // The HUD window grows to hold the three rows before it is pictured.
    std::this_thread::sleep_for(300ms);
    screenshot("recording-hud-expanded-" + look);

    // Dismissed, the HUD goes away and the title bar's tag brings it back.
    in_hud("document.querySelector('[data-recording-action=\"dismiss\"]').click(); return null;");
    ASSERT_TRUE(wait_hud_mapped(false)) << "the HUD stayed on screen";
    const std::string tag = page("const tag = await until(() => document.querySelector('.capture-recording[data-hud-visible=\"false\"]'));"
                                 "return tag ? tag.textContent : null;");
    EXPECT_EQ(tag, english ? "\"Recording · 3 collected\"" : "\"录制中 · 已收集 3 项\"");
    screenshot("recording-tag-" + look);
    page("document.querySelector('.capture-recording').click(); return null;");
    ASSERT_TRUE(wait_hud_mapped(true)) << "the tag did not bring the HUD back";

    // Finishing waits for a capture still choosing its region.
    testing::write_file(home_->path() / "slow", "");
    press({"Super_L", "Alt_L", "c"});
    ASSERT_EQ(hud_until("[data-count=\"4\"][data-pending-count=\"1\"]"), "true");
    in_hud("document.querySelector('[data-recording-action=\"finish\"]').click(); return null;");
    ASSERT_EQ(hud_until("[data-phase=\"finishing\"]"), "true");
    screenshot("recording-hud-finishing-" + look);
    fs::remove(home_->path() / "slow");
    // The capture is cancelled from the title bar; the session ends with its group.
    page("const b = await until(() => document.querySelector('.capture-road button')); b?.click(); return null;");
    ASSERT_TRUE(wait_hud_mapped(false)) << "the HUD stayed after the session ended";
    const std::string notice = page("return await until(() => document.querySelector('.recording-notice .inline-notice-text')?.textContent);");
    EXPECT_NE(notice.find(english ? "2 records are in the group" : "2 条记录已归入记录组"), std::string::npos) << notice;
    screenshot("recording-notice-" + look);
    page("document.querySelector('.recording-notice button:last-child')?.click(); return null;");
  }
  ASSERT_EQ(testing::apply_look({[](const std::string& n, const json::Value& a) { return command(n, a); }, page}, "light",
                                "en_US", "document.getElementById('browse-tab-history')"),
            "");
}

}  // namespace
}  // namespace tova
