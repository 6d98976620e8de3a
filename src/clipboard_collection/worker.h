// The collection worker: one background thread that watches the clipboard's change count and turns
// every change it has not dealt with yet into records (or a reason not to): own writes skipped,
// the source application found and its exclusion applied, the content read, saved and announced,
// failures retried with a growing back-off, and the collection status kept current. It also drives
// the transcript import on every tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/saving/save_content.h"
#include "clipboard_collection/snapshot.h"
#include "commands/managed_state.h"
#include "commands/shared_states.h"
#include "core/clock.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

class Storage;

inline constexpr std::string_view kCollectionThreadName = "clipboard-collection";
inline constexpr std::chrono::milliseconds kCollectionWaitEnabled{100};
inline constexpr std::chrono::milliseconds kCollectionWaitDisabled{2000};
inline constexpr std::chrono::seconds kDayCheckInterval{2};
inline constexpr std::uint64_t kMaxEmptyRetries = 3;

// The transcript import as the worker drives it: the import keeps its state here between ticks.
// The import installs a maker at start-up; without one the import never runs and stays inactive.
class TranscriptImportSession {
 public:
  virtual ~TranscriptImportSession() = default;
  // One run, in polling mode, or forced just before a clipboard text is saved. The worker holds
  // the content write lock and the storage read guard over `storage`.
  virtual void run(StateRegistry& states, ClipboardCollector& collector, Storage& storage, bool text_switch,
                   std::uint64_t generation, bool forced) = 0;
  // Collection is off: forget everything.
  virtual void make_inactive() = 0;
  // Whether the text is a transcript the import stored less than 5 s ago; false while inactive.
  virtual bool is_recent_transcript_text(std::string_view text) = 0;
  // The text's fingerprint; none while inactive.
  virtual std::optional<std::string> text_fingerprint(std::string_view text) const = 0;
  // A clipboard text the worker collected (the import compares its transcripts against these).
  virtual void remember_collected_text_fingerprint(const std::optional<std::string>& fingerprint,
                                                   MonoInstant now) = 0;
};
using TranscriptImportHook = std::function<std::unique_ptr<TranscriptImportSession>()>;
void set_transcript_import_hook(TranscriptImportHook hook);

// The worker's record of the change it is working on.
struct PendingChange {
  std::optional<std::int64_t> handled;  // a change count needing no more work
  bool empty_retry_active = false;
  std::int64_t empty_retry_count = 0;
  std::uint64_t empty_retry_attempts = 0;
  std::optional<MonoInstant> retry_deadline;
  std::int64_t failed_count = 0;
  std::optional<std::string> failure_code;
  std::uint8_t failure_attempts = 0;  // saturates at 255
  bool operator==(const PendingChange&) const = default;
};

// The back-off after the n-th failure of a change: 50, 100, 200, 500 ms, 1, 2, 4, 8, 16 s, then 32 s.
std::chrono::milliseconds collection_failure_delay(unsigned attempt);
// The delay before the n-th new read of a change that read as nothing (n = 0, 1, 2): 50, 100, 200 ms.
std::chrono::milliseconds empty_retry_delay(std::uint64_t attempt);

// Notes a failure of the change and its back-off; too_large and unsupported_content also make the
// change handled (never retried).
void record_collection_failure(PendingChange& pending, std::int64_t change_count, std::string_view code,
                               MonoInstant now);
// Schedules another read of a change that read as nothing; after three, gives up (the change is
// handled) and returns false.
bool schedule_empty_retry(PendingChange& pending, std::int64_t change_count, MonoInstant now);
// Hands the tick's waiters back to the collector; a later tick answers them.
void requeue_status_waiters(ClipboardCollector& collector, std::vector<std::shared_ptr<StatusWaiter>>& waiters);

// Records the application's evidence (when there is one), then saves the content.
Result<CollectionSaveOutcome, StorageError> save_collection_snapshot(
    Storage& storage, const CollectedContent& content, const std::optional<ObservedApplication>& application);

// The source application found for one change count.
struct SourceAppCache {
  std::optional<std::int64_t> change_count;
  bool detected = false;
  std::optional<ObservedApplication> application;
};

// Everything the worker thread alone owns. It keeps its own handles to the shared states it uses,
// so a detached worker never reaches a registry that has gone away.
class CollectionWorker {
 public:
  // Takes the collector, the storage state and the recording display from `states`.
  explicit CollectionWorker(const StateRegistry& states);
  CollectionWorker(const CollectionWorker&) = delete;
  CollectionWorker& operator=(const CollectionWorker&) = delete;

  StateRegistry states;
  std::shared_ptr<ClipboardCollector> collector;
  PendingChange pending;
  std::uint64_t last_generation = 0;  // 0: no reset taken yet
  std::string last_data_dir;
  SourceAppCache source;
  std::string day_key;
  MonoInstant next_day_check{};
  std::unique_ptr<TranscriptImportSession> transcripts;
};

// How long the next wait lasts (100 ms while collection is on, else 2 s, shortened to a pending
// retry's deadline; a deadline that has passed is cleared).
std::chrono::milliseconds collection_wait(CollectionWorker& worker);

enum class TickEnd { Continue, Stop };
// Everything of one tick after its wait.
TickEnd run_collection_tick(CollectionWorker& worker);
// Waits and ticks until the collector's shutdown is seen.
void collection_worker_loop(CollectionWorker& worker);
// The thread's body: names the thread, runs the loop, lets go of everything.
void run_collection_worker_thread(std::shared_ptr<CollectionWorker> worker);

// Start-up in the runs that collect: takes the baseline (what is on the clipboard now is never
// collected) and starts the detached thread. Without a collector nothing happens; when the thread
// cannot be started the status becomes "blocked" with clipboard_unavailable. True when it runs.
bool start_collection_worker(StateRegistry& states);

}  // namespace tova
