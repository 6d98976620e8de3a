// The recording heads-up window and its four commands, dispatched from labelled web views against
// the in-memory window host: the caller and action checks, creation and placement, the hidden
// window shown only by a matching acknowledgement, resizing with the right edge kept, the failure
// of every window operation, the poisoned lock, a dropped UI step and the window number.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "platform/display_capture.h"
#include "platform/memory_window_host.h"
#include "screenshot_recording/commands.h"
#include "screenshot_recording/hud_state.h"
#include "screenshot_recording/hud_window.h"

namespace tova {
namespace {

// An owning string, because the helpers below take callers as const std::string& and use this
// label as a default argument.
const std::string kHud(kRecordingHudLabel);

// The baseline of these tests: a recording session that wants its window shown, collapsed and
// without items, which gives a window of 352 × 116 points. Epoch and revision are parameters
// because that pair decides whether an update is newer than the stored one and whether an
// acknowledgement matches it.
RecordingHudSnapshot shown(std::uint64_t epoch, std::uint64_t revision) {
  RecordingHudSnapshot s;
  s.epoch = epoch;
  s.revision = revision;
  s.session_id = "session-1";
  s.phase = "recording";
  s.hud_visible = true;
  s.language = "en";
  s.theme = "dark";
  return s;
}

// The expanded window is 452 points wide and grows by 82 points an item in the sizes checked
// below: 222 high with no item, 386 with two (222 + 2 × 82) and 468 with three. The items differ
// by id only, and `count` keeps its default.
RecordingHudSnapshot expanded(std::uint64_t epoch, std::uint64_t revision, std::size_t items) {
  RecordingHudSnapshot s = shown(epoch, revision);
  s.hud_expanded = true;
  for (std::size_t i = 0; i < items; ++i)
    s.items.push_back(RecordingItem{"item-" + std::to_string(i), "image", "ready", "", std::nullopt, "png"});
  return s;
}

// Only the phase differs from shown(): hud_visible stays true, so a window that hides after this
// snapshot hid because of the phase alone.
RecordingHudSnapshot idle(std::uint64_t epoch, std::uint64_t revision) {
  RecordingHudSnapshot s = shown(epoch, revision);
  s.phase = "idle";
  return s;
}

MonitorInfo monitor(PixelRect bounds, PixelRect work_area, double scale = 1.0) {
  return MonitorInfo{bounds, work_area, scale};
}

// One event as the listener saw it. The payload is kept as compact JSON text, so a test can
// compare it as a whole with a serialized snapshot.
struct Event {
  std::string name;
  std::string target;
  std::string payload;
  bool hud_visible_then = false;  // whether the HUD window was visible when the event went out
};

// Drops every task posted to the UI thread, as a host that has stopped does.
class StoppedHost final : public MemoryWindowHost {
 public:
  // The task is destroyed unrun when the parameter goes out of scope, and whatever it captured
  // goes with it. A command waiting for its UI step has to notice that and still answer.
  void run_on_main(std::function<void()> task) override {}
  // Answering false keeps a caller that asks about its thread from running the step directly
  // instead of posting it.
  bool on_main_thread() const override { return false; }
};

// Drives the commands through a real dispatcher, as a web view's call would, and checks three
// results: the answer, the windows in the memory host and the events recorded by a listener. SetUp
// builds one rig, and table tests call fresh() before a case so that nothing carries over from the
// last one.
class RecordingHudWindowTest : public ::testing::Test {
 protected:
  // One run's windows, state and commands; the tables build a fresh one per case.
  struct Rig {
    // The dispatcher is built from the registry and the states, so it is declared after them:
    // members are constructed in declaration order and destroyed in reverse. Moving it up would
    // hand it objects that do not exist yet.
    explicit Rig(Runtime& runtime) : dispatcher(registry, states, runtime) {}
    std::shared_ptr<MemoryWindowHost> host = std::make_shared<MemoryWindowHost>();
    std::shared_ptr<RecordingHudState> state = std::make_shared<RecordingHudState>();
    std::shared_ptr<ShellWindows> windows = std::make_shared<ShellWindows>();
    StateRegistry states;
    CommandRegistry registry;
    Dispatcher dispatcher;
  };

