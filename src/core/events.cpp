#include "core/events.h"

namespace tova {

int EventEmitter::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  int id = next_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void EventEmitter::remove_listener(int id) {
  std::lock_guard lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

void EventEmitter::emit(std::string_view name, const json::Value& payload) {
  emit_to("", name, payload);
}

void EventEmitter::emit_to(std::string_view target, std::string_view name,
                           const json::Value& payload) {
  std::vector<Listener> copy;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (const auto& l : copy) {
    try {
      l(name, payload, target);
    } catch (...) {
      // A listener that cannot deliver does not stop the emitter or the other listeners.
    }
  }
}

EventEmitter& events() {
  static EventEmitter emitter;
  return emitter;
}

}  // namespace tova
