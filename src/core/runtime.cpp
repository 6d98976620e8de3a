#include "core/runtime.h"

#include <cstdio>
#include <exception>

namespace tova {

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) {
    workers = std::thread::hardware_concurrency();
    if (workers < 2) workers = 2;
  }
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool Runtime::wait_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

void Runtime::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      task();
    } catch (const std::exception& e) {
      // Tasks catch their own failures; this only keeps a stray one from ending the process.
      std::fprintf(stderr, "runtime task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime task failed\n");
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }
}

}  // namespace tova