  void SetUp() override {
    // Other events of the program are filtered out, so the tests can count exactly. The window is
    // looked up through host_ when the event arrives, which also works after fresh() has replaced
    // the host, and before mutex_ is taken, so the host is not called with that lock held.
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != kRecordingHudStateEvent && name != kRecordingHudActionEvent) return;
      auto hud = host_->window(kHud);
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), std::string(target), json::to_compact(payload), hud && hud->visible});
    });
    fresh();
  }
  // The listener captures this and has to go before the fixture does. The window number is a
  // global that outlives the test, so it is put back to 0 for the next one.
  void TearDown() override {
    events().remove_listener(listener_);
    recording_hud_window_number.store(0);
  }

  // A new run: two monitors side by side (the second not the primary one) and the main window on
  // the second.
  void fresh() {
    // A number left by the previous case would pass for one stored by this case and spoil the
    // checks that a failed creation stores none.
    recording_hud_window_number.store(0);
    // The assignment destroys the previous rig with its host, which leaves the raw host_ dangling
    // until the next line points it at the new one.
    rig_ = std::make_unique<Rig>(runtime_);
    host_ = rig_->host.get();
    state_ = rig_->state;
    // The two work areas differ in right edge and top (1920 and 30 against 4420 and 0), so a
    // window's position tells which monitor it was placed on.
    host_->set_monitors({monitor({0, 0, 1920, 1080}, {0, 30, 1920, 1050}),
                         monitor({1920, 0, 2560, 1440}, {1920, 0, 2500, 1400})},
                        0);
    // gtest's ASSERT macros return from the enclosing function, which is why this helper returns
    // void.
    ASSERT_TRUE(host_->open_window(WindowOpenRequest{"main"}).ok());
    ASSERT_TRUE(host_->set_position("main", 2000, 100).ok());
    rig_->windows->attach(host_);
    rig_->states.manage(rig_->state);
    rig_->states.manage(rig_->windows);
    register_screenshot_recording_commands(rig_->registry);
    clear_events();
  }

  // Replaces the host by one that drops UI-thread tasks.
  void stop_host() {
    auto stopped = std::make_shared<StoppedHost>();
    ASSERT_TRUE(stopped->open_window(WindowOpenRequest{"main"}).ok());
    // host_ keeps pointing at the rig's first host, so a test that calls stop_host() has to look
    // for windows in stopped_.
    rig_->windows->attach(stopped.get());
    stopped_ = stopped;
  }

  CommandResult call(const std::string& name, json::Value args, const std::string& caller) {
    // The promise is shared with the reply callback, so an answer that comes after the wait below
    // has given up still finds a live promise. set_value throws on a second call, so a command may
    // answer only once.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto reply = answer->get_future();
    Invocation inv;
    inv.name = name;
    inv.body = std::move(args);
    inv.caller = CallerInfo{caller, true};
    inv.reply = [answer](CommandResult r) { answer->set_value(std::move(r)); };
    EXPECT_TRUE(rig_->dispatcher.dispatch_ipc_command(std::move(inv))) << name;
    // The limit turns a command that never answers into the error "no reply", which fails the
    // test's comparison instead of hanging the whole run.
    if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return err(std::string("no reply"));
    return reply.get();
  }
  CommandResult call_text(const std::string& name, const std::string& args, const std::string& caller) {
    auto parsed = json::parse(args);
    // Text that does not parse marks the test as failed but does not stop it: the command is then
    // called with a default json::Value.
    EXPECT_TRUE(parsed.ok()) << args;
    return call(name, parsed.ok() ? std::move(parsed).value() : json::Value(), caller);
  }
  CommandResult update(const RecordingHudSnapshot& s, const std::string& caller = "main") {
    // The snapshot travels as JSON under `snapshot`, so each update also passes through encoding
    // and the command's own decoding.
    json::Object args;
    args.set("snapshot", json::encode(s));
    return call("update_screenshot_recording_hud", json::Value(std::move(args)), caller);
  }
  CommandResult ack(std::uint64_t epoch, std::uint64_t revision, const std::string& caller = kHud) {
    return call_text("show_screenshot_recording_hud",
                     R"({"epoch":)" + std::to_string(epoch) + R"(,"revision":)" + std::to_string(revision) + "}",
                     caller);
  }
  CommandResult action(const std::string& name, const std::string& session, const std::string& caller = kHud) {
    json::Object args;
    args.set("action", json::Value(name));
    args.set("sessionId", json::Value(session));
    return call("screenshot_recording_action", json::Value(std::move(args)), caller);
  }
  // The stored snapshot's (epoch, revision) as the read command answers it; none before any update.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stored() {
    auto r = call_text("get_screenshot_recording_hud", "{}", "main");
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
    // Null is the command's answer before any update. A failing read also ends in nullopt, but the
    // expectation above has already marked the test as failed by then.
    if (!r || r->is_null()) return std::nullopt;
    return std::pair{r->as_object().find("epoch")->as_uint(), r->as_object().find("revision")->as_uint()};
  }
  std::vector<Event> events_seen() {
    // The copy is made under the lock, so a test can walk through it while the listener may still
    // append.
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Returns a copy taken at the moment of the call, so a test calls it again after each command to
  // see the change. Without a window it fails the test and returns a default MemoryWindow, so the
  // following checks can still run.
  MemoryWindow hud() {
    auto w = host_->window(kHud);
    EXPECT_TRUE(w.has_value());
    return w.value_or(MemoryWindow{});
  }
  // Success becomes a visible marker, so comparing with an expected error fails with a readable
  // message when the command succeeded.
  static std::string error_of(const CommandResult& r) { return r ? std::string("<ok>") : r.error().text(); }

  // Declared before rig_ so that it is destroyed after it: the rig's dispatcher is built on this
  // runtime.
  Runtime runtime_{2};
  std::unique_ptr<Rig> rig_;
  MemoryWindowHost* host_ = nullptr;
  std::shared_ptr<RecordingHudState> state_;
  // attach() is given a raw pointer to this host, so the fixture has to keep it alive for the rest
  // of the test.
  std::shared_ptr<StoppedHost> stopped_;
  int listener_ = 0;
  // Guards events_, which the listener fills from whichever thread sends the event while the test
  // reads it.
  std::mutex mutex_;
  std::vector<Event> events_;
};

