// One process-wide event emitter. Events have kebab-case names and camelCase JSON payloads; the web
// views (through the desktop shell) and the headless bridge are both listeners.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tova {

class EventEmitter {
 public:
  // target: the label of the window the event is meant for; empty for every window. A listener runs on
  // the emitting thread and two threads may emit at once, so every listener is thread-safe itself.
  using Listener = std::function<void(std::string_view name, const json::Value& payload,
                                      std::string_view target)>;
  int add_listener(Listener listener);  // an id for remove_listener
  // Once it returns, the listener is not running and is not called again (a call in flight on
  // another thread is waited for), so what it refers to may go.
  void remove_listener(int id);
  // Delivery failures are the listener's business; emitting never fails.
  void emit(std::string_view name, const json::Value& payload);
  void emit_to(std::string_view target, std::string_view name, const json::Value& payload);

 private:
  struct Entry;
  std::mutex mutex_;
  std::condition_variable idle_;
  int next_id_ = 1;
  std::vector<std::shared_ptr<Entry>> listeners_;
};

EventEmitter& events();

}  // namespace tova
