// Routing of shortcut events from a fake source: the quiescence counter, recordings (captured,
// expired), the actions with the state they fire on, and the main-window toggle.
#include "shell/shortcut_routing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "commands/managed_state.h"
#include "core/events.h"
#include "core/runtime.h"
#include "global_shortcuts/registry.h"
#include "platform/memory_global_shortcuts.h"
#include "platform/memory_window_host.h"
#include "shell/setup.h"

namespace tova {
namespace {

// Fixture that feeds shortcut events straight into handle_global_shortcut_event. The registry is
// filled by hand, and the outcome is read from two lists: capture requests from a hook, and events
// from a listener on the global event source.
class ShortcutRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage(registry_);
    states_.manage(flags_);
    ASSERT_TRUE(windows_.open_window({.label = "main"}));
    using Kind = ShortcutAction::Kind;
    // unknown_ is left out on purpose; it plays the shortcut that nobody registered.
    add(region_, ShortcutAction::of(Kind::RegionScreenshot));
    add(output_, ShortcutAction::output(OutputEngine::Local, OutputMode::OcrMarkdown));
    add(output_llama_, ShortcutAction::output(OutputEngine::LlamaCpp, OutputMode::Image));
    add(merge_, ShortcutAction::of(Kind::MergeToggle));
    add(clipboard_, ShortcutAction::of(Kind::ClipboardCollection));
    add(paste_, ShortcutAction::of(Kind::TextPaste));
    add(window_, ShortcutAction::of(Kind::ToggleWindow));
    install_global_shortcut_backend(backend_);
    ShortcutRoutingHooks hooks;
    // Hook and listener may run on runtime threads, so both write under mutex_.
    hooks.start_screenshot_capture = [this](const ShortcutCaptureRequest& r) {
      std::lock_guard lock(mutex_);
      captures_.push_back(r);
    };
    // A fixed clock: it gives the capturedAt of 5000 in the paste event and decides whether a
    // recording has expired.
    hooks.now_ms = [] { return std::int64_t{5000}; };
    // The toggle fails every time, so the tests see the failure path. Its event carries the code
    // as "no_types"; the message is not part of it.
    hooks.toggle_clipboard_collection = [] {
      return Result<Unit, ClipboardToggleFailure>(
          err(ClipboardToggleFailure{ClipboardToggleFailure::Code::NoTypes, "Select at least one kind"}));
    };
    set_shortcut_routing_hooks(hooks);
    // The listener receives views, so name and payload are turned into a string of their own, as
    // "name payload".
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(name) + " " + json::to_compact(payload));
    });
  }
  // The listener and the capture hook hold `this`. They are taken away, and the runtime is shut
  // down, while the lists they write to still exist.
  void TearDown() override {
    events().remove_listener(listener_);
    runtime_.shutdown();
    set_shortcut_routing_hooks({});
    set_setup_hooks({});
    install_global_shortcut_backend(nullptr);
  }
  void add(const GlobalShortcut& s, ShortcutAction action) { registry_->registered.push_back({s, action}); }
  // Returns only when the runtime is idle, so the caller can compare results at once. A failed
  // ASSERT in here ends the helper, not the test that called it.
  void deliver(const GlobalShortcut& s, bool pressed) {
    handle_global_shortcut_event(states_, runtime_, &windows_, s, pressed);
    ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  }
  // Takes the events and leaves the list empty, so each check sees only what came since the last
  // one.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  GlobalShortcut region_{kShortcutControl, "KeyA", 1}, output_{kShortcutControl, "KeyB", 2},
      merge_{kShortcutControl, "KeyC", 3}, clipboard_{kShortcutControl, "KeyD", 4}, paste_{kShortcutControl, "KeyE", 5},
      window_{kShortcutControl, "KeyF", 6}, output_llama_{kShortcutControl, "KeyG", 7},
      unknown_{kShortcutControl, "KeyZ", 9};
  std::shared_ptr<MemoryGlobalShortcuts> backend_ = std::make_shared<MemoryGlobalShortcuts>();
  std::shared_ptr<ShortcutRegistry> registry_ = std::make_shared<ShortcutRegistry>();
  std::shared_ptr<RuntimeFlags> flags_ = std::make_shared<RuntimeFlags>();
  StateRegistry states_;
  Runtime runtime_{2};
  MemoryWindowHost windows_;
  std::mutex mutex_;
  std::vector<ShortcutCaptureRequest> captures_;
  std::vector<std::string> events_;
  std::uint64_t listener_ = 0;
};

