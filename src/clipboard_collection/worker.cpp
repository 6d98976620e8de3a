#include "clipboard_collection/worker.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "screenshot_recording/hud_state.h"
#include "app_diagnostics/files.h"
#include "clipboard_collection/attribution.h"
#include "clipboard_collection/events.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/source_apps/registry.h"
#include "core/hook_slot.h"
#include "records/history/capture_sources.h"
#include "records/history/clipboard_collection.h"
#include "storage/config_dir.h"
#include "storage/store.h"

namespace tova {

namespace {

constexpr std::string_view kWatching = "watching";
constexpr std::string_view kBlocked = "blocked";
constexpr std::string_view kSaveFailed = "save_failed";

// The import that never runs: it stays inactive, so nothing is a transcript and texts carry no
// fingerprint.
class InactiveTranscriptImport final : public TranscriptImportSession {
 public:
  void run(StateRegistry&, ClipboardCollector&, Storage&, bool, std::uint64_t, bool) override {}
  void make_inactive() override {}
  bool is_recent_transcript_text(std::string_view) override { return false; }
  std::optional<std::string> text_fingerprint(std::string_view) const override { return std::nullopt; }
  void remember_collected_text_fingerprint(const std::optional<std::string>&, MonoInstant) override {}
};

HookSlot<TranscriptImportHook>& transcript_hook_slot() {
  static HookSlot<TranscriptImportHook> slot;
  return slot;
}

std::unique_ptr<TranscriptImportSession> make_transcript_session() {
  if (const auto hook = transcript_hook_slot().get()) {
    if (auto session = hook()) return session;
  }
  return std::make_unique<InactiveTranscriptImport>();
}

template <typename T>
void copy_handle(const StateRegistry& from, StateRegistry& to) {
  if (auto handle = from.try_get<T>()) to.manage(std::move(handle));
}


void publish(CollectionWorker& worker, std::string_view state, std::optional<std::string> code,
             std::uint64_t saved_increment = 0) {
  publish_clipboard_collection_status(worker.states, state, code, saved_increment);
}

// The reading half's "nothing stands against this change": watching, unless a save of an earlier
// change still fails.
void publish_watching(CollectionWorker& worker) {
  if (auto failed = worker.queue->save_failure()) return publish(worker, kBlocked, std::move(failed));
  publish(worker, kWatching, std::nullopt);
}

void publish_blocked(CollectionWorker& worker, std::string_view code) {
  publish(worker, kBlocked, std::string(code));
}

// What the status says once the saving half has dealt with a change: the reading half's standing
// failure first (it is about what is on the clipboard now), then the saving half's, else watching.
void publish_saved(CollectionSaver& saver, std::uint64_t saved_increment) {
  std::optional<std::string> code = saver.queue->read_failure();
  if (!code) code = saver.queue->save_failure();
  publish_clipboard_collection_status(saver.states, code ? kBlocked : kWatching, code, saved_increment);
}

void answer_waiters(const ClipboardCollector& collector, const std::vector<std::shared_ptr<StatusWaiter>>& waiters) {
  if (waiters.empty()) return;
  const auto status = collector.status();
  for (const auto& waiter : waiters) waiter->answer(status);
}

void close_waiters(const std::vector<std::shared_ptr<StatusWaiter>>& waiters) {
  for (const auto& waiter : waiters) waiter->close();
}

std::size_t content_bytes(const CollectedContent& content) {
  if (const auto* text = std::get_if<CollectedText>(&content)) return text->text.size();
  if (const auto* image = std::get_if<CollectedImage>(&content)) return image->png.size();
  std::size_t bytes = 0;
  for (const auto& path : std::get<CollectedFiles>(content).paths) bytes += path.size() + 32;
  return bytes;
}

void clear_failure(PendingChange& pending) {
  pending.failure_code.reset();
  pending.failed_count = 0;
  pending.failure_attempts = 0;
}

void clear_empty_retry(PendingChange& pending) {
  pending.empty_retry_active = false;
  pending.empty_retry_count = 0;
  pending.empty_retry_attempts = 0;
}

// The change needs no more work and this attempt did not fail: a failure noted on an earlier
// attempt no longer stands, or the next tick would show "blocked" again for a change dealt with.
void mark_handled(PendingChange& pending, std::int64_t change_count) {
  pending.handled = change_count;
  clear_failure(pending);
  pending.retry_deadline.reset();
}

// The day check: the daily count rolls over once the local date (or the configuration folder)
// changes.
void check_day(CollectionWorker& worker, MonoInstant now) {
  if (now < worker.next_day_check) return;
  worker.next_day_check = now + kDayCheckInterval;
  std::string key = resolve_config_dir().string() + ":" + collection_local_day(clock().now_ms());
  if (key == worker.day_key) return;
  worker.day_key = std::move(key);
  const auto status = worker.collector->status();
  publish(worker, status.state, status.error_code);
}

CollectedContent content_of(CollectionSnapshot& snapshot) {
  if (auto* text = std::get_if<SnapshotText>(&snapshot)) return CollectedText{std::move(text->text)};
  if (auto* image = std::get_if<SnapshotImage>(&snapshot)) return CollectedImage{std::move(image->png)};
  return CollectedFiles{std::move(std::get<SnapshotFiles>(snapshot).paths)};
}

enum class BodyEnd { Done, StopNow };

// The reading part of a tick while collection is on, under the storage guard: everything up to the
// content read, which is queued for the saving half. Nothing here waits for the store's writer: the
// store is only read (on the read pool), and the content write lock is only tried.
BodyEnd collect_pending_change(CollectionWorker& worker, const CollectionConfig& config,
                               std::vector<std::shared_ptr<StatusWaiter>>& waiters) {
  ClipboardCollector& collector = *worker.collector;
  PendingChange& pending = worker.pending;

  const auto storage_state = worker.states.try_get<StorageState>();
  if (!storage_state) {
    publish_blocked(worker, kSaveFailed);
    return BodyEnd::Done;
  }
  auto guard = read_storage_state(*storage_state);
  if (!guard) {
    publish_blocked(worker, kSaveFailed);
    return BodyEnd::Done;
  }
  Storage& storage = **guard;
  const std::string data_dir = pending_input_key(storage);
  const std::uint64_t generation = collector.generation.load();

  auto sequence = current_clipboard_sequence();
  if (!sequence) {
    worker.count_failure = std::string(snapshot_code::kClipboardUnavailable);
    publish_blocked(worker, snapshot_code::kClipboardUnavailable);
    return BodyEnd::Done;
  }
  worker.count_failure.reset();
  const std::int64_t count = *sequence;

  // A new configuration or a moved store: start over from the baseline.
  if (generation != worker.last_generation || data_dir != worker.last_data_dir) {
    if (!worker.last_data_dir.empty() && worker.last_data_dir != data_dir) {
      // What is on the clipboard while the store moves is not collected into the new one.
      pending.handled = count;
    } else {
      pending.handled = collector.baseline();
    }
    pending.retry_deadline.reset();
    clear_empty_retry(pending);
    clear_failure(pending);
    worker.source = {};
    worker.last_generation = generation;
    worker.last_data_dir = data_dir;
    publish_watching(worker);
  }

  if (pending.handled == count) {
    const bool failed = pending.failure_code && pending.failed_count == count;
    std::optional<std::string> due_code = failed ? pending.failure_code : worker.queue->save_failure();
    const std::string_view due_state = due_code ? kBlocked : kWatching;
    const auto status = collector.status();
    if (status.state != due_state || status.error_code != due_code) publish(worker, due_state, due_code);
    return BodyEnd::Done;
  }

  // A change is pending.
  const MonoInstant now = clock().monotonic();
  const bool is_failed_change = pending.failure_code && pending.failed_count == count;
  const bool is_empty_retry_change = pending.empty_retry_active && pending.empty_retry_count == count;
  if (!is_failed_change && !is_empty_retry_change) {
    clear_failure(pending);
    pending.retry_deadline.reset();
    clear_empty_retry(pending);
  }
  // A retry request overrides the back-off.
  if (waiters.empty() && pending.retry_deadline && now < *pending.retry_deadline) return BodyEnd::Done;

  // The program's own writes and content it already saved for this change. Both lists live under
  // the content write lock, which a save elsewhere may hold while it waits for the writer: when it
  // is taken the change is read anyway, and the saving half, which holds the lock, checks again.
  {
    std::unique_lock content(content_write_lock(), std::try_to_lock);
    if (content.owns_lock() &&
        (is_own_write(count) || find_pending_recording_input(data_dir, static_cast<std::uint64_t>(count)))) {
      mark_handled(pending, count);
      publish_watching(worker);
      return BodyEnd::Done;
    }
  }

  auto capture = read_source_capture_enabled(storage);
  if (!capture) {
    record_collection_failure(pending, count, kSaveFailed, now);
    publish_blocked(worker, kSaveFailed);
    return BodyEnd::Done;
  }
  // Detection happens once per change, before the content is read; retries reuse it.
  if (!(worker.source.change_count == count && worker.source.detected)) {
    worker.source.change_count = count;
    worker.source.detected = false;
    worker.source.application = *capture ? detect_clipboard_source_application() : std::nullopt;
  }

  bool stop_now = false;
  [&] {
    std::optional<ObservedApplication> attribution;
    if (*capture && worker.source.application) attribution = worker.source.application;
    if (attribution) {
      auto excluded = is_source_application_excluded(storage, *attribution);
      if (!excluded) {
        record_collection_failure(pending, count, kSaveFailed, now);
        publish_blocked(worker, kSaveFailed);
        return;
      }
      if (*excluded) {
        // Content of an excluded application is never read.
        auto again = current_clipboard_sequence();
        if (again && *again == count) mark_handled(pending, count);
        publish_watching(worker);
        return;
      }
    }

    // What was read and not saved yet is over its budget: the change waits on the clipboard.
    if (!worker.queue->has_room()) {
      requeue_status_waiters(collector, waiters);
      return;
    }
    auto snapshot = read_collection_snapshot(config);
    if (collector.shutdown.load()) {
      stop_now = true;
      return;
    }
    auto after = current_clipboard_sequence();
    if (!after || *after != count) {
      // The clipboard moved while it was read: the newer change is handled next tick.
      requeue_status_waiters(collector, waiters);
      return;
    }
    if (attribution && foreground_application_changed(*attribution)) {
      attribution.reset();
      worker.source = {};
    }

    if (const auto* failed = std::get_if<SnapshotError>(&snapshot)) {
      record_collection_failure(pending, count, failed->code, now);
      publish_blocked(worker, failed->code);
      return;
    }
    if (std::holds_alternative<SnapshotIgnored>(snapshot)) {
      mark_handled(pending, count);
      publish_watching(worker);
      return;
    }
    if (std::holds_alternative<SnapshotNothing>(snapshot)) {
      if (schedule_empty_retry(pending, count, now)) requeue_status_waiters(collector, waiters);
      publish_watching(worker);
      return;
    }
    if (std::holds_alternative<SnapshotScreenshotPending>(snapshot)) {
      requeue_status_waiters(collector, waiters);
      return;
    }

    // Text, image or files: the saving half takes it from here.
    ReadChange change;
    change.change_count = count;
    change.generation = generation;
    change.data_dir = data_dir;
    change.content = content_of(snapshot);
    change.bytes = content_bytes(change.content);
    change.attribution = std::move(attribution);
    worker.queue->push(std::move(change));
    mark_handled(pending, count);
  }();

  if (stop_now) return BodyEnd::StopNow;
  worker.source.change_count = count;
  worker.source.detected = true;
  return BodyEnd::Done;
}

}  // namespace

void set_transcript_import_hook(TranscriptImportHook hook) { transcript_hook_slot().set(std::move(hook)); }

std::chrono::milliseconds collection_failure_delay(unsigned attempt) {
  using std::chrono::milliseconds;
  if (attempt <= 1) return milliseconds(50);
  if (attempt == 2) return milliseconds(100);
  if (attempt == 3) return milliseconds(200);
  return milliseconds(250) * (1u << std::min(attempt - 3, 7u));
}

std::chrono::milliseconds empty_retry_delay(std::uint64_t attempt) {
  using std::chrono::milliseconds;
  if (attempt == 0) return milliseconds(50);
  if (attempt == 1) return milliseconds(100);
  return milliseconds(200);
}

void record_collection_failure(PendingChange& pending, std::int64_t change_count, std::string_view code,
                               MonoInstant now) {
  clear_empty_retry(pending);
  if (pending.failure_code && pending.failed_count == change_count) {
    if (pending.failure_attempts < 255) ++pending.failure_attempts;
  } else {
    pending.failure_attempts = 1;
  }
  pending.failed_count = change_count;
  pending.failure_code = std::string(code);
  pending.retry_deadline = now + collection_failure_delay(pending.failure_attempts);
  // Content that is too large or cannot be read is never retried; the status keeps the code
  // until the clipboard changes again.
  if (code == snapshot_code::kUnsupportedContent || code == snapshot_code::kTooLarge) pending.handled = change_count;
}

bool schedule_empty_retry(PendingChange& pending, std::int64_t change_count, MonoInstant now) {
  const bool same = pending.empty_retry_active && pending.empty_retry_count == change_count;
  if (same && pending.empty_retry_attempts >= kMaxEmptyRetries) {
    pending.handled = change_count;
    clear_empty_retry(pending);
    pending.retry_deadline.reset();
    clear_failure(pending);
    return false;
  }
  const std::uint64_t attempt = same ? pending.empty_retry_attempts : 0;
  pending.empty_retry_attempts = attempt + 1;
  pending.empty_retry_active = true;
  pending.empty_retry_count = change_count;
  clear_failure(pending);
  pending.retry_deadline = now + empty_retry_delay(attempt);
  return true;
}

void requeue_status_waiters(ClipboardCollector& collector, std::vector<std::shared_ptr<StatusWaiter>>& waiters) {
  for (auto& waiter : waiters) collector.add_waiter(std::move(waiter));
  waiters.clear();
}

Result<CollectionSaveOutcome, StorageError> save_collection_snapshot(
    Storage& storage, const CollectedContent& content, const std::optional<ObservedApplication>& application) {
  if (application) {
    TOVA_CHECK(record_source_app_evidence(storage, *application));
  }
  return save_collected_content(storage, content, application);
}

// ---------------------------------------------------------------------------------------------
// The queue between the halves

bool CollectionSaveQueue::has_room() const {
  std::lock_guard lock(mutex_);
  return items_.empty() || bytes_ < budget_;
}

void CollectionSaveQueue::push(ReadChange change) {
  {
    std::lock_guard lock(mutex_);
    bytes_ += change.bytes;
    waiters_ += change.waiters.size();
    items_.push_back(std::move(change));
    signalled_ = true;
  }
  work_.notify_all();
}

bool CollectionSaveQueue::attach_waiters(std::vector<std::shared_ptr<StatusWaiter>>& waiters) {
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    if (waiters.empty()) return true;
    auto& held = items_.back().waiters;
    waiters_ += waiters.size();
    for (auto& waiter : waiters) held.push_back(std::move(waiter));
    waiters.clear();
    signalled_ = true;
  }
  work_.notify_all();
  return true;
}