// The near misses "main-2", "screenshot-recording-2" and "Main" show that a label has to match
// exactly, including its case, and that a shared prefix is not enough. Even the main window may
// not send an action, although it is the one that receives them.
TEST_F(RecordingHudWindowTest, EachCommandRefusesWebViewsOtherThanItsOwn) {
  struct Case {
    std::string command;
    std::string args;
    std::string caller;
    std::string error;
  };
  // A complete, valid snapshot, so that decoding succeeds and the refusal can only come from the
  // caller check.
  const std::string snapshot = R"({"snapshot":)" + serialize_recording_hud_snapshot(shown(1, 1)) + "}";
  const std::vector<Case> cases = {
      {"update_screenshot_recording_hud", snapshot, kHud, std::string(kOnlyMainUpdatesRecording)},
      {"update_screenshot_recording_hud", snapshot, "main-2", std::string(kOnlyMainUpdatesRecording)},
      {"show_screenshot_recording_hud", R"({"epoch":1,"revision":1})", "main", std::string(kOnlyRecordingWindowAcknowledges)},
      {"show_screenshot_recording_hud", R"({"epoch":1,"revision":1})", "screenshot-recording-2",
       std::string(kOnlyRecordingWindowAcknowledges)},
      {"get_screenshot_recording_hud", "{}", "frozen-capture-1-0", std::string(kUnknownRecordingWindow)},
      {"get_screenshot_recording_hud", "{}", "Main", std::string(kUnknownRecordingWindow)},
      {"screenshot_recording_action", R"({"action":"clear","sessionId":"s"})", "main", std::string(kUnknownRecordingAction)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.caller);
    EXPECT_EQ(error_of(call_text(c.command, c.args, c.caller)), c.error);
  }
  // Refused calls leave no trace: no window, no stored snapshot and no event.
  EXPECT_FALSE(host_->has_window(kHud));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(events_seen().empty());

  // The read answers both of its callers.
  for (const std::string caller : {"main", "screenshot-recording"}) {
    auto r = call_text("get_screenshot_recording_hud", "{}", caller);
    ASSERT_TRUE(r.ok()) << caller << ": " << error_of(r);
    EXPECT_TRUE(r->is_null());
  }
}

