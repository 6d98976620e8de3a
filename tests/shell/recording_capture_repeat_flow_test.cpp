// A recording session's screenshot, again and again, as a person takes it: the real main window and
// HUD under Xvfb through one `tovaline bridge --gui`, frozen capture, the merge shortcut on and the
// screenshot and the clipboard as the session's sources. Each round starts a session with the merge
// shortcut (XTest), presses the window's screenshot button with the pointer, drags a region of the
// desktop's words in the selector and confirms it with Enter, copies a line of text, and presses
// 完成 in the HUD. Every capture must join its session as a ready item, and the end notice must be
// in the window when the tray shows it later: hidden since the capture (silent_screenshot on), or
// on screen again after it (off).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/bridge_session.h"
#include "support/capture_road.h"
#include "shell/desktop_program.h"
#include "support/scratch.h"
#include "support/text_desktop.h"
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

constexpr int kRepeatScreenWidth = 1280;
constexpr int kRepeatScreenHeight = 1024;
constexpr const char* kRepeatHud = "screenshot-recording";
constexpr int kRepeatRounds = 10;

const std::string kRepeatPrelude = testing::page_waits(20000) + R"JS(
const phase = () => document.documentElement.getAttribute('data-recording-phase');
const button = (root, label) => [...(root?.querySelectorAll('button') ?? [])].find(
  (b) => !b.disabled && (b.getAttribute('aria-label') === label || b.textContent.trim() === label)) ?? null;
// The middle of an element on the screen: the window's place plus the element's within the page.
const onScreen = (el) => { const r = el.getBoundingClientRect(); return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)]; };
)JS";

