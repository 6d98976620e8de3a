#include "core/clock.h"

#include <time.h>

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

SystemClock g_system_clock;
std::atomic<const Clock*> g_clock{&g_system_clock};
// Keeps an installed replacement alive; only touched by set_clock.
std::shared_ptr<Clock> g_installed;
std::atomic<std::uint64_t> g_last_millis{0};

}  // namespace

const Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(std::shared_ptr<Clock> replacement) {
  auto keep = g_installed;  // the old clock stays alive until this call returns
  g_installed = std::move(replacement);
  g_clock.store(g_installed ? g_installed.get() : &g_system_clock, std::memory_order_release);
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

}  // namespace tova