TEST_F(RecordingHudWindowTest, ArgumentsAreDecodedBeforeTheCallerIsChecked) {
  // A snapshot without `phase` from the wrong web view fails on the argument, naming its reason.
  auto no_phase = json::encode(shown(1, 1));
  no_phase.as_object().erase("phase");
  json::Object args;
  args.set("snapshot", std::move(no_phase));
  // The HUD's own label may not update either, so this call breaks both rules, and the error it
  // gets back shows which one is checked first.
  const std::string update_error = error_of(call("update_screenshot_recording_hud", json::Value(std::move(args)), kHud));
  EXPECT_NE(update_error.find("snapshot"), std::string::npos) << update_error;
  EXPECT_NE(update_error.find("missing field `phase`"), std::string::npos) << update_error;

  // A negative number does not fit the unsigned epoch. The caller "main" would be refused as well,
  // so an error that names the field proves that decoding ran first.
  const std::string ack_error = error_of(call_text("show_screenshot_recording_hud", R"({"epoch":-1,"revision":1})", "main"));
  EXPECT_NE(ack_error.find("epoch"), std::string::npos) << ack_error;
  EXPECT_NE(ack_error, kOnlyRecordingWindowAcknowledges);

  const std::string action_error = error_of(call_text("screenshot_recording_action", R"({"action":"clear"})", "main"));
  EXPECT_NE(action_error.find("sessionId"), std::string::npos) << action_error;
  EXPECT_EQ(stored(), std::nullopt);
}

// Action names are compared exactly: another case, a trailing space or an empty name is refused.
// The session id is not compared with anything stored, because no update was sent here and "other"
// and an empty id are forwarded all the same.
TEST_F(RecordingHudWindowTest, ActionsReachOnlyTheMainWindowUnchanged) {
  struct Case {
    std::string action;
    std::string session;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"clear", "s-1", true},     {"finish", "s-1", true},   {"expand", "s-1", true},
      {"collapse", "", true},     {"dismiss", "other", true}, {"settings", "s-1", true},
      {"Clear", "s-1", false},    {"CLEAR", "s-1", false},   {"pause", "s-1", false},
      {"", "s-1", false},         {"clear ", "s-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("action \"" + c.action + "\"");
    // Each case counts from an empty list, so seen[0] is the event of its own action.
    clear_events();
    auto r = action(c.action, c.session);
    auto seen = events_seen();
    if (!c.forwarded) {
      EXPECT_EQ(error_of(r), kUnknownRecordingAction);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(r->is_null());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, kRecordingHudActionEvent);
    EXPECT_EQ(seen[0].target, "main");
    // Plain concatenation gives valid JSON here because none of the forwarded names and ids needs
    // escaping. The comparison also fixes the order of the two keys.
    EXPECT_EQ(seen[0].payload, R"({"action":")" + c.action + R"(","sessionId":")" + c.session + R"("})");
  }
}

TEST_F(RecordingHudWindowTest, FirstShownUpdateCreatesTheWindowHiddenUntilItsSnapshotIsAcknowledged) {
  ASSERT_TRUE(update(shown(1, 1)).ok());

  const MemoryWindow w = hud();
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.focused);
  EXPECT_EQ(w.url, "tovaline://localhost/index.html");
  // back() on an empty vector is undefined, so the test stops here if there are no scripts.
  ASSERT_FALSE(w.document_start_scripts.empty());
  EXPECT_EQ(w.document_start_scripts.back(), kRecordingHudInitScript);
  EXPECT_EQ(w.title, "Tovaline");
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.keep_above);
  EXPECT_TRUE(w.sticky);
  // Main sits on the second monitor: 360 left of its work area's right edge, 48 below its top.
  EXPECT_EQ(w.geometry, (PixelRect{1920 + 2500 - 360, 0 + 48, 352, 116}));
  EXPECT_EQ(recording_hud_window_number.load(), w.window_number);
  // Zero stands for "no window" in the stored number, so a real window may not have it.
  EXPECT_NE(w.window_number, 0u);

  auto seen = events_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, kRecordingHudStateEvent);
  EXPECT_EQ(seen[0].target, "");
  EXPECT_EQ(seen[0].payload, serialize_recording_hud_snapshot(shown(1, 1)));

  // An update that wants the window shown never shows it by itself.
  ASSERT_TRUE(update(shown(1, 2)).ok());
  EXPECT_FALSE(hud().visible);
  // The acknowledgement of the older revision has no effect; that of the current one shows it.
  ASSERT_TRUE(ack(1, 1).ok());
  EXPECT_FALSE(hud().visible);
  // A revision ahead of the stored one is ignored too: the acknowledged pair has to equal the
  // stored pair, not merely reach it. Ignored acknowledgements still succeed.
  ASSERT_TRUE(ack(1, 3).ok());
  EXPECT_FALSE(hud().visible);
  ASSERT_TRUE(ack(1, 2).ok());
  EXPECT_TRUE(hud().visible);
  // Acknowledging again leaves it shown.
  ASSERT_TRUE(ack(1, 2).ok());
  EXPECT_TRUE(hud().visible);
}

