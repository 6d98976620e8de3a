// Global shortcuts end to end under Xvfb: a plain `tovaline bridge` with a display registers the
// configured shortcuts at start, and key presses sent through XTest come back as its events. The
// lock keys, a grab held by another client, a recording, the active window's process and a refused
// settings save are each seen from outside the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/x11/x11_global_shortcuts.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/xtest.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default text-paste shortcut, Super+Shift+V, as the user presses it.
const std::vector<std::string> kTextPasteKeys = {"Super_L", "Shift_L", "v"};
constexpr const char* kTextPasteEvent = "text-paste-shortcut-triggered";
constexpr const char* kPathReferenceEvent = "path-reference-shortcut-triggered";
constexpr const char* kCapturedEvent = "shortcut-recording-captured";

struct BridgeEvent {
  std::string name;
  json::Value payload;
};

using testing::object;

class GlobalShortcutsBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    fs::create_directories(data_dir());
  }

  fs::path data_dir() const { return dir_.path() / "tovaline-data"; }
  fs::path settings_file() const { return data_dir() / "settings.json"; }

  // The bridge of this test, registering its shortcuts on the test's display before its first reply.
  void start_bridge() {
    const std::map<std::string, std::string> env = testing::desktop_env(dir_.path(), display_);
    bridge_ = std::make_unique<testing::BridgeSession>(
        env, std::vector<std::string>{"--data-dir", data_dir().string(), "bridge"});
    // The shortcuts are registered before the bridge reads its first request.
    call("get_shortcut_registration_notice");
  }

  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  // The reply to one command; the events written before it are kept in `events_`.
  json::Value call(const std::string& cmd, json::Value args = object()) {
    const int id = ++last_id_;
    json::Value reply;
    for (const auto& line : bridge_->call(id, cmd, args)) {
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;
      if (const json::Value* event = parsed->get("event"); event && event->is_string()) {
        const json::Value* payload = parsed->get("payload");
        events_.push_back({event->as_string(), payload ? *payload : json::Value()});
      } else if (const json::Value* rid = parsed->get("id"); rid && rid->is_uint() && rid->as_uint() == unsigned(id)) {
        reply = *parsed;
      }
    }
    return reply;
  }

  // The server's locked modifiers (CapsLock, NumLock), as a separate client sees them.
  unsigned locked_modifiers() const {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy) return 0;
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    XCloseDisplay(dpy);
    return state.locked_mods;
  }

  static std::string text_of(const json::Value& record, const char* field) {
    const json::Value* value = record.get(field);
    return value ? json::to_compact(*value) : "<missing>";
  }

  static std::string error_of(const json::Value& reply) {
    const json::Value* e = reply.get("error");
    return e && e->is_string() ? e->as_string() : "<no error: " + json::to_compact(reply) + ">";
  }

  // True when the reply says there is no registration notice.
  bool no_notice() {
    const json::Value reply = call("get_shortcut_registration_notice");
    const json::Value* ok = reply.get("ok");
    EXPECT_NE(ok, nullptr) << json::to_compact(reply);
    return ok && ok->is_null();
  }

  static json::Value ok_of(const json::Value& reply) {
    const json::Value* ok = reply.get("ok");
    EXPECT_NE(ok, nullptr) << json::to_compact(reply);
    return ok ? *ok : json::Value();
  }

  std::vector<BridgeEvent> named(const std::string& name) const {
    std::vector<BridgeEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

  // Asks the bridge cheap questions until `count` events named `name` have been written (the
  // handler runs on the backend's thread, so an event may trail the press by a little). False when
  // they did not come within a few seconds.
  bool wait_for(const std::string& name, std::size_t count) {
    for (int attempt = 0; attempt < 250; ++attempt) {
      if (named(name).size() >= count) return true;
      std::this_thread::sleep_for(20ms);
      call("get_shortcut_registration_notice");
    }
    return named(name).size() >= count;
  }

  void press(const std::vector<std::string>& keys) { ASSERT_EQ(testing::press_combination(display_, keys), ""); }

  std::vector<std::string> flow_event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == kTextPasteEvent || e.name == kPathReferenceEvent) out.push_back(e.name);
    return out;
  }

  testing::ScratchDir dir_;
  std::string display_;
  std::unique_ptr<testing::BridgeSession> bridge_;
  int last_id_ = 0;
  std::vector<BridgeEvent> events_;
};

TEST_F(GlobalShortcutsBridgeTest, AShortcutFiresWithCapsLockAndNumLockOn) {
  start_bridge();
  const std::vector<std::vector<std::string>> lock_sets = {{"Caps_Lock"}, {"Num_Lock"}, {"Caps_Lock", "Num_Lock"}};
  std::size_t expected = 0;
  for (const auto& locks : lock_sets) {
    for (const auto& key : locks) press({key});
    const unsigned locked = locked_modifiers();
    press(kTextPasteKeys);
    // The lock keys go off again whatever happened, so later tests see a plain keyboard.
    for (const auto& key : locks) press({key});
    EXPECT_NE(locked, 0u) << locks.front() << " x" << locks.size();
    EXPECT_EQ(locked_modifiers(), 0u);
    EXPECT_TRUE(wait_for(kTextPasteEvent, ++expected)) << locks.front() << " x" << locks.size();
  }
}

