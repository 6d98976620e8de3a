// The selector windows on the in-memory window host: one hidden-until-ready window per display at
// the display's place, the frame beneath, the three phase checks, the preview's time limit and the
// own-window list of a frozen picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "frozen_capture/host_windows.h"
#include "frozen_capture/manager.h"
#include "platform/memory_window_host.h"

namespace tova::frozen {
namespace {

// Drives HostSelectorWindows against a window host kept in memory, so tests can read back the
// state of the windows it opened. A test usually builds a session already in the Presenting phase
// and a list of displays, hands both to open_selectors, then inspects the host's windows or the
// returned error. The host subclass steers the awkward moments: a step can run as soon as a window
// exists, and work posted to the main thread can run at once, be held or be dropped. The last test
// leaves the selectors aside and checks which native window numbers are collected for a frozen
// picture.
FrozenDisplay frozen_display(const std::string& capture_id, std::size_t index, DisplayInfo info) {
  auto frame = std::make_shared<CapturedFrame>();
  frame->width = info.width;
  frame->height = info.height;
  frame->pixels.assign(std::size_t{info.width} * info.height * 4, static_cast<std::uint8_t>(index + 1));
  return FrozenDisplay{std::move(info), "frozen-capture-" + capture_id + "-" + std::to_string(index), frame};
}

// The phase is set without the state lock because no other code holds the new session yet.
std::shared_ptr<FrozenCaptureSession> presenting_session(const std::string& id) {
  auto session = std::make_shared<FrozenCaptureSession>(id, FrozenPreferences{"en_US", false, false});
  session->state.phase = FrozenPhase::Presenting;
  return session;
}

// Changes the phase alone and leaves the result as it was, so the phase is the only sign by which
// the window code can notice the end.
void finish(FrozenCaptureSession& session) {
  PoisonLock lock(session.state_mutex);
  session.state.phase = FrozenPhase::Finished;
}

// A twin whose open can run a step after the window exists (a cancel arriving meanwhile), and
// whose main thread can be made to hold tasks (busy) or drop them (stopped).
class SteppedHost : public MemoryWindowHost {
 public:
  // Runs inside open_window, when the window is already in the host but the caller does not have
  // its status yet. An empty function means no extra step.
  std::function<void(const std::string&)> after_open;
  enum class MainThread { InPlace, Busy, Stopped } main = MainThread::InPlace;
  // Tasks taken while Busy, oldest first. The host never runs them itself; a test calls them when
  // it wants a late task.
  std::deque<std::function<void()>> held;
  // Labels in the order of successful opening. An entry stays after its window is destroyed, which
  // tells a window that was built and removed from one never built.
  std::vector<std::string> opened;

  Status<> open_window(const WindowOpenRequest& request) override {
    auto done = MemoryWindowHost::open_window(request);
    if (done) opened.push_back(request.label);
    // The label is recorded first, so a step that ends the session still leaves the window counted
    // as opened. A failed open neither records nor runs the step.
    if (done && after_open) after_open(request.label);
    return done;
  }
  void run_on_main(std::function<void()> task) override {
    if (main == MainThread::InPlace) return task();
    if (main == MainThread::Busy) held.push_back(std::move(task));
    // Stopped: destroyed unrun.
  }
  // Agrees with run_on_main: when tasks are held or dropped the caller counts as another thread,
  // whose posted work is not done on return.
  bool on_main_thread() const override { return main == MainThread::InPlace; }
};

// Members are destroyed in reverse order, so the selectors go before the shell and the host they
// work on.
struct Fixture : ::testing::Test {
  std::shared_ptr<SteppedHost> host = std::make_shared<SteppedHost>();
  std::shared_ptr<ShellWindows> shell = std::make_shared<ShellWindows>();
  std::vector<bool> background_calls;
  std::unique_ptr<HostSelectorWindows> selectors;

