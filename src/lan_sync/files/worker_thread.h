// The thread of a worker object that is handed its work under `mutex` and woken with `changed`:
// started with the first work, so an object that never gets any costs no thread, and stopped
// (`stopping` set, the thread woken and joined) before the object goes. When no thread can be
// started the caller does the work itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tova::lan_sync {

struct WorkerThread {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
  bool stopping = false;     // under `mutex`
  bool unstartable = false;  // no thread could be started

  // Runs `body` on the thread unless it runs already; whether it runs.
  template <typename Body>
  bool start(Body&& body) {
    if (thread.joinable()) return true;
    if (unstartable) return false;
    try {
      thread = std::thread(std::forward<Body>(body));
      return true;
    } catch (const std::system_error&) {
      unstartable = true;
      return false;
    }
  }

  // `with_stop` runs under the lock as `stopping` is set (to drop what still waits).
  template <typename WithStop>
  void stop(WithStop&& with_stop) {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      with_stop();
    }
    changed.notify_all();
    thread.join();
  }
  void stop() {
    stop([] {});
  }
};

}  // namespace tova::lan_sync
