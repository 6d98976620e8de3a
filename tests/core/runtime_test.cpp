#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime.h"

namespace tova {
namespace {

// A gate that blocking tasks wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  void pass() {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  bool wait_inside(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == n; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(BlockingPool, GrowsOnDemandUpToItsBoundAndShrinksWhenIdle) {
  Runtime runtime(2, BlockingPoolOptions{3, std::chrono::milliseconds(50)});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    runtime.spawn_blocking([&] {
      gate.pass();
      ++done;
    });
  // Three run at once; the fourth waits for a thread.
  ASSERT_TRUE(gate.wait_inside(3));
  EXPECT_EQ(runtime.blocking_threads(), 3u);
  EXPECT_FALSE(runtime.wait_idle(std::chrono::milliseconds(20)));
  gate.release();
  ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(done, 4);
  // Idle threads end after their keep-alive.
  EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() == 0; }));
  // And the pool starts again on demand.
  std::atomic<bool> ran{false};
  runtime.spawn_blocking([&] { ran = true; });
  ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(ran);
}

TEST(BlockingPool, ShutdownFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    Runtime runtime(2, BlockingPoolOptions{1, std::chrono::seconds(10)});
    for (int i = 0; i < 5; ++i) runtime.spawn_blocking([&] { ++done; });
    runtime.shutdown();
    EXPECT_EQ(runtime.blocking_threads(), 0u);
    runtime.spawn_blocking([&] { done += 100; });  // refused after shutdown
  }
  EXPECT_EQ(done, 5);
}

}  // namespace
}  // namespace tova
