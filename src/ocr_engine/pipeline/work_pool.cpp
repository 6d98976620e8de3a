/*
 * Runs an indexed task across the calling thread and a fixed set of workers, and blocks the caller
 * until the last index is done. Caller and workers share a Job: run_all queues one reference per
 * helper it wants, then claims indices itself, so progress never depends on a free worker. Indices
 * are handed out by an atomic counter, while the pool's mutex guards just the queue and the stop
 * flag. A process-wide instance is created once on demand; separate ones can be made as well.
 */
#include "ocr_engine/pipeline/work_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/processors.h"

namespace tova::ocr {
namespace {

struct Job {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* task = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;

  // Takes indices until none is left; true when this call finished the last one.
  void work() {
    for (;;) {
      // A reference taken from the queue after run_all has returned gets an index at or past count
      // here and leaves before it reads task, which by then may point to a function that is gone.
      std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      (*task)(i);
      if (done.fetch_add(1) + 1 == count) {
        // Taking the mutex closes the gap between the waiter's test of done and its sleep, where a
        // notification would be lost.
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }
};

class ThreadPool final : public OcrWorkPool {
 public:
  explicit ThreadPool(std::size_t size) {
    size = threads_for(size);
    std::size_t started = 0;
    std::mutex start_mutex;
    std::condition_variable all_started;
    for (std::size_t i = 0; i < size; ++i) {
      threads_.emplace_back([&, this] {
        {
          // Signalled under the lock: the three live on this constructor's stack, and once the
          // lock is released the constructor may see the count complete, return and end them.
          std::lock_guard lock(start_mutex);
          ++started;
          all_started.notify_one();
        }
        loop();
      });
    }
    std::unique_lock lock(start_mutex);
    all_started.wait(lock, [&] { return started == size; });
  }

  ~ThreadPool() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t thread_count() const override { return threads_.size(); }

  void run_all(std::size_t count, const std::function<void(std::size_t)>& task) override {
    if (count == 0) return;
    if (count == 1) {
      task(0);
      return;
    }
    auto job = std::make_shared<Job>();
    job->count = count;
    job->task = &task;
    // The caller counts as one runner: count 3 on 8 threads queues 2 references, count 20 queues
    // 8.
    std::size_t helpers = std::min(count - 1, threads_.size());
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(job);
    }
    if (helpers == 1) wake_.notify_one(); else wake_.notify_all();
    job->work();
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == count; });
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Stopping alone doesn't end a worker; it leaves once the queue is drained too.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
};

std::once_flag g_shared_once;
std::atomic<OcrWorkPool*> g_shared{nullptr};

}  // namespace

OcrWorkPool& ensure_shared_ocr_work_pool(std::size_t size) {
  std::call_once(g_shared_once, [&] {
    // Lives until the process ends: its workers may be mid-task at exit.
    g_shared.store(new ThreadPool(size));
  });
  return *g_shared.load();
}

OcrWorkPool* shared_ocr_work_pool() { return g_shared.load(); }

std::unique_ptr<OcrWorkPool> make_ocr_thread_pool(std::size_t size) { return std::make_unique<ThreadPool>(size); }

}  // namespace tova::ocr
