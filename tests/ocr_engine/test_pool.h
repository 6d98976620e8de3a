// A work pool for the engine's tests: `threads` workers take the tasks; each use is remembered, so
// a test can tell whether (and with how many tasks) a step went to the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ocr_engine/pipeline/work_pool.h"

namespace tova::ocr::testing {

class RecordingPool final : public OcrWorkPool {
 public:
  explicit RecordingPool(std::size_t threads = 4) : threads_(threads) {}
  std::size_t thread_count() const override { return threads_; }
  void run_all(std::size_t count, const std::function<void(std::size_t)>& task) override {
    {
      std::lock_guard lock(mutex_);
      uses.push_back(count);
    }
    ++calls;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads_; ++t)
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
      });
    for (auto& w : workers) w.join();
  }
  std::atomic<int> calls{0};
  std::vector<std::size_t> uses;  // task count of each use

 private:
  std::size_t threads_;
  std::mutex mutex_;
};

}  // namespace tova::ocr::testing
