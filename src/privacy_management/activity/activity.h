// The registry of running privacy checks, what the UI is told about them, and the thread that
// tells it at most every 250 ms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tova {
class EventEmitter;
}

namespace tova::privacy {

enum class PrivacyActivitySource : std::uint8_t { Automatic = 0, Batch = 1 };
enum class PrivacyActivityStage : std::uint8_t { Rules = 0, ModelWaiting = 1, Model = 2, Committing = 3 };
enum class PrivacyActivityOutcome : std::uint8_t { Completed = 0, Failed = 1, Cancelled = 2 };

class PrivacyActivity;

// One registered check. Closing happens once; a handle dropped while open closes as failed.
class PrivacyActivityHandle {
 public:
  PrivacyActivityHandle() = default;
  PrivacyActivityHandle(std::shared_ptr<PrivacyActivity> registry, std::uint64_t id);
  PrivacyActivityHandle(PrivacyActivityHandle&& other) noexcept;
  PrivacyActivityHandle& operator=(PrivacyActivityHandle&& other) noexcept;
  PrivacyActivityHandle(const PrivacyActivityHandle&) = delete;
  PrivacyActivityHandle& operator=(const PrivacyActivityHandle&) = delete;
  ~PrivacyActivityHandle();
  bool open() const { return open_; }
  std::uint64_t id() const { return id_; }
  const std::shared_ptr<PrivacyActivity>& registry() const { return registry_; }

 private:
  friend void set_privacy_activity_stage(PrivacyActivityHandle&, PrivacyActivityStage);
  friend void finish_privacy_activity(PrivacyActivityHandle&, PrivacyActivityOutcome);
  friend void release_privacy_activity(PrivacyActivityHandle&);
  bool open_ = false;
  std::uint64_t id_ = 0;
  std::shared_ptr<PrivacyActivity> registry_;
};

struct PrivacyActivityEntry {
  PrivacyActivitySource source = PrivacyActivitySource::Automatic;
  PrivacyActivityStage stage = PrivacyActivityStage::Rules;
  std::uint32_t count = 0;
  bool operator==(const PrivacyActivityEntry&) const = default;
};
struct PrivacyFinishedCheck {
  std::int64_t finished_at_ms = 0;
  PrivacyActivityOutcome outcome = PrivacyActivityOutcome::Completed;
  PrivacyActivitySource source = PrivacyActivitySource::Automatic;
  bool model_engine = false;  // "model", else "rules"
  bool operator==(const PrivacyFinishedCheck&) const = default;
};
struct PrivacyActivitySnapshot {
  std::uint64_t revision = 1;
  std::vector<PrivacyActivityEntry> active;
  std::optional<PrivacyFinishedCheck> last_finished;
  bool operator==(const PrivacyActivitySnapshot&) const = default;
};

// The process's registry, created on first use.
std::shared_ptr<PrivacyActivity> privacy_activity();

PrivacyActivityHandle begin_privacy_activity(PrivacyActivitySource source, PrivacyActivityStage first_stage);
void set_privacy_activity_stage(PrivacyActivityHandle& handle, PrivacyActivityStage stage);
void finish_privacy_activity(PrivacyActivityHandle& handle, PrivacyActivityOutcome outcome);
void release_privacy_activity(PrivacyActivityHandle& handle);

PrivacyActivitySnapshot privacy_activity_snapshot();
std::string privacy_activity_json(const PrivacyActivitySnapshot& snapshot);

// The emitter loop of the thread "privacy-activity-events": "privacy-management-activity-changed"
// after every change, at most every 250 ms, until stop_privacy_activity_events.
void run_privacy_activity_events(EventEmitter& app, const std::shared_ptr<PrivacyActivity>& registry);
// Starts the thread once per process (a failed start may be tried again).
void start_privacy_activity_thread(EventEmitter& app);
// Stops and joins it; nothing when it does not run.
void stop_privacy_activity_events();
// Whether the thread runs now.
bool privacy_activity_thread_running();

}  // namespace tova::privacy