TEST_F(ShortcutRoutingTest, ActionsFireOnTheirStateOnly) {
  struct Case {
    const char* name;
    GlobalShortcut* shortcut;
    bool pressed;
    std::vector<ShortcutCaptureRequest> captures;
    std::vector<std::string> events;
  };
  // Region, output and paste act on the press, merge and clipboard on the release, so a full press
  // and release triggers each action once. Both output rows ask for a region capture and differ in
  // mode and engine: LlamaCpp with Image arrives as "image" and "llama_cpp".
  const std::vector<Case> cases = {
      {"region on press", &region_, true, {{"region", std::nullopt, false}}, {}},
      {"region on release", &region_, false, {}, {}},
      // The output shortcut carries the engine of the profile it was bound from.
      {"output override", &output_, true, {{"region", "ocr_markdown", false, "local"}}, {}},
      {"output override of llama.cpp", &output_llama_, true, {{"region", "image", false, "llama_cpp"}}, {}},
      {"merge on press", &merge_, true, {}, {}},
      {"merge on release", &merge_, false, {}, {"screenshot-recording-toggle null"}},
      {"clipboard on press", &clipboard_, true, {}, {}},
      {"clipboard on release, no kinds", &clipboard_, false, {},
       {"clipboard-collection-toggle-failed null", "clipboard-collection-shortcut-toggle-failed \"no_types\""}},
      {"pasted content", &paste_, true, {}, {"text-paste-shortcut-triggered {\"target\":0,\"capturedAt\":5000}"}},
      {"not registered", &unknown_, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // deliver does not empty this list, so captures of the row before would otherwise count for
    // this one.
    captures_.clear();
    deliver(*c.shortcut, c.pressed);
    EXPECT_EQ(captures_, c.captures);
    EXPECT_EQ(take_events(), c.events);
  }
  // Every event gave back its count, including the ones that did nothing and the shortcut that was
  // not registered.
  EXPECT_EQ(registry_->dispatches_in_flight.load(), 0u);
}

TEST_F(ShortcutRoutingTest, ChangingRegistrationsDropEvents) {
  // With the sequence at 1, a press that starts a capture in the table above is dropped. The count
  // of dispatches in flight must still return to 0 on this early way out.
  registry_->change_seq = 1;
  deliver(region_, true);
  EXPECT_TRUE(captures_.empty());
  EXPECT_EQ(registry_->dispatches_in_flight.load(), 0u);
}

TEST_F(ShortcutRoutingTest, RecordingCapturesUntilItExpires) {
  // The recording's temporary PrintScreen is registered with the backend.
  auto print = parse_shortcut("PrintScreen");
  ASSERT_TRUE(print);
  ASSERT_TRUE(backend_->register_shortcut(*print));
  set_temporary_shortcut(*registry_, TemporaryShortcut{42, *print});
  registry_->recording_token = 42;
  // The clock stands at 5000, so the recording has 1000 ms left.
  registry_->recording_expires_at_ms = 6000;
  // While a recording runs, a registered shortcut is reported instead of starting its action, and
  // an unregistered one is reported as well. The token travels as the string "42".
  deliver(region_, true);
  deliver(unknown_, false);
  EXPECT_TRUE(captures_.empty());
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{
                R"(shortcut-recording-captured {"token":"42","shortcut":"control+KeyA","state":"pressed"})",
                R"(shortcut-recording-captured {"token":"42","shortcut":"control+KeyZ","state":"released"})"}));

  // Expired: the recording ends and nothing is told.
  registry_->recording_expires_at_ms = 4999;
  // Read just before the event, so the check at the end measures only what ending the recording
  // adds.
  const auto counter = registry_->change_seq.load();
  // The press that finds the recording expired is used up by ending it: it is not reported, and
  // the region capture does not start either.
  deliver(region_, true);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(captures_.empty());
  EXPECT_FALSE(backend_->is_registered(*print));
  EXPECT_FALSE(temporary_shortcut(*registry_).has_value());
  EXPECT_EQ(registry_->recording_token.load(), 0u);
  // Releasing the temporary shortcut moves the sequence by two in total.
  EXPECT_EQ(registry_->change_seq.load(), counter + 2);
}

TEST_F(ShortcutRoutingTest, WindowToggleWaitsForTheFirstLoadThenHidesOrRestores) {
  ASSERT_TRUE(windows_.hide("main"));
  deliver(window_, true);
  // The flag is still false, so the press is ignored and main stays hidden.
  EXPECT_FALSE(windows_.window("main")->visible);

  // Set by hand here, in place of the first finished load of the main page.
  flags_->main_window_ready = true;
  deliver(window_, true);
  EXPECT_TRUE(windows_.window("main")->visible);
  EXPECT_TRUE(windows_.window("main")->focused);
  // Main is now visible and focused, the one state in this test where a press hides it.
  deliver(window_, true);
  EXPECT_FALSE(windows_.window("main")->visible);

  // Shown but in the background: restored, not hidden.
  ASSERT_TRUE(windows_.show("main"));
  ASSERT_TRUE(windows_.open_window({.label = "other"}));
  // Main stays visible but loses the focus, which shows that the toggle looks at focus as well as
  // visibility.
  windows_.gain_focus("other");
  deliver(window_, true);
  EXPECT_TRUE(windows_.window("main")->visible);
  EXPECT_TRUE(windows_.window("main")->focused);
}

}  // namespace
}  // namespace tova
