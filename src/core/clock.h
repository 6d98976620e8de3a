// The program's clocks. Everything that stamps or ages data reads time through tova::clock(), so
// tests can replace it with a TestClock and move time by hand. Deadlines of blocking waits (queue
// room, replies, shutdown) keep using the real steady clock: a test clock cannot wake a sleeper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tova {

// An instant of a monotonic clock: time since an arbitrary origin that never jumps.
using MonoInstant = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since 1970-01-01 UTC (negative before it).
  virtual std::int64_t now_ms() const = 0;
  // The monotonic clock.
  virtual MonoInstant monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  MonoInstant monotonic() const override;
};

// A clock that stands still until told otherwise. Safe to read from any thread.
class TestClock final : public Clock {
 public:
  explicit TestClock(std::int64_t wall_ms = 1'768'464'309'042, MonoInstant mono = std::chrono::hours(1))
      : wall_ms_(wall_ms), mono_ns_(mono.count()) {}
  std::int64_t now_ms() const override { return wall_ms_.load(); }
  MonoInstant monotonic() const override { return MonoInstant(mono_ns_.load()); }
  void set_now_ms(std::int64_t ms) { wall_ms_.store(ms); }
  void set_monotonic(MonoInstant t) { mono_ns_.store(t.count()); }
  // Moves both clocks forward (or the wall clock back, for a negative step).
  void advance(std::chrono::nanoseconds step) {
    wall_ms_.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
    mono_ns_.fetch_add(step.count());
  }
  void advance_monotonic(std::chrono::nanoseconds step) { mono_ns_.fetch_add(step.count()); }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::int64_t> mono_ns_;
};

// The process's clock: the system clock unless a test installed another.
const Clock& clock();
// Installs a clock for the whole process; nullptr goes back to the system clock. Meant for tests,
// while no other thread reads the clock.
void set_clock(std::shared_ptr<Clock> replacement);

// Sleeps until `deadline` on the process's clock. A test clock moved by hand wakes no sleeper, so
// under any clock but the system's the sleep re-reads it every millisecond.
void sleep_until_on_clock(MonoInstant deadline);

// The process-wide strictly increasing millisecond counter: each reading is the wall clock in
// milliseconds (negative counts as 0), but never less than the previous reading plus one. Run
// identifiers of one process are taken from it, so they never repeat even when the wall clock
// steps back.
std::uint64_t monotonic_millis();

}  // namespace tova
