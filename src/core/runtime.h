// The asynchronous runtime: a fixed pool of worker threads that runs command tasks, and a blocking
// pool that runs the steps that wait (file and database work, waits for the user or an engine).
// Blocking steps never run on the fixed workers, so a few long waits cannot starve every command.
// Delayed tasks wait on one timer thread and only then take a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tova {

struct BlockingPoolOptions {
  // Threads are started on demand up to this many; further work waits in the queue.
  std::size_t max_threads = 512;
  // A thread that found no work for this long ends.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
};

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 0, BlockingPoolOptions blocking = {});  // 0: one per processor, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  // Runs `task` on a worker once `delay` has passed on the steady clock. While it waits it holds no
  // worker: one timer thread, started with the first delayed task, keeps every pending one. Tasks
  // due at the same instant run in the order they were given. Refused after shutdown.
  void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // Runs `task` on a thread of the blocking pool: an idle one, or a new one while fewer than
  // max_threads exist.
  void spawn_blocking(std::function<void()> task);
  // Waits until no task is queued or running in either pool, or the deadline passes. True when idle.
  // Delayed tasks that are not due yet do not count: a pending time-out must not hold up an exit.
  bool wait_idle(std::chrono::milliseconds deadline);
  // Stops accepting tasks, drops the delayed tasks that are not due yet (destroyed unrun, on the
  // calling thread), lets running and queued ones finish, joins the threads.
  void shutdown();

  std::size_t worker_count() const { return workers_.size(); }
  // Delayed tasks not due yet.
  std::size_t pending_timers() const;
  // Threads of the blocking pool alive now (busy or idle).
  std::size_t blocking_threads() const;

 private:
  void worker_loop();
  void blocking_loop();
  void timer_loop();
  bool idle_locked() const { return queue_.empty() && running_ == 0 && blocking_queue_.empty() && blocking_running_ == 0; }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t running_ = 0;
  bool stopping_ = false;

  BlockingPoolOptions blocking_options_;
  std::condition_variable blocking_cv_;
  std::condition_variable blocking_exit_cv_;
  std::deque<std::function<void()>> blocking_queue_;
  std::size_t blocking_threads_ = 0;  // alive
  std::size_t blocking_idle_ = 0;     // alive and waiting for work
  std::size_t blocking_running_ = 0;

  // Delayed tasks by due time; equal keys keep their insertion order.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::condition_variable timer_cv_;
  std::thread timer_thread_;
};

}  // namespace tova