// `Silent`: the value of silent_screenshot. On (the default) the window stays hidden after each
// capture; off it comes back, and the HUD's 完成 is then pressed with the window on screen.
template <bool Silent>
class RecordingCaptureRepeatFlow : public ::testing::Test {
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
    setup_error_ = testing::paint_text_desktop(display_, kRepeatScreenWidth, kRepeatScreenHeight,
                                               {{"Invoice 42 Total 12.50", 100, 650, 40}}, home_->path());
    if (!setup_error_.empty()) return;
    auto env = testing::window_env(home_->path(), display_);
    env["LANG"] = "zh_CN.UTF-8";
    const fs::path data = home_->path() / "home" / ".pelkaro";
    fs::create_directories(data);
    testing::write_file(data / "settings.json",
                        R"({"language":"zh_CN","theme":"light","freeze_on_screenshot":true,"macos_hide_on_screenshot":true,)"
                        R"("capture_diagnostics_enabled":true,"clipboard_collection_enabled":true,"screenshot_merge_shortcut_enabled":true,)" +
                        std::string(Silent ? "" : R"("silent_screenshot":false,)") +
                        R"("recording_sources":{"screenshot":true,"paste":false,"path_reference":false,"clipboard":true}})");
    bridge_ = std::make_unique<BridgeSession>(std::move(env), std::vector<std::string>{"bridge", "--gui"});
    if (page("return await until(() => document.querySelector('.app-frame') && document.getElementById('browse-tab-history'), 30000) !== null;") != "true")
      setup_error_ = "the main window's page did not boot";
    else if (page("return await until(() => phase(), 30000);") != "\"idle\"")
      setup_error_ = "the main window's page never read the recording state";
  }
  static void TearDownTestSuite() {
    bridge_.reset();
    tray_.reset();
    wm_.reset();
    home_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, "") << setup_error_; }

  static std::vector<std::string> note(std::vector<std::string> lines) {
    for (auto& e : testing::bridge_events(lines)) events_.emplace_back(std::move(e.name), std::move(e.payload));
    return lines;
  }
  static std::string command(const std::string& name, json::Value args = object()) {
    return testing::bridge_answer(note(bridge_->call(++id_, name, args)));
  }
  static std::optional<json::Value> command_value(const std::string& name, json::Value args = object()) {
    const std::string text = command(name, std::move(args));
    if (text.rfind("error: ", 0) == 0) return std::nullopt;
    return json::parse(text).value_or(json::Value());
  }
  static std::string eval(const std::string& body, const std::string& window) {
    return testing::bridge_answer(note(bridge_->send(testing::page_request(++id_, kRepeatPrelude + body, window))));
  }
  static std::string page(const std::string& body) { return eval(body, "main"); }
  static std::string in_hud(const std::string& body) {
    std::string answer;
    for (int i = 0; i < 200; ++i) {
      answer = eval(body, kRepeatHud);
      if (answer.rfind("error: ", 0) != 0) return answer;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }

  static bool main_visible() { return command("plugin:window|is_visible", object({{"label", json::Value("main")}})) == "true"; }
  // Clicks the element the page script names in `window` with the pointer, as a person does. ""
  // or what went wrong.
  static std::string click_in(const std::string& window, const std::string& find) {
    const std::string at = eval("const el = await until(() => " + find + "); return el ? onScreen(el) : null;", window);
    auto v = json::parse(at);
    if (!v || !v->is_array() || v->as_array().size() != 2 || !v->as_array()[0].is_uint() || !v->as_array()[1].is_uint())
      return "no element " + find + ": " + at;
    return testing::click_at(display_, static_cast<int>(v->as_array()[0].as_uint()),
                             static_cast<int>(v->as_array()[1].as_uint()), 1);
  }
  // Whether the window's page is on screen (`shown`) within 10 s.
  static bool wait_page_shown(const std::string& window, bool shown) {
    return eval(std::string("return await until(() => document.visibilityState === '") + (shown ? "visible" : "hidden") +
                    "', 10000) !== null;", window) == "true";
  }

  // Drags the region with the pointer in the capture's selector (it covers the screen from its
  // top left) and confirms it with Enter. "" or what went wrong.
  static std::string drag_region(const std::string& capture_id, int x0, int y0, int x1, int y1) {
    const std::string role = "frozen-capture-" + capture_id + "-0";
    // The selector's page answers once its window is made; it takes the pointer once it has told
    // the capture it is ready.
    std::string answer;
    for (int i = 0; i < 300; ++i) {
      answer = eval("return await until(() => document.querySelector('.scroll-capture-selector'), 15000) !== null;", role);
      if (answer == "true") break;
      std::this_thread::sleep_for(50ms);
    }
    if (answer != "true") return "the selector of " + capture_id + " never showed: " + answer;
    std::this_thread::sleep_for(300ms);
    if (auto e = testing::move_pointer(display_, x0, y0); !e.empty()) return e;
    if (auto e = testing::button_event(display_, 1, true); !e.empty()) return e;
    for (int step = 1; step <= 8; ++step) {
      std::this_thread::sleep_for(15ms);
      if (auto e = testing::move_pointer(display_, x0 + (x1 - x0) * step / 8, y0 + (y1 - y0) * step / 8); !e.empty()) return e;
    }
    if (auto e = testing::button_event(display_, 1, false); !e.empty()) return e;
    return testing::press_combination(display_, {"Return"});
  }

  static std::string next_trigger(std::size_t seen) {
    return testing::next_capture_trigger(events_, seen, [] { command("get_capture_diagnostics_status"); });
  }

  // The tray menu's item, as the person picks it.
  static std::string tray(const std::string& item) {
    json::Object request{{"id", json::Value(++id_)}, {"tray", json::Value(item)}};
    return testing::bridge_answer(note(bridge_->send(json::Value(std::move(request)))));
  }
  // The capture log's stages of one capture, for a message.
  static std::string stages(const std::string& capture_id) {
    std::string out;
    for (const auto& e : testing::capture_timeline(
             [](const std::string& name, const json::Value& args) { return command_value(name, args); }, capture_id)) {
      const json::Value* stage = e.get("stage");
      if (stage && stage->is_string()) out += stage->as_string() + " ";
    }
    return out;
  }

  static std::string copy_text(const std::string& text) {
    auto copied = testing::run_process("/bin/sh", {"-c", "xclip -selection clipboard -i >/dev/null 2>&1"},
                                       {{"DISPLAY", display_}}, text);
    return copied.exit_code == 0 ? "" : copied.err;
  }

  // The stored session's items as "kind:status", or what was read.
  static std::string stored_items() {
    auto snapshot = command_value("get_screenshot_recording_hud");
    if (!snapshot || !snapshot->is_object() || !snapshot->get("items")) return "none";
    std::string out;
    for (const auto& item : snapshot->get("items")->as_array())
      out += (out.empty() ? "" : ",") + item.get("kind")->as_string() + ":" + item.get("status")->as_string();
    return out + " capturePending=" + json::to_compact(*snapshot->get("capturePending"));
  }
  // Waits (at most `wait`) until the stored session's items are `items` ("screenshot:ready") with
  // no capture pending.
  static bool wait_items(const std::string& items, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stored_items() == items + " capturePending=false") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static inline std::string setup_error_;
  static inline std::string display_;
  static inline std::unique_ptr<testing::ScratchDir> home_;
  static inline std::unique_ptr<testing::DesktopProgram> wm_;
  static inline std::unique_ptr<testing::DesktopProgram> tray_;
  static inline std::unique_ptr<BridgeSession> bridge_;
  static inline testing::SeenEvents events_;
  static inline int id_ = 0;

  // The road, kRepeatRounds times in a row.
  static void repeat_the_road();
};