TEST_F(GlobalShortcutsBridgeTest, AGrabHeldByAnotherClientIsAConflictInTheNotice) {
  // Another program's connection holds the default screenshot shortcut before the bridge starts.
  auto other = make_x11_global_shortcuts();
  ASSERT_NE(other, nullptr);
  auto screenshot = parse_shortcut("Super+Alt+C");
  ASSERT_TRUE(screenshot.ok());
  ASSERT_TRUE(other->register_shortcut(*screenshot).ok());
  start_bridge();

  const json::Value notice = ok_of(call("get_shortcut_registration_notice"));
  EXPECT_EQ(json::to_compact(notice),
            "{\"failures\":[{\"feature\":\"screenshot\",\"shortcut\":\"alt+super+KeyC\",\"reason\":\"conflict\"}],"
            "\"hasActiveShortcuts\":true,\"hasOtherErrors\":false}");
  const json::Value status = ok_of(call("get_screenshot_shortcut_registration_status"));
  ASSERT_TRUE(status.is_object()) << json::to_compact(status);
  EXPECT_EQ(text_of(status, "registered"), "false");
  // The status never reports the conflict; only the notice does.
  EXPECT_EQ(text_of(status, "conflict"), "false");
  // The others were registered: the text-paste shortcut fires.
  press(kTextPasteKeys);
  EXPECT_TRUE(wait_for(kTextPasteEvent, 1));
  EXPECT_TRUE(other->unregister_shortcut(*screenshot).ok());
}

TEST_F(GlobalShortcutsBridgeTest, ARecordingCapturesPressAndReleaseInsteadOfTheAction) {
  start_bridge();
  const json::Value token = ok_of(call("begin_shortcut_recording", object({{"capturePrintScreen", json::Value(true)}})));
  ASSERT_TRUE(token.is_string()) << json::to_compact(token);

  struct Case {
    std::vector<std::string> keys;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {kTextPasteKeys, "shift+super+KeyV"},  // a configured shortcut
      {{"Print"}, "PrintScreen"},            // registered only for the recording
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    press(c.keys);
    for (const char* state : {"pressed", "released"})
      expected.push_back("\"" + c.canonical + "\" \"" + state + "\" " + json::to_compact(token));
  }
  ASSERT_TRUE(wait_for(kCapturedEvent, expected.size()));
  std::vector<std::string> captured;
  for (const auto& e : named(kCapturedEvent)) {
    captured.push_back(text_of(e.payload, "shortcut") + " " + text_of(e.payload, "state") + " " +
                       text_of(e.payload, "token"));
  }
  EXPECT_EQ(captured, expected);
  // An action event would have been written with the press, before the captured release.
  EXPECT_EQ(flow_event_names(), std::vector<std::string>{});

  // Once the recording ends the same press starts the action again.
  const json::Value ended = call("end_shortcut_recording", object({{"token", token}}));
  EXPECT_EQ(ended.get("error"), nullptr) << json::to_compact(ended);
  press(kTextPasteKeys);
  EXPECT_TRUE(wait_for(kTextPasteEvent, 1));
  EXPECT_EQ(named(kCapturedEvent).size(), expected.size());
}

// A window of this test, made the active one through the root's _NET_ACTIVE_WINDOW (Xvfb runs no
// window manager), carrying a process id in _NET_WM_PID.
class ActiveTestWindow {
 public:
  ActiveTestWindow(const std::string& display, long pid) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    const Window root = DefaultRootWindow(dpy_);
    window_ = XCreateSimpleWindow(dpy_, root, 0, 0, 10, 10, 0, 0, 0);
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    long active = static_cast<long>(window_);
    XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&active), 1);
    XSync(dpy_, False);
  }
  ~ActiveTestWindow() {
    if (!dpy_) return;
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False));
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
  bool opened() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
  Window window_ = 0;
};

TEST_F(GlobalShortcutsBridgeTest, TextPasteNamesTheActiveWindowsProcess) {
  start_bridge();
  constexpr long kPid = 43210;
  ActiveTestWindow window(display_, kPid);
  ASSERT_TRUE(window.opened());
  press(kTextPasteKeys);
  ASSERT_TRUE(wait_for(kTextPasteEvent, 1));
  const json::Value payload = named(kTextPasteEvent).front().payload;
  EXPECT_EQ(text_of(payload, "target"), std::to_string(kPid));
}

TEST_F(GlobalShortcutsBridgeTest, ARefusedSaveKeepsTheFileAndThePreviousShortcut) {
  // Loading keeps a custom privacy rule whose pattern does not compile (switched off); the save
  // refuses any such rule.
  testing::write_file(settings_file(),
                      R"({"privacy_management":{"custom_regex_rules":[)"
                      R"({"id":"broken","name":"Broken","pattern":"(","enabled":true}]}})");
  start_bridge();
  ASSERT_TRUE(no_notice());
  const std::string before = testing::read_file(settings_file());
  ASSERT_THAT(before, ::testing::HasSubstr("\"broken\""));

  const json::Value refused =
      call("update_text_paste_shortcut", object({{"shortcut", json::Value("Super+Shift+B")}}));
  EXPECT_EQ(error_of(refused), "Failed to save shortcut settings: privacy_invalid_regex_rules");
  EXPECT_EQ(testing::read_file(settings_file()), before);
  EXPECT_TRUE(no_notice());

  // The new combination is not held, the old one is: path reference marks the order of events.
  press({"Super_L", "Shift_L", "b"});
  press({"Super_L", "Alt_L", "p"});
  press(kTextPasteKeys);
  ASSERT_TRUE(wait_for(kTextPasteEvent, 1));
  EXPECT_EQ(flow_event_names(), (std::vector<std::string>{kPathReferenceEvent, kTextPasteEvent}));
}

}  // namespace
}  // namespace tova
