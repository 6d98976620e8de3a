#include "core/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/processors.h"

namespace tova {

namespace {

void run_task(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    // Tasks catch their own failures; this only keeps a stray one from ending the process.
    std::fprintf(stderr, "runtime task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "runtime task failed\n");
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, BlockingPoolOptions blocking) : blocking_options_(blocking) {
  // At least two, so one long task never holds every worker.
  if (workers == 0) workers = std::max<std::size_t>(2, usable_processors());
  if (blocking_options_.max_threads == 0) blocking_options_.max_threads = 1;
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

void Runtime::spawn_blocking(std::function<void()> task) {
  bool start_thread = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    blocking_queue_.push_back(std::move(task));
    // Work already queued for the idle threads counts against them.
    if (blocking_idle_ < blocking_queue_.size() && blocking_threads_ < blocking_options_.max_threads) {
      ++blocking_threads_;
      start_thread = true;
    }
  }
  if (start_thread) {
    // Detached: a thread ends on its own after keep_alive without work, and shutdown waits for the
    // count of live threads instead of joining.
    std::thread([this] { blocking_loop(); }).detach();
  } else {
    blocking_cv_.notify_one();
  }
}

void Runtime::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  const auto due = std::chrono::steady_clock::now() + delay;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    timers_.emplace(due, std::move(task));
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timer_loop(); });
  }
  timer_cv_.notify_one();
}

std::size_t Runtime::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(mutex_);
  return blocking_threads_;
}

bool Runtime::wait_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, deadline, [this] { return idle_locked(); });
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty() && blocking_threads_ == 0) return;
    stopping_ = true;
  }
  cv_.notify_all();
  blocking_cv_.notify_all();
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  {
    // Destroyed outside the lock: a task's captured state may reach back into the runtime.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(timers_);
    }
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // Blocking threads finish their queued work, then end; this object must outlive them.
  std::unique_lock lock(mutex_);
  blocking_exit_cv_.wait(lock, [this] { return blocking_threads_ == 0; });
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
    run_task(task);
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (idle_locked()) idle_cv_.notify_all();
    }
  }
}

void Runtime::timer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    const auto first = timers_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    // Due: it joins the workers' queue like any spawned task.
    queue_.push_back(std::move(first->second));
    timers_.erase(first);
    cv_.notify_one();
  }
}

void Runtime::blocking_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (blocking_queue_.empty()) {
      if (stopping_) break;
      ++blocking_idle_;
      const bool woken = blocking_cv_.wait_for(lock, blocking_options_.keep_alive,
                                               [this] { return stopping_ || !blocking_queue_.empty(); });
      --blocking_idle_;
      if (!woken) break;  // idle for keep_alive: this thread ends
      continue;
    }
    auto task = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    ++blocking_running_;
    lock.unlock();
    run_task(task);
    task = nullptr;  // destroy captured state outside the lock
    lock.lock();
    --blocking_running_;
    if (idle_locked()) idle_cv_.notify_all();
  }
  --blocking_threads_;
  blocking_exit_cv_.notify_all();
}

}  // namespace tova
