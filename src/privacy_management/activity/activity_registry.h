// The registry behind the process's privacy activity. The free functions of activity.h work on the
// process's one instance; a separate instance lets a test start from a fresh revision.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "privacy_management/activity/activity.h"

namespace tova::privacy {

class PrivacyActivity : public std::enable_shared_from_this<PrivacyActivity> {
 public:
  // How long the emitter waits after one event before it sends the next.
  explicit PrivacyActivity(std::chrono::milliseconds throttle = std::chrono::milliseconds(250))
      : throttle_(throttle) {}

  PrivacyActivityHandle begin(PrivacyActivitySource source, PrivacyActivityStage first_stage);
  void set_stage(std::uint64_t id, PrivacyActivityStage stage);
  void close(std::uint64_t id, PrivacyActivityOutcome outcome);
  PrivacyActivitySnapshot snapshot();

  // The emitter loop; returns once request_stop was called.
  // `first_sent`, when given, is called once the first snapshot has gone out.
  void run_events(EventEmitter& app, const std::function<void()>& first_sent = {});
  void request_stop();
  // Lets a later run_events run again (after it returned).
  void clear_stop();

 private:
  struct OpenCheck {
    PrivacyActivitySource source;
    bool model_engine;
    bool engine_started;
    PrivacyActivityStage stage;
  };
  // Both under mutex_. Returns whether the emitter must be signalled.
  bool raise_and_mark_locked();
  PrivacyActivitySnapshot snapshot_locked() const;
  void signal(bool needed);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<PrivacyFinishedCheck> last_finished_;
  std::uint64_t revision_ = 1;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, OpenCheck> open_;
  bool wake_pending_ = true;
  bool stop_ = false;
  std::chrono::milliseconds throttle_;
};

}  // namespace tova::privacy
