// A wall clock that holds every reader but the thread that made it until it is released. A log
// writer reads it in its start-up housekeeping, so a test can keep the writer busy past its stop
// deadline and let it go later (while exit() runs, say).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace tova::testing {

class HeldClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() != owner_) {
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return SystemClock().now_ms();
  }
  MonoInstant monotonic() const override { return SystemClock().monotonic(); }
  bool wait_until_held(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool reached_ = false;
  bool released_ = false;
};

}  // namespace tova::testing