bool CollectionSaveQueue::retry_asked() const {
  std::lock_guard lock(mutex_);
  return waiters_ > 0;
}

ReadChange* CollectionSaveQueue::front() {
  std::lock_guard lock(mutex_);
  return items_.empty() ? nullptr : &items_.front();
}

bool CollectionSaveQueue::newer_than_front() const {
  std::lock_guard lock(mutex_);
  return items_.size() > 1;
}

std::vector<std::shared_ptr<StatusWaiter>> CollectionSaveQueue::take_front_waiters() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return {};
  auto taken = std::exchange(items_.front().waiters, {});
  waiters_ -= taken.size();
  return taken;
}

std::vector<std::shared_ptr<StatusWaiter>> CollectionSaveQueue::pop_front() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return {};
  auto taken = std::move(items_.front().waiters);
  waiters_ -= taken.size();
  bytes_ -= items_.front().bytes;
  items_.pop_front();
  return taken;
}

std::vector<std::shared_ptr<StatusWaiter>> CollectionSaveQueue::clear() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<StatusWaiter>> taken;
  for (auto& item : items_) {
    for (auto& waiter : item.waiters) taken.push_back(std::move(waiter));
  }
  items_.clear();
  bytes_ = 0;
  waiters_ = 0;
  return taken;
}