  void SetUp() override {
    // The shell gets a bare pointer here, so the fixture's shared_ptr is what keeps the host alive
    // during the test.
    shell->attach(host.get());
    selectors = std::make_unique<HostSelectorWindows>(shell, [this](WindowHost&, bool visible) -> Status<> {
      background_calls.push_back(visible);
      return ok_status();
    });
  }
};

using HostSelectorWindowsTest = Fixture;

TEST_F(HostSelectorWindowsTest, OpensOneShownSelectorPerDisplayInOrderWithItsFrameBeneath) {
  auto session = presenting_session("c1");
  const std::vector<FrozenDisplay> displays = {
      frozen_display("c1", 0, DisplayInfo{"x11:A", 0, 0, 40, 30, 1.0, "A", false}),
      frozen_display("c1", 1, DisplayInfo{"x11:B", -3024, 0, 64, 48, 2.0, "B", true}),
  };
  auto opened = selectors->open_selectors(session, displays);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ(host->opened, (std::vector<std::string>{"frozen-capture-c1-0", "frozen-capture-c1-1"}));

  // The opening place is in points and the final geometry in pixels. For the display of scale 2.0
  // that is -3024 / 2.0 = -1512 at opening and -3024 afterwards; at scale 1.0 and origin 0 both
  // are 0.
  struct Want {
    std::string label;
    double x_points;
    PixelRect pixels;
  } wants[] = {
      {"frozen-capture-c1-0", 0, PixelRect{0, 0, 40, 30}},
      // Created at the point (-1512, 0), then moved to its pixels.
      {"frozen-capture-c1-1", -1512, PixelRect{-3024, 0, 64, 48}},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    auto w = host->window(wants[i].label);
    ASSERT_TRUE(w) << wants[i].label;
    EXPECT_EQ(w->opened_x, wants[i].x_points) << wants[i].label;
    EXPECT_EQ(w->geometry, wants[i].pixels) << wants[i].label;
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->focusable);
    EXPECT_FALSE(w->focused);
    EXPECT_TRUE(w->ignores_cursor);
    EXPECT_TRUE(w->transparent);
    EXPECT_FALSE(w->decorations);
    EXPECT_FALSE(w->resizable);
    EXPECT_TRUE(w->keep_above);
    EXPECT_TRUE(w->sticky);
    EXPECT_EQ(w->title, "Tovaline · Scrolling Capture Region");
    EXPECT_EQ(w->url, "tovaline://localhost/index.html");
    // Pins the last start script only, so others may come before it.
    EXPECT_EQ(w->document_start_scripts.back(), kSelectorInitScript);
    // Comparing shared pointers compares addresses, so an equal copy of the pixels would fail.
    EXPECT_EQ(w->backdrop, displays[i].frame) << "the frame is shared, not copied";
  }

  // Released for the user: focusable and taking the pointer again, then focused.
  ASSERT_TRUE(selectors->make_selector_usable("frozen-capture-c1-1"));
  ASSERT_TRUE(selectors->focus_selector("frozen-capture-c1-1"));
  auto released = host->window("frozen-capture-c1-1");
  EXPECT_TRUE(released->focusable);
  EXPECT_FALSE(released->ignores_cursor);
  EXPECT_TRUE(released->focused);

  // The closing dash ends the id: without it the prefix for c1 would also match the windows of a
  // session named c10.
  selectors->destroy_windows_with_prefix("frozen-capture-c1-");
  EXPECT_TRUE(host->labels().empty());
}

// The step finishes the session once the first window exists. The host's live labels are then
// empty while its opened list holds one entry, which shows that the window was built and taken
// away again.
TEST_F(HostSelectorWindowsTest, ASessionEndingWhileAWindowIsBuiltLeavesNoHalfMadeWindow) {
  auto session = presenting_session("c2");
  host->after_open = [&](const std::string&) { finish(*session); };
  const std::vector<FrozenDisplay> displays = {
      frozen_display("c2", 0, DisplayInfo{"x11:A", 0, 0, 4, 4, 1.0, "A", true}),
      frozen_display("c2", 1, DisplayInfo{"x11:B", 4, 0, 4, 4, 1.0, "B", false}),
  };
  auto opened = selectors->open_selectors(session, displays);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "FROZEN_CAPTURE_EXPIRED");
  EXPECT_EQ(host->opened, std::vector<std::string>{"frozen-capture-c2-0"}) << "no second window is built";
  EXPECT_TRUE(host->labels().empty());

  // A session no longer presenting builds nothing at all.
  host->after_open = nullptr;
  host->opened.clear();
  EXPECT_EQ(selectors->open_selectors(session, displays).error(), "FROZEN_CAPTURE_EXPIRED");
  EXPECT_TRUE(host->opened.empty());
}

