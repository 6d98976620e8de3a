// The collection worker: it watches the clipboard's change count and turns every change it has not
// dealt with yet into records (or a reason not to): own writes skipped, the source application
// found and its exclusion applied, the content read, saved and announced, failures retried with a
// growing back-off, and the collection status kept current. It also drives the transcript import.
//
// Reading and saving are two halves joined by a queue: the reading half never waits for the store's
// writer (a save can wait seconds behind a long transaction while the clipboard changes again and
// again), so every change is read while it is on the clipboard; the saving half writes what was
// read, in order. A started worker runs each half on a thread of its own; a worker driven tick by
// tick (run_collection_tick) saves what it read at the end of the same tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/saving/save_content.h"
#include "clipboard_collection/snapshot.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/result.h"
#include "records/history/source_application.h"
#include "storage/errors.h"

namespace tova {

class Storage;

inline constexpr std::string_view kCollectionThreadName = "clipboard-collection";
inline constexpr std::string_view kCollectionSavingThreadName = "clipboard-saver";
inline constexpr std::chrono::milliseconds kCollectionWaitEnabled{100};
inline constexpr std::chrono::milliseconds kCollectionWaitDisabled{2000};
inline constexpr std::chrono::seconds kDayCheckInterval{2};
inline constexpr std::uint64_t kMaxEmptyRetries = 3;
// What the changes read and not yet saved may hold: past it the reading half leaves the next change
// on the clipboard until the saving half has caught up (a change alone is always taken).
inline constexpr std::size_t kMaxQueuedCollectionBytes = 268'435'456;

// The transcript import as the worker drives it: the import keeps its state here between ticks.
// The import installs a maker at start-up; without one the import never runs and stays inactive.
class TranscriptImportSession {
 public:
  virtual ~TranscriptImportSession() = default;
  // One run, in polling mode, or forced just before a clipboard text is saved. The saving half
  // holds the content write lock and the storage read guard over `storage`.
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

// The reading half's record of the change it is working on.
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

// A clipboard change that was read and waits to be saved.
struct ReadChange {
  std::int64_t change_count = 0;
  std::uint64_t generation = 0;  // the collector's generation when it was read
  std::string data_dir;          // the store's key text when it was read
  CollectedContent content;
  std::optional<ObservedApplication> attribution;
  std::size_t bytes = 0;  // what it holds, for the queue's budget
  // Retry requests made once it was queued: answered when it has been dealt with.
  std::vector<std::shared_ptr<StatusWaiter>> waiters;
};

// Between the two halves: the changes read, oldest first, and what stands against each half's last
// attempt (the status both publish). Only the saving half takes changes out, so the oldest stays
// where it is while it is saved.
class CollectionSaveQueue {
 public:
  explicit CollectionSaveQueue(std::size_t budget_bytes = kMaxQueuedCollectionBytes) : budget_(budget_bytes) {}
  // Whether another change may be read: nothing is queued, or the queued content is within the
  // budget.
  bool has_room() const;
  void push(ReadChange change);
  // Hands the waiters to the newest queued change; false (and nothing taken) when none is queued.
  bool attach_waiters(std::vector<std::shared_ptr<StatusWaiter>>& waiters);
  // Whether a queued change carries a retry request.
  bool retry_asked() const;
  // The oldest queued change, none when empty; it stays valid until pop_front.
  ReadChange* front();
  bool newer_than_front() const;
  std::vector<std::shared_ptr<StatusWaiter>> take_front_waiters();
  // Drops the oldest change; its waiters are handed back.
  std::vector<std::shared_ptr<StatusWaiter>> pop_front();
  // Drops every change; their waiters are handed back.
  std::vector<std::shared_ptr<StatusWaiter>> clear();
  std::size_t size() const;

  // The reading half's standing failure code, and the saving half's.
  void set_read_failure(std::optional<std::string> code);
  std::optional<std::string> read_failure() const;
  void set_save_failure(std::optional<std::string> code);
  std::optional<std::string> save_failure() const;