std::size_t CollectionSaveQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void CollectionSaveQueue::set_read_failure(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(code);
}

std::optional<std::string> CollectionSaveQueue::read_failure() const {
  std::lock_guard lock(mutex_);
  return read_failure_;
}

void CollectionSaveQueue::set_save_failure(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  save_failure_ = std::move(code);
}

std::optional<std::string> CollectionSaveQueue::save_failure() const {
  std::lock_guard lock(mutex_);
  return save_failure_;
}

void CollectionSaveQueue::notify() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  work_.notify_all();
}

void CollectionSaveQueue::wait_for_work(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  work_.wait_for(lock, timeout, [this] { return signalled_ || closed_; });
  signalled_ = false;
}

void CollectionSaveQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  work_.notify_all();
}

bool CollectionSaveQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---------------------------------------------------------------------------------------------
// The saving half

CollectionSaver::CollectionSaver(const StateRegistry& from, std::shared_ptr<ClipboardCollector> collector_,
                                 std::shared_ptr<CollectionSaveQueue> queue_)
    : collector(std::move(collector_)), queue(std::move(queue_)), transcripts(make_transcript_session()) {
  copy_handle<ClipboardCollector>(from, states);
  copy_handle<StorageState>(from, states);
  copy_handle<RecordingHudState>(from, states);
  copy_handle<CaptureSources>(from, states);
  if (!states.try_get<ClipboardCollector>()) states.manage(collector);
}

