// The events the live-text code sends, as a test sees them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace tova::lan_sync::live_testing {

struct SeenEvent {
  std::string target;
  std::string name;
  // Kept as a string so that a test can compare a whole payload, key order included.
  std::string payload;  // compact JSON
};

// Records every event while it lives.
class EventLog {
 public:
  EventLog() {
    // The listener holds `this`, so the log can't be copied and has to remove the listener before
    // it goes away.
    id_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      // Events may come from a polling thread while the test reads the list.
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(target), std::string(name), json::to_compact(payload)});
    });
  }
  ~EventLog() { events().remove_listener(id_); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Returns copies, which stay valid after clear() or further events.
  std::vector<SeenEvent> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<SeenEvent> out;
    for (const SeenEvent& e : seen_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenEvent> seen_;
};

}  // namespace tova::lan_sync::live_testing
