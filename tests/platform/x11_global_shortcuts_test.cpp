// Global shortcuts as X11 key grabs under Xvfb: key presses sent through XTest reach the handler,
// a grab held by another client is refused, and the active window's process is read from the
// properties the test sets itself (Xvfb runs no window manager).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/frontmost_process.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/x11/x11_errors.h"
#include "platform/linux/x11/x11_global_shortcuts.h"
#include "support/xtest.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tova {
namespace {

using ::testing::HasSubstr;
using Heard = std::pair<std::string, bool>;  // canonical text, pressed

ParsedShortcut parsed(std::string_view text) {
  auto result = parse_shortcut(text);
  EXPECT_TRUE(result.ok()) << text;
  return result.ok() ? *result : ParsedShortcut{};
}

class X11GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    name_ = display.name;
    // A connection kept for the whole program: the server resets when its last client leaves, and
    // refuses connections while it does.
    static Display* const keeper = XOpenDisplay(name_.c_str());
    ASSERT_NE(keeper, nullptr);
    backend_ = make_x11_global_shortcuts();
    ASSERT_NE(backend_, nullptr);
    backend_->set_handler([this](const ParsedShortcut& shortcut, bool pressed) {
      std::lock_guard lock(mutex_);
      heard_.emplace_back(canonical_shortcut_text(shortcut), pressed);
      arrived_.notify_all();
    });
  }

  // The next event the handler heard; none when nothing came within `limit` (by default a failure).
  std::optional<Heard> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [this] { return !heard_.empty(); })) return std::nullopt;
    Heard first = heard_.front();
    heard_.pop_front();
    return first;
  }

  void press(const std::vector<std::string>& keys) { ASSERT_EQ(testing::press_combination(name_, keys), ""); }
  void send(const std::vector<testing::KeyStep>& steps) { ASSERT_EQ(testing::send_keys(name_, steps), ""); }

  std::string name_;
  std::shared_ptr<GlobalShortcutBackend> backend_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Heard> heard_;
};

TEST_F(X11GlobalShortcutsTest, PressAndReleaseReachTheHandlerInAnyReleaseOrder) {
  const ParsedShortcut capture = parsed("Super+Alt+C");
  ASSERT_TRUE(backend_->register_shortcut(capture).ok());
  EXPECT_TRUE(backend_->is_registered(capture));
  const std::vector<std::pair<std::string, std::vector<testing::KeyStep>>> orders = {
      {"key up last", {{"Super_L", true}, {"Alt_L", true}, {"c", true}, {"c", false}, {"Alt_L", false},
                       {"Super_L", false}}},
      // The release belongs to the press of the same key even when the modifiers went up first.
      {"modifiers up first", {{"Super_L", true}, {"Alt_L", true}, {"c", true}, {"Super_L", false},
                              {"Alt_L", false}, {"c", false}}},
  };
  for (const auto& [label, steps] : orders) {
    send(steps);
    EXPECT_EQ(next(), Heard("alt+super+KeyC", true)) << label;
    EXPECT_EQ(next(), Heard("alt+super+KeyC", false)) << label;
  }
}

TEST_F(X11GlobalShortcutsTest, OnlyTheExactModifiersFire) {
  const ParsedShortcut capture = parsed("Super+Alt+C");
  const ParsedShortcut shifted = parsed("Super+Alt+Shift+C");
  const ParsedShortcut marker = parsed("Control+F5");
  ASSERT_TRUE(backend_->register_shortcut(capture).ok());
  ASSERT_TRUE(backend_->register_shortcut(shifted).ok());
  ASSERT_TRUE(backend_->register_shortcut(marker).ok());
  press({"Super_L", "Alt_L", "Shift_L", "c"});
  EXPECT_EQ(next(), Heard("shift+alt+super+KeyC", true));
  EXPECT_EQ(next(), Heard("shift+alt+super+KeyC", false));
  press({"Super_L", "Alt_L", "c"});
  // Not a registered combination: nothing.
  press({"Alt_L", "c"});
  press({"Control_L", "F5"});
  EXPECT_EQ(next(), Heard("alt+super+KeyC", true));
  EXPECT_EQ(next(), Heard("alt+super+KeyC", false));
  EXPECT_EQ(next(), Heard("control+F5", true));
  EXPECT_EQ(next(), Heard("control+F5", false));
}