namespace {

void clear_save_failure(CollectionSaver& saver) {
  saver.failure_attempts = 0;
  saver.retry_deadline.reset();
  saver.queue->set_save_failure(std::nullopt);
}

// Drops the oldest change without saving it; the status and its waiters then say what stands.
void drop_front(CollectionSaver& saver) {
  clear_save_failure(saver);
  const auto waiters = saver.queue->pop_front();
  publish_saved(saver, 0);
  answer_waiters(*saver.collector, waiters);
}

enum class SaveEnd { Next, Wait, Stop };

// Saves the oldest queued change: the transcript import's claim on a text, the content-recording
// input, the save itself and what is announced after it.
SaveEnd save_front(CollectionSaver& saver, ReadChange& change) {
  ClipboardCollector& collector = *saver.collector;
  std::lock_guard content(content_write_lock());
  if (collector.shutdown.load()) return SaveEnd::Stop;
  // Read under a configuration that is no longer the one in force: what was on the clipboard then
  // is not collected now.
  if (change.generation != collector.generation.load()) {
    drop_front(saver);
    return SaveEnd::Next;
  }
  const auto storage_state = saver.states.try_get<StorageState>();
  std::optional<StorageReadGuard> guard;
  if (storage_state) {
    if (auto taken = read_storage_state(*storage_state)) guard.emplace(std::move(taken).value());
  }
  if (!guard) {
    // Tried again next round, without a back-off.
    saver.queue->set_save_failure(std::string(kSaveFailed));
    publish_saved(saver, 0);
    answer_waiters(collector, saver.queue->take_front_waiters());
    return SaveEnd::Wait;
  }
  // Nor is it collected into a store that took the old one's place meanwhile.
  if (change.data_dir != pending_input_key(**guard)) {
    drop_front(saver);
    return SaveEnd::Next;
  }
  const CollectionConfig config = collector.config();
  const MonoInstant now = clock().monotonic();
  const auto fail = [&] {
    if (saver.failure_attempts < 255) ++saver.failure_attempts;
    saver.retry_deadline = now + collection_failure_delay(saver.failure_attempts);
    saver.queue->set_save_failure(std::string(kSaveFailed));
    publish_saved(saver, 0);
    answer_waiters(collector, saver.queue->take_front_waiters());
    return SaveEnd::Next;
  };
  Storage& storage = **guard;
  const std::string& data_dir = change.data_dir;
  const std::int64_t count = change.change_count;

  // The program's own write, or content a shortcut saved for this change, seen while the reading
  // half could not take the lock.
  if (is_own_write(count) || find_pending_recording_input(data_dir, static_cast<std::uint64_t>(count))) {
    drop_front(saver);
    return SaveEnd::Next;
  }

  std::optional<std::string> fingerprint;
  if (const auto* text = std::get_if<CollectedText>(&change.content)) {
    saver.transcripts->run(saver.states, collector, storage, config.text, change.generation, true);
    if (saver.transcripts->is_recent_transcript_text(text->text)) {
      // The import has just stored this text as a transcript.
      drop_front(saver);
      return SaveEnd::Next;
    }
    fingerprint = saver.transcripts->text_fingerprint(text->text);
  }

  const auto begin = begin_collection_recording_input(saver.states);
  auto saved = save_collection_snapshot(storage, change.content, change.attribution);
  RecordingSaveResult recorded;
  if (saved) recorded = complete_collection_recording_input(begin, *saved, storage, data_dir,
                                                            static_cast<std::uint64_t>(count));
  finish_content_recording_input(begin, recorded.completion);
  if (!saved) return fail();

  const auto* outcome = std::get_if<CollectionSaved>(&*saved);
  if (outcome && fingerprint) saver.transcripts->remember_collected_text_fingerprint(fingerprint, clock().monotonic());
  if (change.attribution) emit_source_applications_changed();
  const std::uint64_t new_records = outcome ? outcome->new_records : 0;
  clear_save_failure(saver);
  auto waiters = saver.queue->pop_front();
  publish_saved(saver, new_records);
  if (outcome && new_records > 0) {
    notify_record_saved(collected_kind_name(outcome->records.kind));
    if (recorded.saved_event) emit_clipboard_collection_saved(*recorded.saved_event);
  }
  answer_waiters(collector, waiters);
  return SaveEnd::Next;
}

}  // namespace