// A failed monitor query does not fail the creation: placement moves on to the next source, and
// with none left the window simply stays where the platform put it. A resize treats the same
// monitor_of failure as an error, as the test of failing operations shows.
TEST_F(RecordingHudWindowTest, NewWindowGoesOnMainsMonitorElseThePrimaryOne) {
  struct Case {
    std::string name;
    std::function<void(MemoryWindowHost&)> arrange;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;  // none: left to the platform
  };
  // That is (4060, 48): the work area's right edge 4420 less 360, and its top 0 plus 48.
  const std::pair<std::int32_t, std::int32_t> on_second{1920 + 2500 - 360, 48};
  // That is (1560, 78): right edge 1920 less 360, and top 30 plus 48. The 30 shows that the work
  // area is used and not the monitor's bounds, which start at 0.
  const std::pair<std::int32_t, std::int32_t> on_primary{1920 - 360, 30 + 48};
  const std::vector<Case> cases = {
      {"main on the second monitor", [](MemoryWindowHost&) {}, on_second},
      {"main closed", [](MemoryWindowHost& h) { ASSERT_TRUE(h.close("main").ok()); }, on_primary},
      {"main on no monitor", [](MemoryWindowHost& h) { ASSERT_TRUE(h.set_position("main", -5000, -5000).ok()); },
       on_primary},
      {"main's monitor query fails", [](MemoryWindowHost& h) { h.fail_operation("monitor_of", "no monitor"); },
       on_primary},
      {"primary query fails, main known",
       [](MemoryWindowHost& h) { h.fail_operation("primary_monitor", "no primary"); }, on_second},
      {"neither monitor known",
       [](MemoryWindowHost& h) {
         ASSERT_TRUE(h.close("main").ok());
         h.set_monitors({});
       },
       std::nullopt},
      {"both queries fail",
       [](MemoryWindowHost& h) {
         h.fail_operation("monitor_of", "no monitor");
         h.fail_operation("primary_monitor", "no primary");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*host_);
    auto r = update(shown(1, 1));
    ASSERT_TRUE(r.ok()) << error_of(r);
    const MemoryWindow w = hud();
    EXPECT_FALSE(w.visible);
    if (c.position) {
      EXPECT_EQ(w.geometry.x, c.position->first);
      EXPECT_EQ(w.geometry.y, c.position->second);
    } else {
      // The memory host leaves a window that was not placed at (0, 0), which neither of the two
      // computed positions can be mistaken for.
      EXPECT_EQ(w.geometry.x, 0);
      EXPECT_EQ(w.geometry.y, 0);
    }
  }
}

TEST_F(RecordingHudWindowTest, HiddenWantingUpdateBroadcastsOnlyWhenAWindowExistsThenHidesIt) {
  // No window: nothing is created and nothing is broadcast, but the snapshot is kept.
  ASSERT_TRUE(update(idle(1, 1)).ok());
  EXPECT_FALSE(host_->has_window(kHud));
  EXPECT_TRUE(events_seen().empty());
  EXPECT_EQ(stored(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));

  ASSERT_TRUE(update(shown(1, 2)).ok());
  ASSERT_TRUE(ack(1, 2).ok());
  // The window has to be on screen before the next update, otherwise finding it hidden afterwards
  // would prove nothing.
  ASSERT_TRUE(hud().visible);
  clear_events();

  // The phase and hud_visible still ask for the window. It is the pending capture together with
  // hide_on_capture that makes this snapshot want it hidden.
  RecordingHudSnapshot capturing = shown(1, 3);
  capturing.hide_on_capture = true;
  capturing.capture_pending = true;
  ASSERT_TRUE(update(capturing).ok());
  auto seen = events_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, serialize_recording_hud_snapshot(capturing));
  EXPECT_TRUE(seen[0].hud_visible_then) << "the snapshot goes out before the window hides";
  EXPECT_FALSE(hud().visible);

  // An acknowledgement of a snapshot that wants the window hidden does not show it.
  ASSERT_TRUE(ack(1, 3).ok());
  EXPECT_FALSE(hud().visible);
}

