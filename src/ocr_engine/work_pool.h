// The engine's shared worker pool as its steps see it.
#pragma once

#include <cstddef>
#include <functional>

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
