#include "core/clock.h"

#include <time.h>

#include <algorithm>
#include <thread>

namespace tova {

std::int64_t SystemClock::now_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

MonoInstant SystemClock::monotonic() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonoInstant(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

namespace {

// Never destroyed: writer threads that outlive a timed-out stop still read the clock during exit.
const SystemClock& system_clock_instance() {
  static const auto* clock = new SystemClock();
  return *clock;
}
// Null while the system clock is in force (constant-initialised, so usable from any static
// initialiser).
std::atomic<const Clock*> g_clock{nullptr};
// Keeps an installed replacement alive; only touched by set_clock.
// Leaked for the same reason: a test clock may be read by a thread still running at exit.
std::shared_ptr<Clock>& g_installed = *new std::shared_ptr<Clock>();
std::atomic<std::uint64_t> g_last_millis{0};

}  // namespace

const Clock& clock() {
  const Clock* installed = g_clock.load(std::memory_order_acquire);
  return installed ? *installed : system_clock_instance();
}

void set_clock(std::shared_ptr<Clock> replacement) {
  auto keep = g_installed;  // the old clock stays alive until this call returns
  g_installed = std::move(replacement);
  g_clock.store(g_installed.get(), std::memory_order_release);
}

std::uint64_t monotonic_millis() {
  const std::int64_t wall = clock().now_ms();
  const std::uint64_t now = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  std::uint64_t prev = g_last_millis.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = now > prev ? now : prev + 1;
    if (g_last_millis.compare_exchange_weak(prev, next, std::memory_order_acq_rel)) return next;
  }
}

void sleep_until_on_clock(MonoInstant deadline) {
  const Clock& time = clock();
  const bool system_time = dynamic_cast<const SystemClock*>(&time) != nullptr;
  for (;;) {
    const MonoInstant now = time.monotonic();
    if (now >= deadline) return;
    std::chrono::nanoseconds pause = deadline - now;
    if (!system_time) pause = std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(1));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tova