TEST_F(RecordingHudWindowTest, StaleUpdateChangesNothingAndSucceeds) {
  ASSERT_TRUE(update(shown(5, 9)).ok());
  ASSERT_TRUE(ack(5, 9).ok());
  clear_events();
  // The pair is ordered by epoch first: (5, 8) is older than (5, 9) by its revision, and (4, 100)
  // is older by its epoch in spite of the larger revision. Both updates are idle, so applying one
  // by mistake would hide the window.
  for (const auto& [epoch, revision] : {std::pair<std::uint64_t, std::uint64_t>{5, 8}, {4, 100}}) {
    SCOPED_TRACE(std::to_string(epoch) + "," + std::to_string(revision));
    ASSERT_TRUE(update(idle(epoch, revision)).ok());
    EXPECT_TRUE(events_seen().empty());
    EXPECT_TRUE(hud().visible);
    EXPECT_EQ(stored(), (std::pair<std::uint64_t, std::uint64_t>{5, 9}));
  }
}

TEST_F(RecordingHudWindowTest, ResizeKeepsTheRightAndTopEdgesInsideTheWorkArea) {
  // The new left edge is the old right edge less the new width, 3000 - 904 = 2096, and is then
  // fitted to the work area. A right limit of 2800 pulls it to 1896, and a left limit of 2200
  // pushes it to 2200. The top stays unless the bottom would stick out: from 1500 it moves up to
  // 2000 - 772 = 1228.
  struct Case {
    std::string name;
    PixelRect work_area;
    std::int32_t y0;
    PixelRect expected;
  };
  // Expanded with two items at scale 2: 452 × 386 points are 904 × 772 pixels. The collapsed
  // window (704 × 232) starts with its right edge at 3000.
  const std::vector<Case> cases = {
      {"room enough", {0, 0, 3840, 2160}, 200, {3000 - 904, 200, 904, 772}},
      {"work area ends left of the edge", {0, 0, 2800, 2160}, 200, {2800 - 904, 200, 904, 772}},
      {"too low for the new height", {0, 0, 3840, 2000}, 1500, {3000 - 904, 2000 - 772, 904, 772}},
      {"work area starts right of the new left edge", {2200, 0, 1640, 2160}, 200, {2200, 200, 904, 772}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    host_->set_monitors({monitor({0, 0, 3840, 2160}, c.work_area, 2.0)});
    ASSERT_TRUE(update(shown(1, 1)).ok());
    ASSERT_EQ(hud().scale_factor, 2.0);
    // 352 points at scale 2, which confirms the collapsed starting size that the expected
    // rectangles rely on.
    ASSERT_EQ(hud().geometry.width, 704u);
    // Puts the right edge at 3000 whatever the first placement chose, since the cases are computed
    // from that edge.
    ASSERT_TRUE(host_->set_position(kHud, 3000 - 704, c.y0).ok());
    clear_events();

    auto r = update(expanded(1, 2, 2));
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(hud().geometry, c.expected);
    EXPECT_EQ(events_seen().size(), 1u);
  }
}

TEST_F(RecordingHudWindowTest, NarrowWorkAreaLimitsOnlyTheResizeNotTheFirstPlacement) {
  host_->set_monitors({monitor({0, 0, 1000, 800}, {100, 0, 300, 800})});
  // fresh() left the main window at (2000, 100), outside this single small monitor, so it is moved
  // onto it.
  ASSERT_TRUE(host_->set_position("main", 10, 10).ok());
  ASSERT_TRUE(update(shown(1, 1)).ok());
  // 360 left of the right edge lies left of the work area: the first placement does not care.
  EXPECT_EQ(hud().geometry, (PixelRect{100 + 300 - 360, 48, 352, 116}));

  ASSERT_TRUE(update(expanded(1, 2, 0)).ok());
  // The old right edge is 40 + 352 = 392, so keeping it would put the left edge at 392 - 452 =
  // -60. That is raised to the work area's left, 100. The window is wider than the 300 pixel work
  // area and sticks out on the right: the left limit wins.
  EXPECT_EQ(hud().geometry, (PixelRect{100, 48, 452, 222}));
}

TEST_F(RecordingHudWindowTest, WindowAlreadyAtTheWantedSizeIsNeitherResizedNorMoved) {
  ASSERT_TRUE(update(shown(1, 1)).ok());
  // On the second monitor but below and left of its work area: a fit that moved it would bring it
  // back inside.
  ASSERT_TRUE(host_->set_position(kHud, 1900, 1380).ok());
  // Set after the move above, which needs set_position itself. From here on any resize or move
  // would come back as the error of the update.
  host_->fail_operation("set_size", "resized");
  host_->fail_operation("set_position", "moved");
  clear_events();

  // One item and a new count change the payload but not the wanted size, because the snapshot is
  // still collapsed. The update is therefore broadcast although the window is left alone.
  RecordingHudSnapshot next = shown(1, 2);
  next.items.push_back(RecordingItem{"a", "image", "ready", "", std::nullopt, "png"});
  next.count = 1;
  auto r = update(next);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(hud().geometry, (PixelRect{1900, 1380, 352, 116}));
  auto seen = events_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, serialize_recording_hud_snapshot(next));
}