  // Wakes the saving half.
  void notify();
  // The saving half's wait: until a change or a retry request is queued, the queue is closed, or
  // `timeout` has passed.
  void wait_for_work(std::chrono::milliseconds timeout);
  // Ends the saving half's work (shutdown, or a half that ended).
  void close();
  bool closed() const;

 private:
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<ReadChange> items_;
  std::size_t bytes_ = 0;
  std::size_t waiters_ = 0;
  bool signalled_ = false;
  bool closed_ = false;
  std::optional<std::string> read_failure_;
  std::optional<std::string> save_failure_;
};

// Everything the saving half owns: the transcript import's state and the back-off of the oldest
// change's failed save.
class CollectionSaver {
 public:
  CollectionSaver(const StateRegistry& states, std::shared_ptr<ClipboardCollector> collector,
                  std::shared_ptr<CollectionSaveQueue> queue);
  CollectionSaver(const CollectionSaver&) = delete;
  CollectionSaver& operator=(const CollectionSaver&) = delete;

  StateRegistry states;
  std::shared_ptr<ClipboardCollector> collector;
  std::shared_ptr<CollectionSaveQueue> queue;
  std::unique_ptr<TranscriptImportSession> transcripts;
  std::uint8_t failure_attempts = 0;  // of the oldest change; saturates at 255
  std::optional<MonoInstant> retry_deadline;
};

// One round of the saving half: with collection off the import is made inactive and what was read
// is dropped; otherwise the transcript import runs in polling mode, then every queued change is
// saved in order, each under the content write lock. A failed save stays queued for its back-off
// unless a newer change is queued (which, as on the clipboard itself, takes its place); a retry
// request overrides the back-off. Every change's waiters are answered once it is dealt with.
void run_save_round(CollectionSaver& saver);
// How long the saving half waits between rounds: as the reading half, shortened to a pending
// back-off.
std::chrono::milliseconds save_wait(CollectionSaver& saver);
// The saving thread's body: rounds until the queue is closed; what is still queued is dropped.
void run_collection_saving_thread(std::shared_ptr<CollectionSaver> saver);

// Everything the reading half owns. It keeps its own handles to the shared states it uses, so a
// detached worker never reaches a registry that has gone away.
class CollectionWorker {
 public:
  // Takes the collector, the storage state and the recording display from `states`.
  explicit CollectionWorker(const StateRegistry& states);
  ~CollectionWorker();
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
  // Set while the change count cannot be read (then nothing else is attempted).
  std::optional<std::string> count_failure;
  std::shared_ptr<CollectionSaveQueue> queue;
  // The saving half while it runs inside the ticks; none once it runs on its own thread.
  std::shared_ptr<CollectionSaver> saver;
  std::thread saving_thread;
};

// How long the next wait lasts (100 ms while collection is on, else 2 s, shortened to a pending
// retry's deadline; a deadline that has passed is cleared).
std::chrono::milliseconds collection_wait(CollectionWorker& worker);

enum class TickEnd { Continue, Stop };
// Everything of one tick after its wait: a change read is queued for the saving half (and saved at
// the end of the tick when that half runs inside the ticks).
TickEnd run_collection_tick(CollectionWorker& worker);
// Waits and ticks until the collector's shutdown is seen.
void collection_worker_loop(CollectionWorker& worker);
// The thread's body: names the thread, runs the loop, ends the saving half, lets go of everything.
void run_collection_worker_thread(std::shared_ptr<CollectionWorker> worker);

// Start-up in the runs that collect: takes the baseline (what is on the clipboard now is never
// collected) and starts the saving thread and the detached reading thread. Without a collector
// nothing happens; when a thread cannot be started the status becomes "blocked" with
// clipboard_unavailable. True when it runs.
bool start_collection_worker(StateRegistry& states);

}  // namespace tova
