// What the session tests share: a manager on the test clock, the window twin behind the app
// handle, the capture events the log was handed, the delayed tasks, and the state events emitted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_diagnostics/record.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "platform/memory_window_host.h"
#include "platform/window_host.h"
#include "scroll_capture/session.h"

namespace tova::scroll::testing {

// The state events the listener heard. Listeners are called on the emitting thread, and the frame
// loop emits on its own thread while the test's thread emits too: every access takes the lock.
class EmittedEvents {
 public:
  void push_back(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool empty() const { return lines().empty(); }
  std::size_t size() const { return lines().size(); }
  std::string operator[](std::size_t i) const { return lines().at(i); }
  std::string front() const { return lines().at(0); }
  friend bool operator==(const EmittedEvents& events, const std::vector<std::string>& expected) {
    return events.lines() == expected;
  }
  friend void PrintTo(const EmittedEvents& events, std::ostream* out) {
    *out << ::testing::PrintToString(events.lines());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The window twin, logging the window steps the scroll capture takes.
class LoggingWindowHost final : public MemoryWindowHost {
 public:
  std::vector<std::string> log;
  Status<> close(std::string_view label) override { return logged("close", label, MemoryWindowHost::close(label)); }
  Status<> hide(std::string_view label) override { return logged("hide", label, MemoryWindowHost::hide(label)); }
  Status<> show(std::string_view label) override { return logged("show", label, MemoryWindowHost::show(label)); }
  Status<> minimize(std::string_view label) override {
    return logged("minimize", label, MemoryWindowHost::minimize(label));
  }
  Status<> unminimize(std::string_view label) override {
    return logged("unminimize", label, MemoryWindowHost::unminimize(label));
  }
  Status<> focus(std::string_view label) override { return logged("focus", label, MemoryWindowHost::focus(label)); }
  Status<> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return logged(ignore ? "ignore" : "unignore", label, MemoryWindowHost::set_ignore_cursor_events(label, ignore));
  }

 private:
  Status<> logged(std::string_view op, std::string_view label, Status<> result) {
    log.push_back(std::string(op) + " " + std::string(label));
    return result;
  }
};

inline bool same_capture_event(const diag::CaptureEvent& a, const diag::CaptureEvent& b) {
  return a.capture_id == b.capture_id && a.details == b.details;
}

struct DelayedTask {
  std::chrono::nanoseconds delay;
  std::function<void()> task;
};

class ScrollSessionFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kId = "scroll-1768464309042-0";
  static constexpr std::string_view kLogId = "cap-1768464309042-77-1";

  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    set_clock(clock_);
    windows_ = std::make_shared<ShellWindows>();
    windows_->attach(&host_);
    app_.windows = windows_;
    app_.record_event = [this](const diag::CaptureEvent& event) {
      recorded_.push_back(event);
      return accept_(event);
    };
    app_.spawn_after = [this](std::chrono::nanoseconds delay, std::function<void()> task) {
      timers_.push_back({delay, std::move(task)});
    };
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      if (name == kScrollCaptureStateEvent) emitted_.push_back(json::to_compact(payload));
    });
  }
  void TearDown() override {
    events().remove_listener(listener_);
    windows_->attach(nullptr);
    set_clock(nullptr);
  }

  // A session of kId in `phase` on a 1000 × 800 display, with a control block and a preview.
  ScrollCaptureSession& install(ScrollCapturePhase phase, std::uint64_t revision = 5) {
    ScrollCaptureSession session;
    session.view.capture_id = std::string(kId);
    session.view.revision = revision;
    session.view.phase = phase;
    session.display = DisplayInfo{"x11:DP-1", 0, 0, 1000, 800, 1.0, "Primary Display", true};
    session.language = "en_US";
    session.selector_preview = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session = std::move(session);
    return *(*state)->session;
  }
  // A snapshot of kId in `phase` at `revision`.
  static ScrollCaptureSnapshot published(ScrollCapturePhase phase, std::uint64_t revision) {
    ScrollCaptureSnapshot s;
    s.capture_id = std::string(kId);
    s.phase = phase;
    s.revision = revision;
    return s;
  }
  // The session as it is now (read under the lock).
  ScrollCaptureSession session_now() {
    auto state = lock_scroll_capture_manager(manager_);
    return *(*state)->session;
  }
  // A diagnostics context for kId under kLogId.
  void open_context(bool automatic = false) {
    ScrollCaptureDiagnosticsContext context;
    context.event_log_id = std::string(kLogId);
    context.scroll_capture_id = std::string(kId);
    context.start = clock_->monotonic();
    context.automatic = automatic;
    auto& inner = *manager_.inner();
    std::lock_guard lock(inner.diagnostics_mutex);
    inner.diagnostics[std::string(kId)] = context;
  }
  bool has_context() {
    auto& inner = *manager_.inner();
    std::lock_guard lock(inner.diagnostics_mutex);
    return inner.diagnostics.count(std::string(kId)) > 0;
  }
  // "stage/outcome" of each recorded event.
  std::vector<std::string> recorded_stages() const {
    std::vector<std::string> out;
    for (const auto& e : recorded_)
      out.push_back(std::string(diag::to_word(e.details.stage)) + "/" +
                    std::string(e.details.outcome ? diag::to_word(*e.details.outcome) : "-"));
    return out;
  }
  void run_timers() {
    auto due = std::move(timers_);
    timers_.clear();
    for (auto& t : due) t.task();
  }

  std::shared_ptr<TestClock> clock_;
  LoggingWindowHost host_;
  std::shared_ptr<ShellWindows> windows_;
  ScrollCaptureManager manager_;
  ScrollCaptureApp app_;
  std::function<bool(const diag::CaptureEvent&)> accept_ = [](const diag::CaptureEvent&) { return true; };
  std::vector<diag::CaptureEvent> recorded_;
  std::vector<DelayedTask> timers_;
  EmittedEvents emitted_;
  int listener_ = 0;
};

}  // namespace tova::scroll::testing
