/*
 * Answers requests for the last drop at once, or parks their callbacks while held until release or
 * shut_down delivers them. Callbacks run after the mutex is released, so they may call back into
 * the source.
 */
#include "platform/memory_drop_paths.h"

#include <utility>

namespace tova {

// The caller holds mutex_. After shutdown the list is left out even if a drop was recorded.
LastDrop MemoryDropSource::answer_locked() const {
  LastDrop out;
  out.shut_down = shut_down_;
  if (!shut_down_) out.uris = uris_;
  return out;
}

void MemoryDropSource::read_last_drop(std::function<void(LastDrop)> done) {
  LastDrop answer;
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    // Holding has no effect once shut down; a callback parked then would miss the flush that
    // shut_down already made.
    if (held_ && !shut_down_) {
      waiting_.push_back(std::move(done));
      return;
    }
    answer = answer_locked();
  }
  done(std::move(answer));
}

void MemoryDropSource::drop(std::vector<std::string> uris) {
  std::lock_guard lock(mutex_);
  uris_ = std::move(uris);
}

void MemoryDropSource::drop_without_list() {
  std::lock_guard lock(mutex_);
  uris_.reset();
}

void MemoryDropSource::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void MemoryDropSource::release() {
  std::vector<std::function<void(LastDrop)>> waiting;
  LastDrop answer;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    waiting.swap(waiting_);
    // Built at release, so parked reads get the newest drop, including one made during the hold.
    answer = answer_locked();
  }
  for (auto& done : waiting) done(answer);
}

void MemoryDropSource::shut_down() {
  std::vector<std::function<void(LastDrop)>> waiting;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    waiting.swap(waiting_);
  }
  for (auto& done : waiting) done(LastDrop{true, std::nullopt});
}

int MemoryDropSource::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace tova
