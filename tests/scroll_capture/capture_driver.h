// What the start and confirmation tests share: the session fixture on a thread-safe window twin,
// a scripted screen and screen access, recorded events guarded for the threads that race in these
// tests, and a driver thread that moves the test clock and plays the selector's and the HUD's pages.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "platform/memory_capture_access.h"
#include "platform/memory_display_capture.h"
#include "platform/memory_window_host.h"
#include "scroll_capture/session.h"
#include "session_fixture.h"
#include "settings/settings.h"

namespace tova::scroll::testing {

inline DisplayInfo primary_display() { return DisplayInfo{"x11:DP-1", 0, 0, 640, 480, 1.0, "Primary Display", true}; }
inline DisplayInfo secondary_display() { return DisplayInfo{"x11:HDMI-1", 640, -100, 320, 240, 2.0, "Display 2", false}; }

class ScrollCaptureDriverFixture : public ScrollSessionFixture {
 protected:
  void SetUp() override {
    ScrollSessionFixture::SetUp();
    windows_->attach(&safe_host_);
    capture_ = std::make_shared<MemoryDisplayCapture>(std::vector<DisplayInfo>{primary_display(), secondary_display()});
    access_ = std::make_shared<MemoryCaptureAccess>();
    app_.display_capture = capture_;
    app_.capture_access = access_;
    diagnostics_ = diag::CaptureDiagnostics::create(true, 14);
    app_.capture_diagnostics = diagnostics_;
    app_.record_event = [this](const diag::CaptureEvent& event) {
      std::lock_guard lock(mutex_);
      recorded_.push_back(event);
      return true;
    };
    events().remove_listener(listener_);
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      std::lock_guard lock(mutex_);
      if (name == kScrollCaptureStateEvent) emitted_.push_back(json::to_compact(payload));
    });
    pin_settings(default_settings());
    for (const std::string& label : safe_host_.labels()) (void)safe_host_.close(label);
    safe_host_.fail_operation("open", "");
    recorded_.clear();
    emitted_.clear();
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session.reset();
    (*state)->preparing_capture_id.reset();
    std::lock_guard lock(manager_.inner()->diagnostics_mutex);
    manager_.inner()->diagnostics.clear();
  }
  void TearDown() override {
    stop_driver();
    clear_pinned_settings();
    ScrollSessionFixture::TearDown();
  }

  // A clean fixture for the next case of a table.
  void fresh() {
    TearDown();
    SetUp();
  }

  // Moves the test clock 5 ms about every 100 µs and runs `step` (under no lock) on each tick.
  void start_driver(std::function<void()> step = {}) {
    stop_driver();
    running_ = true;
    driver_ = std::thread([this, step = std::move(step)] {
      while (running_) {
        if (ticking_) clock_->advance_monotonic(std::chrono::milliseconds(5));
        if (step) step();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void stop_driver() {
    running_ = false;
    if (driver_.joinable()) driver_.join();
  }

  // The selector page's ready report, once the selector window shows.
  void reveal_selector_when_open() {
    if (!safe_host_.has_window(kScrollCaptureSelectorLabel)) return;
    auto state = lock_scroll_capture_manager(manager_);
    if (state && (*state)->session && (*state)->session->view.phase == ScrollCapturePhase::Selecting)
      (*state)->session->selector_revealed = true;
  }
  // The HUD page's ready report, once the HUD window exists.
  void report_hud_ready_when_open() {
    if (!safe_host_.has_window(kScrollCaptureHudLabel)) return;
    auto state = lock_scroll_capture_manager(manager_);
    if (state && (*state)->session && (*state)->session->hud && (*state)->session->hud->open)
      (*state)->session->hud->ready = true;
  }

  void open_main_window(bool visible = true) {
    WindowOpenRequest request;
    request.label = "main";
    ASSERT_TRUE(safe_host_.open_window(request));
    if (!visible) ASSERT_TRUE(safe_host_.hide("main"));
  }

  std::vector<std::string> emitted() { return emitted_.lines(); }
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    return recorded_stages();
  }
  int final_outcomes() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : recorded_) n += e.details.stage == diag::CaptureStage::FinalOutcome;
    return n;
  }
  std::optional<std::string> preparing_id() {
    auto state = lock_scroll_capture_manager(manager_);
    return (*state)->preparing_capture_id;
  }

  std::shared_ptr<diag::CaptureDiagnostics> diagnostics_;
  MemoryWindowHost safe_host_;
  std::shared_ptr<MemoryDisplayCapture> capture_;
  std::shared_ptr<MemoryCaptureAccess> access_;
  std::mutex mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ticking_{true};
  std::thread driver_;
};

}  // namespace tova::scroll::testing