void run_save_round(CollectionSaver& saver) {
  ClipboardCollector& collector = *saver.collector;
  if (collector.shutdown.load()) return;
  const CollectionConfig config = collector.config();
  {
    std::lock_guard content(content_write_lock());
    if (!config.enabled || !(config.text || config.images || config.files)) {
      saver.transcripts->make_inactive();
      clear_save_failure(saver);
      // Nothing read before collection went off is saved after it.
      answer_waiters(collector, saver.queue->clear());
      return;
    }
    const auto storage_state = saver.states.try_get<StorageState>();
    if (!storage_state) return;
    if (auto guard = read_storage_state(*storage_state)) {
      saver.transcripts->run(saver.states, collector, **guard, config.text, collector.generation.load(), false);
    }
  }
  while (ReadChange* change = saver.queue->front()) {
    if (saver.retry_deadline) {
      // A newer change takes the place of one whose save failed, as a new copy on the clipboard
      // would have; a retry request overrides the back-off.
      if (saver.queue->newer_than_front()) {
        drop_front(saver);
        continue;
      }
      if (clock().monotonic() < *saver.retry_deadline && !saver.queue->retry_asked()) return;
    }
    if (save_front(saver, *change) != SaveEnd::Next) return;
  }
}

std::chrono::milliseconds save_wait(CollectionSaver& saver) {
  auto wait = saver.collector->config().enabled ? kCollectionWaitEnabled : kCollectionWaitDisabled;
  if (saver.retry_deadline && saver.queue->size() > 0) {
    const MonoInstant now = clock().monotonic();
    if (*saver.retry_deadline <= now) return std::chrono::milliseconds(0);
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*saver.retry_deadline - now));
  }
  return wait;
}

