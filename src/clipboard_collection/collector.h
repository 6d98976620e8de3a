// The clipboard collector: the one shared object through which the collection worker and the rest
// of the program meet (wake channel, configuration, status, today's count, baseline, generation,
// retry waiters, shutdown), the status the UI shows with its per-day counter file, and the switch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace tova {

class CommandRegistry;
class StateRegistry;
struct AppSettings;

inline constexpr std::uint64_t kCollectionImageLimitBytes = 67'108'864;
inline constexpr std::string_view kDailyCounterFileName = "clipboard-collection-daily.json";
inline constexpr std::string_view kCollectionUnavailable = "clipboard collection unavailable";
inline constexpr std::string_view kNoContentTypeSelected = "Select at least one clipboard content type";

struct ClipboardCollectionStatus {
  bool enabled = false;
  std::string state = "off";  // "off", "watching" or "blocked"
  std::optional<std::string> error_code;
  std::uint64_t saved_count = 0;
  bool count_available = false;
  std::optional<std::int64_t> last_saved_at;
  bool operator==(const ClipboardCollectionStatus&) const = default;
};
const json::Record<ClipboardCollectionStatus>& describe(json::Tag<ClipboardCollectionStatus>);
json::Value serialize_clipboard_collection_status(const ClipboardCollectionStatus& status);

// The file clipboard-collection-daily.json in the configuration folder.
struct DailyTotal {
  std::string day;  // local date "YYYY-MM-DD"; empty in a fresh counter
  std::uint64_t count = 0;
  std::optional<std::int64_t> last_saved_at;
};
const json::Record<DailyTotal>& describe(json::Tag<DailyTotal>);

// What the snapshot of the pasteboard is allowed to take.
struct CollectionConfig {
  std::uint64_t image_limit_bytes = kCollectionImageLimitBytes;
  bool enabled = false;
  bool text = false;
  bool images = false;
  bool files = false;
  bool operator==(const CollectionConfig&) const = default;
};

// A pending retry_clipboard_collection call: answered once with the status the worker's tick ends
// with, or closed without one.
class StatusWaiter {
 public:
  void answer(const ClipboardCollectionStatus& status);
  void close();
  // The answer, none when closed, or the time-out (then `timed_out` is set).
  std::optional<ClipboardCollectionStatus> wait(std::chrono::milliseconds timeout, bool& timed_out);
  void give_up();
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ClipboardCollectionStatus> status_;
  bool closed_ = false;
  bool abandoned_ = false;
};

class ClipboardCollector {
 public:
  explicit ClipboardCollector(ClipboardCollectionStatus initial);

  // The wake channel: any wake ends the worker's current wait early. A wake fails once the worker
  // has let go of its end (or before a worker took it).
  bool wake();
  void attach_worker();
  void detach_worker();
  // Waits until no worker is attached, at most `timeout`; true when none is.
  bool wait_for_worker_end(std::chrono::milliseconds timeout);
  // The worker's wait: true when woken (the wake is consumed), false on time-out.
  bool wait_for_wake(std::chrono::milliseconds timeout);

  CollectionConfig config() const;
  // Stores the configuration; true when it differed.
  bool replace_config(const CollectionConfig& config);

  ClipboardCollectionStatus status() const;

  std::optional<std::int64_t> baseline() const;
  void set_baseline(std::optional<std::int64_t> baseline);

  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> shutdown{false};

  // Retry waiters: registered by the command, answered by the worker at the end of its tick.
  void add_waiter(std::shared_ptr<StatusWaiter> waiter);
  std::vector<std::shared_ptr<StatusWaiter>> take_waiters();

  // The status publication's parts (publish_clipboard_collection_status).
  struct DailyCache {
    enum class State { NotLoaded, Fresh, WithLastSave } state = State::NotLoaded;
    DailyTotal total;
    std::optional<std::filesystem::path> path;
    bool count_ok = false;
  };
  std::mutex daily_mutex;
  DailyCache daily;
  // Sets the status fields; true when any field changed.
  bool set_status(const ClipboardCollectionStatus& status);

 private:
  mutable std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  std::condition_variable detached_cv_;
  std::uint64_t pending_wakes_ = 0;
  bool worker_attached_ = false;
  mutable std::mutex config_mutex_;
  CollectionConfig config_;
  mutable std::mutex status_mutex_;
  ClipboardCollectionStatus status_;
  mutable std::mutex baseline_mutex_;
  std::optional<std::int64_t> baseline_;
  std::mutex waiter_mutex_;
  std::vector<std::shared_ptr<StatusWaiter>> waiters_;
};

// The local date of `now_ms` as "YYYY-MM-DD", the form the counter file and the day check use.
std::string collection_local_day(std::int64_t now_ms);

// The status of a configuration: "off"; "watching"; or "blocked" with no_types.
std::pair<std::string, std::optional<std::string>> configured_collection_state(bool enabled, bool text, bool images,
                                                                               bool files);

// Updates today's count (writing the counter file when `saved_increment` > 0) and the status, and
// emits clipboard-collection-status when anything changed. Nothing without a collector.
void publish_clipboard_collection_status(StateRegistry& states, std::string_view state,
                                         const std::optional<std::string>& error_code, std::uint64_t saved_increment);

// What the switch needs of the pasteboard and the tray, installed at start-up: the content write
// lock, the current change count, and the tray's collection check mark. Unset: no lock, no count
// (no baseline), no mark.
struct CollectorHooks {
  std::function<std::unique_lock<std::mutex>()> lock_content_writes;
  std::function<Result<std::int64_t>()> current_clipboard_sequence;
  std::function<void(bool checked)> set_tray_mark;
};
void set_collector_hooks(CollectorHooks hooks);
CollectorHooks collector_hooks_in_force();

// Makes the collector follow the settings (configuration, baseline, generation, status, wake).
void apply_clipboard_collection_enabled(StateRegistry& states, const AppSettings& settings);

enum class CollectionSwitch { On, Off, Toggle };
// Why the switch failed: no content type is selected (kNoContentTypeSelected), or the settings
// could not be read or saved.
struct CollectionSwitchFailure {
  bool no_types = false;
  std::string text;
};
// Saves the switched setting and applies it: the new enabled state, or why it failed.
Result<bool, CollectionSwitchFailure> change_clipboard_collection_enabled(StateRegistry& states, CollectionSwitch mode);

// Asks the worker to handle the pending change now and waits (at most `timeout`) for the status
// its tick ends with.
Result<ClipboardCollectionStatus> retry_clipboard_collection(StateRegistry& states,
                                                            std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Binds get_clipboard_collection_status, set_clipboard_collection_enabled, retry_clipboard_collection.
void register_collection_status_commands(CommandRegistry& registry);

}  // namespace tova
