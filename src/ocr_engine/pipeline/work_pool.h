// The engine's shared worker pool as its steps see it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tova::ocr {

// `run_all` calls task(i) for every i below count, possibly at once on several threads, and returns
// when all have finished.
class OcrWorkPool {
 public:
  virtual ~OcrWorkPool() = default;
  virtual std::size_t thread_count() const = 0;
  virtual void run_all(std::size_t count, const std::function<void(std::size_t)>& task) = 0;
};

}  // namespace tova::ocr

namespace tova::ocr {

// The engine's shared pool, created once per process by the first pipeline build: `size` workers
// (0: one per logical processor). It returns once every worker has started. Later calls keep the
// existing pool whatever size they ask for.
OcrWorkPool& ensure_shared_ocr_work_pool(std::size_t size);
// The shared pool, or null before the first build.
OcrWorkPool* shared_ocr_work_pool();

// A pool of its own (tests, benchmarks). The calling thread of run_all takes tasks too, so a task
// may itself call run_all without waiting on a busy pool.
std::unique_ptr<OcrWorkPool> make_ocr_thread_pool(std::size_t size);

}  // namespace tova::ocr