void run_collection_saving_thread(std::shared_ptr<CollectionSaver> saver) {
  diag::name_this_thread(kCollectionSavingThreadName);
  CollectionSaveQueue& queue = *saver->queue;
  try {
    while (!queue.closed() && !saver->collector->shutdown.load()) {
      queue.wait_for_work(save_wait(*saver));
      if (queue.closed() || saver->collector->shutdown.load()) break;
      run_save_round(*saver);
    }
  } catch (const std::exception&) {
    // A failure that escapes a round ends collection, as one of a tick does; the reading half
    // stops when it sees the queue closed.
    publish_clipboard_collection_status(saver->states, kBlocked, std::string(snapshot_code::kClipboardUnavailable), 0);
  }
  queue.close();
  // Anything read but not yet saved is dropped, and nobody waits for it.
  close_waiters(queue.clear());
}

// ---------------------------------------------------------------------------------------------
// The reading half

CollectionWorker::CollectionWorker(const StateRegistry& from)
    : collector(from.try_get<ClipboardCollector>()),
      next_day_check(clock().monotonic()),
      queue(std::make_shared<CollectionSaveQueue>()) {
  copy_handle<ClipboardCollector>(from, states);
  copy_handle<StorageState>(from, states);
  copy_handle<RecordingHudState>(from, states);
  copy_handle<CaptureSources>(from, states);
  if (!collector) {
    // A worker needs its collector; a registry without one gets a private, inert one.
    collector = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    states.manage(collector);
  }
  saver = std::make_shared<CollectionSaver>(states, collector, queue);
}

