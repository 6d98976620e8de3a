#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// Collects what the tasks report, and lets the test wait for a number of reports.
struct Journal {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> entries;
  void add(std::string entry) {
    {
      std::lock_guard lock(m);
      entries.push_back(std::move(entry));
    }
    cv.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return entries.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return entries;
  }
};

TEST(RuntimeTimer, DelayedTasksRunInOrderOfTheirDueTimeNotOfTheirScheduling) {
  Runtime runtime(2);
  Journal journal;
  const auto start = std::chrono::steady_clock::now();
  // Scheduled late-first: the later one must not run before the earlier one is due.
  runtime.spawn_after(80ms, [&] { journal.add("late"); });
  runtime.spawn_after(20ms, [&] { journal.add("early"); });
  // Equal due times keep the order they were given in.
  runtime.spawn_after(0ms, [&] { journal.add("now-1"); });
  runtime.spawn_after(0ms, [&] { journal.add("now-2"); });
  ASSERT_TRUE(journal.wait_for_count(4));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto entries = journal.snapshot();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2], "early");
  EXPECT_EQ(entries[3], "late");
  // The two immediate tasks may run on two workers at once, so only their set is fixed.
  EXPECT_TRUE((entries[0] == "now-1" && entries[1] == "now-2") ||
              (entries[0] == "now-2" && entries[1] == "now-1"));
  // "late" ran no sooner than its delay.
  EXPECT_GE(elapsed, 80ms);
  EXPECT_EQ(runtime.pending_timers(), 0u);
}

TEST(RuntimeTimer, AWaitingTimerHoldsNoWorker) {
  // One worker only: if the timer's wait sat on it, the plain task could not run until the delay
  // had passed.
  Runtime runtime(1);
  Journal journal;
  runtime.spawn_after(std::chrono::hours(1), [&] { journal.add("timer"); });
  runtime.spawn([&] { journal.add("task"); });
  ASSERT_TRUE(journal.wait_for_count(1));
  EXPECT_EQ(journal.snapshot(), std::vector<std::string>{"task"});
  EXPECT_EQ(runtime.pending_timers(), 1u);
  // A delayed task not due yet does not keep the runtime from counting as idle.
  EXPECT_TRUE(runtime.wait_idle(30s));
  // And a short timer fires on that same single worker while the hour-long one still waits.
  runtime.spawn_after(10ms, [&] { journal.add("short"); });
  ASSERT_TRUE(journal.wait_for_count(2));
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"task", "short"}));
  EXPECT_EQ(runtime.pending_timers(), 1u);
}

TEST(RuntimeTimer, ShutdownDropsTimersNotYetDueWithoutRunningThem) {
  auto ran = std::make_shared<bool>(false);
  std::weak_ptr<bool> captured = ran;
  Runtime runtime(2);
  runtime.spawn_after(std::chrono::hours(1), [ran] { *ran = true; });
  ran.reset();
  ASSERT_FALSE(captured.expired());  // the pending timer owns its captures
  const auto start = std::chrono::steady_clock::now();
  runtime.shutdown();
  // Shut-down does not wait for the hour; the dropped task and what it captured are gone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(captured.expired());
  EXPECT_EQ(runtime.pending_timers(), 0u);
  // Refused after shutdown: never runs, and holds nothing.
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_ref = late;
  runtime.spawn_after(0ms, [late] { *late = 1; });
  late.reset();
  EXPECT_TRUE(late_ref.expired());
  EXPECT_EQ(runtime.pending_timers(), 0u);
}

TEST(RuntimeTimer, ATimerAlreadyDueAtShutdownStillRuns) {
  Journal journal;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  Runtime runtime(1);
  // The only worker is held, so the due timer waits in the queue when shut-down begins.
  runtime.spawn([&] {
    journal.add("held");
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return gate_open; });
  });
  ASSERT_TRUE(journal.wait_for_count(1));
  runtime.spawn_after(0ms, [&] { journal.add("due"); });
  for (int i = 0; i < 3000 && runtime.pending_timers() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runtime.pending_timers(), 0u);
  std::thread stopper([&] { runtime.shutdown(); });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  stopper.join();
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"held", "due"}));
}

TEST(RuntimeTimer, ATaskMayScheduleAnotherTimerFromItsWorker) {
  Runtime runtime(1);
  Journal journal;
  runtime.spawn_after(5ms, [&] {
    journal.add("first");
    runtime.spawn_after(5ms, [&] { journal.add("second"); });
  });
  ASSERT_TRUE(journal.wait_for_count(2));
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace tova