template <bool Silent>
void RecordingCaptureRepeatFlow<Silent>::repeat_the_road() {
  int misses = 0;
  for (int round = 1; round <= kRepeatRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The window as the tray brings it back (a silent capture left it hidden).
    ASSERT_EQ(tray("show"), "null");
    ASSERT_TRUE(wait_page_shown("main", true));
    ASSERT_EQ(page("return await until(() => phase() === 'idle') !== null;"), "true");

    ASSERT_EQ(testing::press_combination(display_, {"Super_L", "Alt_L", "x"}), "");
    ASSERT_EQ(in_hud("return await until(() => document.querySelector('.screenshot-recording-hud[data-phase=\"recording\"][data-count=\"0\"]'), 30000) !== null;"),
              "true");

    const std::size_t seen = events_.size();
    ASSERT_EQ(click_in("main", "button(document.querySelector('.capture-controls'), '截图')"), "");
    const std::string id = next_trigger(seen);
    ASSERT_FALSE(id.empty()) << "the button started no capture";
    // A region of its own each round: an image kept already would land on the record it made.
    ASSERT_EQ(drag_region(id, 80, 590, 600 + 8 * round, 680), "");
    // The capture's item is ready well within the time the issue waited (30 s).
    if (!wait_items("screenshot:ready", 30s)) {
      ++misses;
      ADD_FAILURE() << "the session's items: " << stored_items() << "; the capture's stages: " << stages(id);
    }
    // A line copied meanwhile joins as the clipboard's item, so the session ends with a group.
    ASSERT_EQ(copy_text(fmt::format("Meeting notes {}", round)), "");
    EXPECT_TRUE(wait_items("screenshot:ready,clipboard:ready", 30s)) << stored_items();
    ASSERT_EQ(in_hud("return await until(() => document.querySelector('.screenshot-recording-hud[data-count=\"2\"][data-pending-count=\"0\"]'), 30000) !== null;"),
              "true");
    ASSERT_EQ(click_in(kRepeatHud, "button(document, '完成')"), "");
    ASSERT_EQ(page("return await until(() => phase() === 'idle', 30000) !== null;"), "true") << "完成 ended no session";
    EXPECT_EQ(main_visible(), !Silent) << (Silent ? "the silent capture showed the window" : "the capture left the window hidden");

    // The notice of the end waits for the person to come to the window; the last round lets more
    // than a notice's time pass first.
    if (round == kRepeatRounds) std::this_thread::sleep_for(10s);
    ASSERT_EQ(tray("show"), "null");
    ASSERT_TRUE(wait_page_shown("main", true));
    const std::string notice = page(
        "const n = await until(() => document.querySelector('.recording-notice'), 3000);"
        "return n ? n.textContent + (button(n, '打开') ? ' [打开]' : '') : '';");
    EXPECT_NE(notice.find("录制已完成"), std::string::npos) << notice;
    EXPECT_NE(notice.find("[打开]"), std::string::npos) << notice;
    page("const n = document.querySelector('.recording-notice'); button(n, '关闭提示')?.click(); return null;");
  }
  EXPECT_EQ(misses, 0);
}

using SilentRecordingCaptureRepeatFlowTest = RecordingCaptureRepeatFlow<true>;
using ShownRecordingCaptureRepeatFlowTest = RecordingCaptureRepeatFlow<false>;

TEST_F(SilentRecordingCaptureRepeatFlowTest, EveryCaptureJoinsItsSessionAndTheEndNoticeWaitsForTheWindow) {
  repeat_the_road();
}

// With the window on screen when 完成 is pressed in the HUD, the person is still outside it: the
// notice waits for them all the same.
TEST_F(ShownRecordingCaptureRepeatFlowTest, EveryCaptureJoinsItsSessionAndTheEndNoticeWaitsForThePerson) {
  repeat_the_road();
}

}  // namespace
}  // namespace tova