CollectionWorker::~CollectionWorker() {
  queue->close();
  if (saving_thread.joinable()) saving_thread.join();
}

std::chrono::milliseconds collection_wait(CollectionWorker& worker) {
  auto wait = worker.collector->config().enabled ? kCollectionWaitEnabled : kCollectionWaitDisabled;
  if (worker.pending.retry_deadline) {
    const MonoInstant now = clock().monotonic();
    const MonoInstant deadline = *worker.pending.retry_deadline;
    if (deadline <= now) {
      worker.pending.retry_deadline.reset();
      return std::chrono::milliseconds(0);
    }
    // Rounded up, so the wait never ends just before the deadline.
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  return wait;
}

TickEnd run_collection_tick(CollectionWorker& worker) {
  ClipboardCollector& collector = *worker.collector;
  if (collector.shutdown.load() || worker.queue->closed()) return TickEnd::Stop;

  auto waiters = collector.take_waiters();
  std::erase_if(waiters, [](const auto& waiter) { return waiter->abandoned(); });

  check_day(worker, clock().monotonic());

  BodyEnd end = BodyEnd::Done;
  const CollectionConfig config = collector.config();
  if (!config.enabled || !(config.text || config.images || config.files)) {
    worker.pending = {};
    worker.last_generation = 0;
    worker.count_failure.reset();
  } else {
    end = collect_pending_change(worker, config, waiters);
  }
  worker.queue->set_read_failure(worker.count_failure ? worker.count_failure : worker.pending.failure_code);
  if (end == BodyEnd::StopNow) {
    // Quitting mid-read: nothing read is saved, and nobody waits for an answer that never comes.
    close_waiters(waiters);
    return TickEnd::Stop;
  }
  // What was read and is still to be saved answers its waiters once it is; otherwise they get
  // the status as it stands now.
  if (!worker.queue->attach_waiters(waiters)) answer_waiters(collector, waiters);
  if (worker.saver) {
    run_save_round(*worker.saver);
  } else {
    worker.queue->notify();
  }
  return collector.shutdown.load() ? TickEnd::Stop : TickEnd::Continue;
}

void collection_worker_loop(CollectionWorker& worker) {
  ClipboardCollector& collector = *worker.collector;
  if (collector.shutdown.load()) return;
  while (true) {
    (void)collector.wait_for_wake(collection_wait(worker));
    if (run_collection_tick(worker) == TickEnd::Stop) return;
  }
}

void run_collection_worker_thread(std::shared_ptr<CollectionWorker> worker) {
  diag::name_this_thread(kCollectionThreadName);
  const auto collector = worker->collector;
  try {
    collection_worker_loop(*worker);
  } catch (const std::exception&) {
    // A failure that escapes a tick ends collection; the status says so.
    publish_clipboard_collection_status(worker->states, kBlocked,
                                        std::string(snapshot_code::kClipboardUnavailable), 0);
  }
  // The saving half ends with the reading half (a save under way is finished first).
  worker.reset();
  collector->detach_worker();
  // Retry requests left behind get "clipboard collection unavailable" at once.
  for (const auto& waiter : collector->take_waiters()) waiter->close();
}

bool start_collection_worker(StateRegistry& states) {
  const auto collector = states.try_get<ClipboardCollector>();
  if (!collector) return false;
  // What is on the clipboard at start is never collected.
  std::optional<std::int64_t> baseline;
  if (collector->config().enabled) {
    if (auto count = current_clipboard_sequence()) baseline = *count;
  }
  collector->set_baseline(baseline);

  auto worker = std::make_shared<CollectionWorker>(states);
  collector->attach_worker();
  try {
    worker->saving_thread = std::thread(run_collection_saving_thread, worker->saver);
    worker->saver.reset();
    std::thread(run_collection_worker_thread, worker).detach();
  } catch (const std::system_error&) {
    worker.reset();  // ends a saving thread that started
    collector->detach_worker();
    publish_clipboard_collection_status(states, kBlocked, std::string(snapshot_code::kClipboardUnavailable), 0);
    return false;
  }
  return true;
}

}  // namespace tova
