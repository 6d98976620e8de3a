// The engine's own thread pool: every task index runs exactly once, a task may itself use the pool,
// pools start and stop cleanly however short their life (run under ThreadSanitizer too), and a pool
// never has more threads than the process has processors.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/processors.h"
#include "ocr_engine/pipeline/work_pool.h"

namespace tova::ocr {
namespace {

// Many pools, each started, used once and stopped at once: a worker must be done with everything
// of the constructor's before the constructor returns.
TEST(OcrThreadPool, ShortLivedPoolsRunEveryTaskOnce) {
  for (const std::size_t size : {1u, 2u, 3u, 8u}) {
    for (int round = 0; round < 25; ++round) {
      auto pool = make_ocr_thread_pool(size);
      ASSERT_EQ(pool->thread_count(), threads_for(size));
      const std::size_t count = 1 + static_cast<std::size_t>(round) % 7 + size;
      std::vector<std::atomic<int>> runs(count);
      pool->run_all(count, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "size " << size << " task " << i;
    }
  }
}

// Tasks that fan out again on the same pool finish even when every worker is busy with an outer task.
TEST(OcrThreadPool, HasAtMostOneThreadPerUsableProcessor) {
  const std::size_t usable = usable_processors();
  EXPECT_EQ(make_ocr_thread_pool(usable + 5)->thread_count(), usable);
  EXPECT_EQ(make_ocr_thread_pool(0)->thread_count(), usable);
  EXPECT_EQ(make_ocr_thread_pool(1)->thread_count(), 1u);
}

TEST(OcrThreadPool, NestedUseOfABusyPoolFinishes) {
  auto pool = make_ocr_thread_pool(2);
  constexpr std::size_t kOuter = 6, kInner = 5;
  std::vector<std::atomic<int>> runs(kOuter * kInner);
  pool->run_all(kOuter, [&](std::size_t o) {
    pool->run_all(kInner, [&](std::size_t i) { runs[o * kInner + i].fetch_add(1); });
  });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

}  // namespace
}  // namespace tova::ocr
