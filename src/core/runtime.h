// The asynchronous runtime: a fixed pool of worker threads that runs command tasks and blocking work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tova {

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 0);  // 0: one per processor, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  // Waits until no task is queued or running, or the deadline passes. True when idle.
  bool wait_idle(std::chrono::milliseconds deadline);
  // Stops accepting tasks, lets running and queued ones finish, joins the workers.
  void shutdown();

 private:
  void worker_loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tova