TEST_F(HostSelectorWindowsTest, AFailingStepDestroysItsWindowAndKeepsTheEarlierOnes) {
  struct Case {
    std::string operation;
    std::string text;
  } cases[] = {
      {"set_position", "cannot move"},
      {"set_size", "cannot resize"},
      {"set_ignore_cursor_events", "no input shape"},
      {"set_backdrop", std::string(kBackdropAllocationFailed)},
      {"show", "cannot show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto session = presenting_session("c3");
    // The first display succeeds, the second fails.
    host->after_open = [&](const std::string& label) {
      // Armed only when the second window exists. The first window has been through the same
      // operation by then, which is why it survives.
      if (label.ends_with("-1")) host->fail_operation(c.operation, c.text);
    };
    const std::vector<FrozenDisplay> displays = {
        frozen_display("c3", 0, DisplayInfo{"x11:A", 0, 0, 4, 4, 1.0, "A", true}),
        frozen_display("c3", 1, DisplayInfo{"x11:B", 4, 0, 4, 4, 1.0, "B", false}),
    };
    auto opened = selectors->open_selectors(session, displays);
    host->fail_operation(c.operation, "");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    EXPECT_EQ(host->labels(), std::vector<std::string>{"frozen-capture-c3-0"});
    // The cases share one host and the same labels, so the surviving window must go before the
    // next case opens frozen-capture-c3-0 again.
    selectors->destroy_windows_with_prefix("frozen-capture-c3-");
  }
}

TEST_F(HostSelectorWindowsTest, APreviewTheMainThreadDoesNotRunEndsTheTaskWithTheChannelTexts) {
  auto test_clock = std::make_shared<TestClock>();
  set_clock(test_clock);
  const std::vector<FrozenDisplay> displays = {frozen_display("c4", 0, DisplayInfo{"x11:A", 0, 0, 4, 4, 1.0, "A", true})};

  // Busy for more than 5 s: the wait times out, the window goes, and the late task does no harm.
  host->main = SteppedHost::MainThread::Busy;
  std::atomic<bool> stop{false};
  // open_selectors blocks this thread, so another one has to move the clock. Ten steps of 500 ms
  // make up the 5 s, and the short real sleep between them lets the waiting thread run.
  std::thread mover([&] {
    while (!stop) {
      test_clock->advance_monotonic(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto timed_out = selectors->open_selectors(presenting_session("c4"), displays);
  stop = true;
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  mover.join();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out waiting on channel");
  EXPECT_TRUE(host->labels().empty());
  // Fatal on purpose, because front() on an empty deque is undefined.
  ASSERT_EQ(host->held.size(), 1u);
  host->held.front()();  // the window is gone: the backdrop finds no window
  host->held.clear();

  // A stopping main thread drops the task unrun.
  host->main = SteppedHost::MainThread::Stopped;
  auto dropped = selectors->open_selectors(presenting_session("c4"), displays);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "channel is empty and sending half is closed");
  EXPECT_TRUE(host->labels().empty());
  set_clock(nullptr);
}

// A missing main window is a normal answer with exists set to false, while a missing host is an
// error. The first and last steps pin that difference.
TEST_F(HostSelectorWindowsTest, MainWindowStateAndItsOperations) {
  auto absent = selectors->main_window_state();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->exists);

  ASSERT_TRUE(host->open_window(WindowOpenRequest{"main", "index.html", std::nullopt, nullptr}));
  auto shown = selectors->main_window_state();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->exists && shown->visible && !shown->minimized);
  ASSERT_TRUE(selectors->hide_main());
  EXPECT_FALSE(selectors->main_window_state()->visible);
  ASSERT_TRUE(selectors->show_main());
  EXPECT_TRUE(selectors->main_window_state()->visible);
  ASSERT_TRUE(selectors->set_capture_background_visibility(false));
  // A single entry shows that the value reaches the callback unchanged and that hiding and showing
  // the main window did not go through it.
  EXPECT_EQ(background_calls, std::vector<bool>{false});

  // Without the windows of this run every operation says so.
  shell->attach(nullptr);
  EXPECT_FALSE(selectors->main_window_state());
  // Even an empty display list fails, so the missing host is reported although there is nothing to
  // open.
  EXPECT_FALSE(selectors->open_selectors(presenting_session("c5"), {}));
  EXPECT_FALSE(selectors->has_window("main"));
}

// Showing frozen-capture windows and scroll-capture-hud are in the list for all four choices. The
// main window joins with hide_main and screenshot-recording with hide_hud; the window named other
// never does.
TEST(CollectOwnWindowNumbersTest, LeavesOutTheShowingWindowsTheChoicesName) {
  MemoryWindowHost host;
  for (const char* label : {"main", "screenshot-recording", "frozen-capture-a-0", "scroll-capture-hud", "other"})
    ASSERT_TRUE(host.open_window(WindowOpenRequest{label, "index.html", std::nullopt, nullptr}));
  ASSERT_TRUE(host.open_window(WindowOpenRequest{"frozen-capture-a-1", "index.html", std::nullopt, nullptr}));
  // Its label has the same prefix as a listed window, so being hidden is the one reason for it to
  // stay out.
  ASSERT_TRUE(host.hide("frozen-capture-a-1"));
  auto number = [&](const char* label) { return *host.native_window_number(label); };

  struct Case {
    bool hide_main;
    // Decides about screenshot-recording, not about scroll-capture-hud, which is listed either
    // way.
    bool hide_hud;
    std::vector<std::string> labels;
  } cases[] = {
      {false, false, {"frozen-capture-a-0", "scroll-capture-hud"}},
      {true, false, {"frozen-capture-a-0", "main", "scroll-capture-hud"}},
      {false, true, {"frozen-capture-a-0", "screenshot-recording", "scroll-capture-hud"}},
      {true, true, {"frozen-capture-a-0", "main", "screenshot-recording", "scroll-capture-hud"}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> want;
    for (const auto& label : c.labels) want.push_back(number(label.c_str()));
    auto got = collect_own_window_numbers(host, c.hide_main, c.hide_hud);
    ASSERT_TRUE(got);
    // Both sides are sorted, so the order of the collected numbers is not part of what is checked.
    std::sort(want.begin(), want.end());
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, want) << c.hide_main << c.hide_hud;
  }

  // A number that cannot be read fails the call with the host's text instead of giving a shorter
  // list.
  host.fail_operation("native_window_number", "no window system");
  auto failed = collect_own_window_numbers(host, false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no window system");
}

}  // namespace
}  // namespace tova::frozen