TEST_F(RecordingHudWindowTest, FailingWindowOperationEndsTheStepButKeepsTheSnapshot) {
  // The cases fix the order of the steps by what each failure leaves behind. Creation opens the
  // window, stores its number, places it and then reads scale and geometry to check the size. A
  // resize sets the size, then asks for the monitor, then moves the window.
  struct Case {
    std::string operation;
    bool window_first;  // the window exists before the failing update
    bool wants_shown;
    bool window_after;
    // Empty only where no window is expected, so the checks below read it under window_after
    // alone.
    std::optional<std::pair<std::int32_t, std::int32_t>> position_after;
    bool number_stored;
  };
  // Expanded new windows go 460 left of the work area's right edge, collapsed ones 360.
  const std::pair<std::int32_t, std::int32_t> placed_expanded{1920 + 2500 - 460, 48};
  const std::pair<std::int32_t, std::int32_t> placed_collapsed{1920 + 2500 - 360, 48};
  const std::vector<Case> cases = {
      {"open", false, true, false, std::nullopt, false},
      // The new window stays, hidden, where the platform put it.
      {"native_window_number", false, true, true, std::pair{0, 0}, false},
      {"set_position", false, true, true, std::pair{0, 0}, true},
      {"scale_factor", false, true, true, placed_expanded, true},
      {"geometry", false, true, true, placed_expanded, true},
      {"set_size", true, true, true, placed_collapsed, true},
      {"monitor_of", true, true, true, placed_collapsed, true},
      {"set_position", true, true, true, placed_collapsed, true},
      {"hide", true, false, true, placed_collapsed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + (c.window_first ? " with a window" : " creating the window"));
    fresh();
    // The first window is made before the failure is injected, so only the second update runs into
    // it.
    if (c.window_first) ASSERT_TRUE(update(shown(1, 1)).ok());
    clear_events();
    const std::string text = c.operation + " failed in the window system";
    host_->fail_operation(c.operation, text);

    // Expanded, so an existing window must be resized.
    const RecordingHudSnapshot next = c.wants_shown ? expanded(2, 0, 1) : idle(2, 0);
    EXPECT_EQ(error_of(update(next)), text);
    // The snapshot is stored before the window work starts, so a failure there does not take it
    // back. (2, 0) replaces (1, 1) because the higher epoch counts more than the lower revision.
    EXPECT_EQ(stored(), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
    EXPECT_EQ(host_->has_window(kHud), c.window_after);
    if (c.window_after) {
      // No case acknowledges its snapshot, so no window is ever shown. The hide case therefore
      // also shows that hiding is attempted on a window that is already hidden.
      EXPECT_FALSE(hud().visible);
      EXPECT_EQ(hud().geometry.x, c.position_after->first);
      EXPECT_EQ(hud().geometry.y, c.position_after->second);
    }
    EXPECT_EQ(recording_hud_window_number.load() != 0, c.number_stored);
    // Only the hidden-wanting step broadcasts before its window operation.
    EXPECT_EQ(events_seen().size(), c.operation == "hide" ? 1u : 0u);
  }
  // The resize that failed on the monitor query stays done.
  fresh();
  ASSERT_TRUE(update(shown(1, 1)).ok());
  host_->fail_operation("monitor_of", "no monitor");
  EXPECT_EQ(error_of(update(expanded(1, 2, 3))), "no monitor");
  EXPECT_EQ(hud().geometry.width, 452u);
  // Three items give 222 + 3 × 82 = 468.
  EXPECT_EQ(hud().geometry.height, 468u);
}

TEST_F(RecordingHudWindowTest, AcknowledgementShowsOnlyAHiddenWindowAndAnswersAFailingShow) {
  ASSERT_TRUE(update(shown(1, 1)).ok());
  host_->fail_operation("show", "cannot show");
  EXPECT_EQ(error_of(ack(1, 1)), "cannot show");
  EXPECT_FALSE(hud().visible);
  // Removes the injected failure. The same acknowledgement then works, so the failed attempt did
  // not use it up.
  host_->fail_operation("show", "");
  ASSERT_TRUE(ack(1, 1).ok());
  EXPECT_TRUE(hud().visible);
  // A window already visible is not shown again (which would raise and focus it).
  host_->fail_operation("show", "cannot show");
  EXPECT_TRUE(ack(1, 1).ok());
}

TEST_F(RecordingHudWindowTest, PoisonedLockFailsEveryStateCommand) {
  RecordingHudSnapshot running = shown(1, 1);
  running.sources.clipboard = true;
  ASSERT_TRUE(update(running).ok());
  // An exception that leaves the callback marks the state as poisoned. std::mutex has no such mark
  // of its own, so the state has to keep it and test it on each later access.
  EXPECT_THROW(state_->with_clipboard_session([](const std::string&) { throw std::runtime_error("collector failed"); }),
               std::runtime_error);
  clear_events();

  const std::string poisoned(kRecordingHudPoisonedText);
  // (2, 0) is newer than the stored (1, 1), so the update is refused because of the poisoned lock
  // and not as stale.
  EXPECT_EQ(error_of(update(idle(2, 0))), poisoned);
  EXPECT_EQ(error_of(ack(1, 1)), poisoned);
  EXPECT_EQ(error_of(call_text("get_screenshot_recording_hud", "{}", kHud)), poisoned);
  EXPECT_FALSE(hud().visible);
  EXPECT_TRUE(events_seen().empty());
  // Actions do not touch the state.
  EXPECT_TRUE(action("finish", "session-1").ok());
}

TEST_F(RecordingHudWindowTest, UiStepDroppedUnrunAnswersChannelClosed) {
  stop_host();
  // The dropped task has to end in an answer of its own. If it did not, call() would wait its 20
  // seconds and report "no reply".
  EXPECT_EQ(error_of(update(shown(1, 1))), kRecordingHudChannelClosed);
  EXPECT_EQ(error_of(ack(1, 1)), kRecordingHudChannelClosed);
  // Nothing is stored because storing belongs to the UI step that was dropped. The read itself
  // works without the UI thread.
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(stopped_->has_window(kHud));
}

TEST_F(RecordingHudWindowTest, WithoutWindowsTheUiCommandsFail) {
  // Detaching the host gives another error than a dropped step, and it too comes before the
  // snapshot is stored.
  rig_->windows->attach(nullptr);
  EXPECT_EQ(error_of(update(shown(1, 1))), kMainWindowNotFound);
  EXPECT_EQ(error_of(ack(1, 1)), kMainWindowNotFound);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(RecordingHudWindowTest, WindowNumberIsClearedWhenTheHudWindowIsDestroyed) {
  // The fixture does not install this handler, so the test connects it itself. Without it the
  // number would outlive the window.
  host_->set_window_destroyed_handler(forget_recording_hud_window);
  ASSERT_TRUE(update(shown(1, 1)).ok());
  const std::uint32_t first = hud().window_number;
  ASSERT_EQ(recording_hud_window_number.load(), first);

  ASSERT_TRUE(host_->open_window(WindowOpenRequest{"settings"}).ok());
  ASSERT_TRUE(host_->close("settings").ok());
  // The handler is called for the settings window as well and has to leave the number alone, since
  // that window is not the HUD.
  EXPECT_EQ(recording_hud_window_number.load(), first);

  ASSERT_TRUE(host_->close(kHud).ok());
  EXPECT_EQ(recording_hud_window_number.load(), 0u);

  // The next shown update builds a new window and records its number.
  ASSERT_TRUE(update(shown(1, 2)).ok());
  EXPECT_NE(hud().window_number, first);
  EXPECT_EQ(recording_hud_window_number.load(), hud().window_number);
  EXPECT_FALSE(hud().visible);
}

TEST(RecordingHudWindowDefinition, IsHiddenUnfocusedAndFullyTransparent) {
  // The size of an expanded window with one item: 222 + 82 = 304 points high.
  const WindowDefinition d = recording_hud_window_definition(RecordingHudSize{452, 304});
  EXPECT_EQ(d.label, "screenshot-recording");
  EXPECT_EQ(d.url, WindowPage::app("index.html"));
  EXPECT_EQ(d.width, 452);
  EXPECT_EQ(d.height, 304);
  EXPECT_FALSE(d.visible);
  EXPECT_FALSE(d.focus);
  EXPECT_FALSE(d.content_protected);
  EXPECT_EQ(d.background_color, (Color{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tova