TEST_F(X11GlobalShortcutsTest, AGrabSurvivesCapsLockAndNumLock) {
  ASSERT_TRUE(backend_->register_shortcut(parsed("Super+Alt+C")).ok());
  Display* dpy = XOpenDisplay(name_.c_str());
  ASSERT_NE(dpy, nullptr);
  const auto locked = [&] {
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    return static_cast<unsigned>(state.locked_mods);
  };
  const std::vector<std::vector<std::string>> lock_sets = {{"Caps_Lock"}, {"Num_Lock"}, {"Caps_Lock", "Num_Lock"}};
  for (const auto& locks : lock_sets) {
    for (const auto& key : locks) press({key});
    EXPECT_NE(locked(), 0u) << locks.size();
    press({"Super_L", "Alt_L", "c"});
    EXPECT_EQ(next(), Heard("alt+super+KeyC", true)) << locks.front() << " x" << locks.size();
    EXPECT_EQ(next(), Heard("alt+super+KeyC", false)) << locks.front() << " x" << locks.size();
    for (const auto& key : locks) press({key});
    EXPECT_EQ(locked(), 0u);
  }
  XCloseDisplay(dpy);
}

TEST_F(X11GlobalShortcutsTest, AShortcutHeldElsewhereIsAlreadyRegistered) {
  // Another program's connection holds the combination.
  auto other = make_x11_global_shortcuts();
  ASSERT_NE(other, nullptr);
  const ParsedShortcut capture = parsed("Super+Alt+C");
  ASSERT_TRUE(other->register_shortcut(capture).ok());
  auto refused = backend_->register_shortcut(capture);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("already registered"));
  EXPECT_FALSE(backend_->is_registered(capture));
  ASSERT_TRUE(other->unregister_shortcut(capture).ok());
  EXPECT_TRUE(backend_->register_shortcut(capture).ok());
  // Registering one that we hold ourselves.
  auto twice = backend_->register_shortcut(capture);
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error(), HasSubstr("already registered"));
}

