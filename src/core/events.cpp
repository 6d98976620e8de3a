#include "core/events.h"

#include <algorithm>
#include <thread>

namespace tova {

struct EventEmitter::Entry {
  int id;
  Listener listener;
  // Calls running now, and on which threads (guarded by the emitter's mutex).
  std::vector<std::thread::id> calling;
  bool removed = false;
};

int EventEmitter::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  int id = next_id_++;
  listeners_.push_back(std::make_shared<Entry>(Entry{id, std::move(listener), {}, false}));
  return id;
}

void EventEmitter::remove_listener(int id) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [id](const auto& e) { return e->id == id; });
  if (it == listeners_.end()) return;
  std::shared_ptr<Entry> entry = *it;
  listeners_.erase(it);
  entry->removed = true;
  // A call on another thread may still use what the listener refers to; one on this thread (the
  // listener removing itself) ends after this returns.
  const auto self = std::this_thread::get_id();
  idle_.wait(lock, [&] {
    return std::all_of(entry->calling.begin(), entry->calling.end(), [self](auto t) { return t == self; });
  });
}

void EventEmitter::emit(std::string_view name, const json::Value& payload) {
  emit_to("", name, payload);
}

void EventEmitter::emit_to(std::string_view target, std::string_view name,
                           const json::Value& payload) {
  std::vector<std::shared_ptr<Entry>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = listeners_;
  }
  const auto self = std::this_thread::get_id();
  for (const auto& entry : copy) {
    {
      std::lock_guard lock(mutex_);
      if (entry->removed) continue;
      entry->calling.push_back(self);
    }
    try {
      entry->listener(name, payload, target);
    } catch (...) {
      // A listener that cannot deliver does not stop the emitter or the other listeners.
    }
    std::lock_guard lock(mutex_);
    entry->calling.erase(std::find(entry->calling.begin(), entry->calling.end(), self));
    idle_.notify_all();
  }
}

EventEmitter& events() {
  static EventEmitter emitter;
  return emitter;
}

}  // namespace tova