TEST_F(X11GlobalShortcutsTest, ARefusedRegistrationGivesBackTheGrabsItTook) {
  // The other client holds only the CapsLock form of Control+Shift+G, so our other forms are granted
  // before the refusal arrives.
  Display* other = XOpenDisplay(name_.c_str());
  ASSERT_NE(other, nullptr);
  x11::ignore_errors_on(other);
  const int keycode = XKeysymToKeycode(other, XStringToKeysym("g"));
  const Window root = DefaultRootWindow(other);
  XGrabKey(other, keycode, ControlMask | ShiftMask | LockMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  ASSERT_EQ(x11::take_error(other), 0);

  auto refused = backend_->register_shortcut(parsed("Control+Shift+G"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("already registered"));

  // The plain form is free again: the other client can take it.
  XGrabKey(other, keycode, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_EQ(x11::take_error(other), 0);
  x11::stop_ignoring_errors_on(other);
  XCloseDisplay(other);
}

TEST_F(X11GlobalShortcutsTest, UnregisterStopsItsEvents) {
  const ParsedShortcut capture = parsed("Super+Alt+C");
  const ParsedShortcut marker = parsed("Control+F5");
  ASSERT_TRUE(backend_->register_shortcut(capture).ok());
  ASSERT_TRUE(backend_->register_shortcut(marker).ok());
  ASSERT_TRUE(backend_->unregister_shortcut(capture).ok());
  EXPECT_FALSE(backend_->is_registered(capture));
  EXPECT_TRUE(backend_->is_registered(marker));
  press({"Super_L", "Alt_L", "c"});
  press({"Control_L", "F5"});
  // Events arrive in order: the marker comes first only when the unregistered shortcut gave none.
  EXPECT_EQ(next(), Heard("control+F5", true));
  EXPECT_EQ(next(), Heard("control+F5", false));
  auto again = backend_->unregister_shortcut(capture);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error(), HasSubstr("not registered"));
}

TEST_F(X11GlobalShortcutsTest, AKeyThisKeyboardLacksIsNotAConflict) {
  // Xvfb's keyboard stops at F12.
  auto missing = backend_->register_shortcut(parsed("Super+F24"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("F24"));
  EXPECT_THAT(missing.error(), ::testing::Not(HasSubstr("already registered")));
  EXPECT_FALSE(backend_->is_registered(parsed("Super+F24")));
}

TEST_F(X11GlobalShortcutsTest, PrintScreenAloneAndAHandlerThatRegistersFromItsThread) {
  const ParsedShortcut print = parsed("PrintScreen");
  const ParsedShortcut marker = parsed("Control+F5");
  ASSERT_TRUE(backend_->register_shortcut(print).ok());
  // The handler runs on the backend's own thread; registering from there must not wait for itself.
  std::optional<bool> registered_inside;
  backend_->set_handler([&](const ParsedShortcut& shortcut, bool pressed) {
    if (pressed && shortcut == print) registered_inside = backend_->register_shortcut(marker).ok();
    std::lock_guard lock(mutex_);
    heard_.emplace_back(canonical_shortcut_text(shortcut), pressed);
    arrived_.notify_all();
  });
  press({"Print"});
  EXPECT_EQ(next(), Heard("PrintScreen", true));
  EXPECT_EQ(next(), Heard("PrintScreen", false));
  EXPECT_EQ(registered_inside, true);
  EXPECT_TRUE(backend_->is_registered(marker));
}

TEST_F(X11GlobalShortcutsTest, AKeyMovedToAnotherKeycodeIsGrabbedAgain) {
  ASSERT_TRUE(backend_->register_shortcut(parsed("Control+Shift+G")).ok());
  Display* dpy = XOpenDisplay(name_.c_str());
  ASSERT_NE(dpy, nullptr);
  x11::ignore_errors_on(dpy);
  const KeySym g = XStringToKeysym("g");
  const KeyCode old_code = XKeysymToKeycode(dpy, g);
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  ASSERT_NE(map, nullptr);
  // A keycode without any symbol takes the key over; the old one gives it up.
  int free_code = 0;
  for (int code = max_code; code >= min_code && !free_code; --code) {
    bool empty = true;
    for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
    if (empty) free_code = code;
  }
  std::vector<KeySym> old_row(map + (old_code - min_code) * per_code, map + (old_code - min_code + 1) * per_code);
  XFree(map);
  ASSERT_NE(free_code, 0);
  std::vector<KeySym> moved(per_code, NoSymbol);
  moved[0] = g;
  std::vector<KeySym> cleared(per_code, NoSymbol);
  XChangeKeyboardMapping(dpy, free_code, per_code, moved.data(), 1);
  XChangeKeyboardMapping(dpy, old_code, per_code, cleared.data(), 1);
  XSync(dpy, False);
  ASSERT_EQ(XKeysymToKeycode(dpy, g), free_code);

  // The backend grabs the new keycode once it has seen the mapping change: press until it hears.
  // (Probing with a grab of our own could take the key just when the backend grabs it again.)
  std::optional<Heard> heard;
  for (int attempt = 0; attempt < 300 && !heard; ++attempt) {
    press({"Control_L", "Shift_L", "g"});
    heard = next(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(heard, Heard("shift+control+KeyG", true));
  EXPECT_EQ(next(), Heard("shift+control+KeyG", false));

  XChangeKeyboardMapping(dpy, free_code, per_code, cleared.data(), 1);
  XChangeKeyboardMapping(dpy, old_code, per_code, old_row.data(), 1);
  XSync(dpy, False);
  x11::stop_ignoring_errors_on(dpy);
  XCloseDisplay(dpy);
}

class FrontmostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    dpy_ = XOpenDisplay(display.name.c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (!dpy_) return;
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"));
    XCloseDisplay(dpy_);
  }
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  void set_active(Window window) {
    long value = static_cast<long>(window);
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(dpy_, False);
  }
  Display* dpy_ = nullptr;
};

TEST_F(FrontmostProcessTest, TheActiveWindowsProcessOrZero) {
  EXPECT_EQ(frontmost_process_id(), 0u);  // no active window
  const Window with_pid = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
  long pid = 43210;
  XChangeProperty(dpy_, with_pid, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  const Window without_pid = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
  set_active(with_pid);
  EXPECT_EQ(frontmost_process_id(), 43210u);
  set_active(without_pid);
  EXPECT_EQ(frontmost_process_id(), 0u);
  XDeleteProperty(dpy_, DefaultRootWindow(dpy_), atom("_NET_ACTIVE_WINDOW"));
  XSync(dpy_, False);
  EXPECT_EQ(frontmost_process_id(), 0u);
}

}  // namespace
}  // namespace tova
