/*
 * Keeps the set of privacy checks now in progress and sends a summary event to listeners whenever
 * that set changes. Beginning a check yields a move-only handle; stage changes and the finish go
 * through it to the registry, which updates its entry under one mutex and raises a revision
 * number. A single emitter thread compares that revision with the last one it sent, waits out a
 * throttle interval and emits a snapshot with the mutex released. Stopping sets a flag that stays
 * set, so it is cleared before a new thread starts.
 */
#include "privacy_management/activity/activity.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "privacy_management/activity/activity_registry.h"

namespace tova::privacy {

namespace {

constexpr std::string_view kActivityChangedEvent = "privacy-management-activity-changed";

const char* activity_source_name(PrivacyActivitySource source) {
  return source == PrivacyActivitySource::Batch ? "batch" : "automatic";
}

const char* activity_stage_name(PrivacyActivityStage stage) {
  switch (stage) {
    case PrivacyActivityStage::Rules: return "rules";
    case PrivacyActivityStage::ModelWaiting: return "model_waiting";
    case PrivacyActivityStage::Model: return "model";
    case PrivacyActivityStage::Committing: return "committing";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new stage is left out.
  return "rules";
}

const char* activity_outcome_name(PrivacyActivityOutcome outcome) {
  switch (outcome) {
    case PrivacyActivityOutcome::Completed: return "completed";
    case PrivacyActivityOutcome::Failed: return "failed";
    case PrivacyActivityOutcome::Cancelled: return "cancelled";
  }
  return "failed";
}

// Two batch checks in the rules stage at revision 3 give
// {"revision":3,"active":[{"source":"batch","stage":"rules","count":2}],"last_finished":null}. The
// last field stays null until a first check has finished.
json::Value activity_snapshot_value(const PrivacyActivitySnapshot& snapshot) {
  json::Array active;
  for (const auto& entry : snapshot.active) {
    json::Object item;
    item.append("source", activity_source_name(entry.source));
    item.append("stage", activity_stage_name(entry.stage));
    item.append("count", entry.count);
    active.emplace_back(std::move(item));
  }
  json::Object out;
  out.append("revision", snapshot.revision);
  out.append("active", std::move(active));
  if (snapshot.last_finished) {
    const auto& last = *snapshot.last_finished;
    json::Object finished;
    finished.append("source", activity_source_name(last.source));
    finished.append("engine", last.model_engine ? "model" : "rules");
    finished.append("outcome", activity_outcome_name(last.outcome));
    finished.append("finished_at_ms", last.finished_at_ms);
    out.append("last_finished", std::move(finished));
  } else {
    out.append("last_finished", nullptr);
  }
  return json::Value(std::move(out));
}

// The emitter thread of the process: one at a time.
struct ActivityThreadSlot {
  // Guards the other fields, and is held through a whole start or stop so that the two cannot
  // interleave.
  std::mutex mutex;
  bool started = false;
  bool stop_at_exit = false;
  std::thread thread;
};

ActivityThreadSlot& activity_thread_slot() {
  static ActivityThreadSlot slot;
  return slot;
}

}  // namespace

// ---- handle ----

PrivacyActivityHandle::PrivacyActivityHandle(std::shared_ptr<PrivacyActivity> registry, std::uint64_t id)
    : open_(registry != nullptr), id_(id), registry_(std::move(registry)) {}

// Taking the open flag leaves the source handle closed, so its destructor does not end the check
// that now belongs to this one.
PrivacyActivityHandle::PrivacyActivityHandle(PrivacyActivityHandle&& other) noexcept
    : open_(std::exchange(other.open_, false)), id_(other.id_), registry_(std::move(other.registry_)) {}

PrivacyActivityHandle& PrivacyActivityHandle::operator=(PrivacyActivityHandle&& other) noexcept {
  if (this != &other) {
    // The check this handle held until now is ended as failed before the other is taken over;
    // otherwise it would stay in the active list with no handle to close it.
    release_privacy_activity(*this);
    open_ = std::exchange(other.open_, false);
    id_ = other.id_;
    registry_ = std::move(other.registry_);
  }
  return *this;
}

// A handle that goes out of scope unfinished, for example during an exception, records its check
// as failed.
PrivacyActivityHandle::~PrivacyActivityHandle() { release_privacy_activity(*this); }

// ---- registry ----

bool PrivacyActivity::raise_and_mark_locked() {
  // The caller must hold the mutex. The revision stays at its maximum rather than wrapping to
  // zero. The result is true just for the first change since the emitter's last snapshot, so a
  // burst of changes causes one notification.
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
  const bool was_pending = wake_pending_;
  wake_pending_ = true;
  return !was_pending;
}

// Called after the mutex is released, so that the woken emitter does not at once block on it.
void PrivacyActivity::signal(bool needed) {
  if (needed) wake_.notify_all();
}

PrivacyActivityHandle PrivacyActivity::begin(PrivacyActivitySource source, PrivacyActivityStage first_stage) {
  std::uint64_t id = 0;
  bool needed = false;
  {
    std::lock_guard lock(mutex_);
    // Zero is never handed out, and after the largest number the count resumes at 1. Numbers of
    // checks still open are then skipped, so two open checks cannot share an entry.
    do {
      id = next_id_;
      next_id_ = id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1;
    } while (id == 0 || open_.count(id) != 0);
    OpenCheck entry{source, false, false, first_stage};
    // The two flags record which engine the check uses and whether it has run. A check that begins
    // in Committing has neither set, so finishing it as completed without reaching Model records a
    // failure.
    switch (first_stage) {
      case PrivacyActivityStage::Rules: entry.engine_started = true; break;
      case PrivacyActivityStage::ModelWaiting: entry.model_engine = true; break;
      case PrivacyActivityStage::Model: entry.model_engine = entry.engine_started = true; break;
      case PrivacyActivityStage::Committing: break;
    }
    open_.emplace(id, entry);
    needed = raise_and_mark_locked();
  }
  signal(needed);
  return PrivacyActivityHandle(shared_from_this(), id);
}

void PrivacyActivity::set_stage(std::uint64_t id, PrivacyActivityStage stage) {
  bool needed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    // An unknown id means the check has already ended. Repeating the current stage is no change,
    // so it raises no revision and sends no event.
    if (it == open_.end() || it->second.stage == stage) return;
    it->second.stage = stage;
    // Waiting for the model withdraws an earlier start: a check that began with rules, moved here
    // and never reached Model cannot end as completed. A move to Rules or Committing leaves both
    // flags alone, so a model check still counts as one while it commits.
    if (stage == PrivacyActivityStage::ModelWaiting) {
      it->second.model_engine = true;
      it->second.engine_started = false;
    } else if (stage == PrivacyActivityStage::Model) {
      it->second.model_engine = true;
      it->second.engine_started = true;
    }
    needed = raise_and_mark_locked();
  }
  signal(needed);
}

void PrivacyActivity::close(std::uint64_t id, PrivacyActivityOutcome outcome) {
  // Read before locking, so the clock is not called with the mutex held.
  const std::int64_t now_ms = clock().now_ms();
  bool needed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    // Copied because erasing the entry invalidates the iterator, and the finished record below
    // still needs its source and engine.
    const OpenCheck entry = it->second;
    open_.erase(it);
    // A check whose engine never ran did not complete anything.
    if (outcome == PrivacyActivityOutcome::Completed && !entry.engine_started) outcome = PrivacyActivityOutcome::Failed;
    last_finished_ = PrivacyFinishedCheck{now_ms, outcome, entry.source, entry.model_engine};
    needed = raise_and_mark_locked();
  }
  signal(needed);
}

PrivacyActivitySnapshot PrivacyActivity::snapshot_locked() const {
  PrivacyActivitySnapshot out;
  out.revision = revision_;
  out.last_finished = last_finished_;
  // Counted per (source, stage) in that order, whatever the order of the ids.
  std::uint32_t counts[2][4] = {};
  for (const auto& [id, entry] : open_) {
    // The masks keep both indexes inside the 2 by 4 table, and a full count stays at its maximum
    // instead of wrapping to zero.
    auto& count = counts[static_cast<int>(entry.source) & 1][static_cast<int>(entry.stage) & 3];
    if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  for (int source = 0; source < 2; ++source) {
    for (int stage = 0; stage < 4; ++stage) {
      // Combinations without checks are left out: two batch checks in Rules and one in Model give
      // two entries, with counts 2 and 1.
      if (counts[source][stage] == 0) continue;
      out.active.push_back(PrivacyActivityEntry{static_cast<PrivacyActivitySource>(source),
                                                static_cast<PrivacyActivityStage>(stage), counts[source][stage]});
    }
  }
  return out;
}

PrivacyActivitySnapshot PrivacyActivity::snapshot() {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

void PrivacyActivity::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Notifies regardless of the pending mark, since the emitter may be asleep with no change
  // waiting, or sitting out the throttle interval.
  wake_.notify_all();
}

void PrivacyActivity::clear_stop() {
  std::lock_guard lock(mutex_);
  stop_ = false;
}

void PrivacyActivity::run_events(EventEmitter& app, const std::function<void()>& first_sent) {
  using steady = std::chrono::steady_clock;
  auto next_allowed = steady::now();
  std::optional<std::uint64_t> last_sent;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Nothing has been sent on the first pass, so a snapshot goes out even if no check was ever
    // begun. Later the revision is compared under the lock before sleeping, so a change made
    // during a send is not missed.
    if (last_sent && revision_ == *last_sent) {
      wake_.wait(lock);
      continue;
    }
    const auto now = steady::now();
    if (now < next_allowed) {
      // Changes arriving during this wait are merged: if the revision goes from 5 to 8, one event
      // with revision 8 is sent. Looping back rechecks the stop flag and the time after an early
      // wake.
      wake_.wait_until(lock, next_allowed);
      continue;
    }
    next_allowed = now + throttle_;
    // Cleared under the same lock that takes the snapshot, so a change is either in this snapshot
    // or sets the mark again.
    wake_pending_ = false;
    PrivacyActivitySnapshot snapshot = snapshot_locked();
    // Listeners may run during the send and call back into the registry, which would deadlock if
    // the mutex were still held.
    lock.unlock();
    // A failure to send is dropped: the next change is sent as usual.
    try {
      app.emit(kActivityChangedEvent, activity_snapshot_value(snapshot));
    } catch (...) {
    }
    const bool first = !last_sent;
    // The revision of the snapshot is kept, not the current one, which may have moved on during
    // the send.
    last_sent = snapshot.revision;
    if (first && first_sent) first_sent();
    lock.lock();
  }
}

// ---- the process's registry ----

std::shared_ptr<PrivacyActivity> privacy_activity() {
  static const std::shared_ptr<PrivacyActivity> registry = std::make_shared<PrivacyActivity>();
  return registry;
}

PrivacyActivityHandle begin_privacy_activity(PrivacyActivitySource source, PrivacyActivityStage first_stage) {
  return privacy_activity()->begin(source, first_stage);
}

void set_privacy_activity_stage(PrivacyActivityHandle& handle, PrivacyActivityStage stage) {
  // A finished or moved-from handle is ignored here.
  if (!handle.open_ || !handle.registry_) return;
  handle.registry_->set_stage(handle.id_, stage);
}

void finish_privacy_activity(PrivacyActivityHandle& handle, PrivacyActivityOutcome outcome) {
  if (!handle.open_) return;
  // Closed before the registry is called, so a second finish or the destructor does nothing and
  // the first outcome stands.
  handle.open_ = false;
  auto registry = std::move(handle.registry_);
  if (registry) registry->close(handle.id_, outcome);
}

void release_privacy_activity(PrivacyActivityHandle& handle) {
  finish_privacy_activity(handle, PrivacyActivityOutcome::Failed);
  handle.registry_.reset();
}

PrivacyActivitySnapshot privacy_activity_snapshot() { return privacy_activity()->snapshot(); }

std::string privacy_activity_json(const PrivacyActivitySnapshot& snapshot) {
  return json::to_compact(activity_snapshot_value(snapshot));
}

void run_privacy_activity_events(EventEmitter& app, const std::shared_ptr<PrivacyActivity>& registry) {
  // Blocks the calling thread until a stop is requested; a null registry returns at once.
  if (registry) registry->run_events(app);
}

void start_privacy_activity_thread(EventEmitter& app) {
  auto& slot = activity_thread_slot();
  std::lock_guard lock(slot.mutex);
  // A second start keeps the running thread and its emitter; the one passed now is not used.
  if (slot.started) return;
  slot.started = true;
  auto registry = privacy_activity();
  // Without this, a thread started after an earlier stop would leave its loop at once.
  registry->clear_stop();
  // The start waits (briefly) for the opening snapshot, so that it goes out before the caller goes
  // on; afterwards only real changes are sent, and a listener attached next hears only those.
  auto opened = std::make_shared<std::promise<void>>();
  auto opening = opened->get_future();
  try {
    // The emitter is captured by reference and must outlive the thread. The promise is shared
    // because this function may give up waiting and return before the thread fulfils it.
    slot.thread = std::thread([&app, registry, opened] {
      // The system keeps 15 bytes of a thread's name.
      ::pthread_setname_np(::pthread_self(), std::string("privacy-activity-events").substr(0, 15).c_str());
      registry->run_events(app, [&opened] { opened->set_value(); });
    });
  } catch (const std::system_error&) {
    // Lets a later call try again when the system could not create the thread.
    slot.started = false;
    return;
  }
  // A process may end without its exit steps (libFuzzer's exit, a return from main): the thread is
  // stopped and joined before the statics go, the slot's own and the emitter's (made before this
  // registration, so destroyed after it), rather than destroyed while it runs.
  if (!slot.stop_at_exit) {
    // Registered once per process, however often the thread is stopped and started again.
    slot.stop_at_exit = true;
    std::atexit([] { stop_privacy_activity_events(); });
  }
  (void)opening.wait_for(std::chrono::seconds(2));
}

void stop_privacy_activity_events() {
  auto& slot = activity_thread_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.started) return;
  // The request must come before the join, which would otherwise wait for a loop that has no
  // reason to end.
  privacy_activity()->request_stop();
  if (slot.thread.joinable()) {
    // An exit from a listener on the thread itself cannot wait for that thread.
    if (slot.thread.get_id() == std::this_thread::get_id())
      slot.thread.detach();
    else
      slot.thread.join();
  }
  // By now the thread object is joined or detached, so a later start can assign a new thread to
  // it; assigning over a joinable one would terminate the process.
  slot.started = false;
}

bool privacy_activity_thread_running() {
  auto& slot = activity_thread_slot();
  std::lock_guard lock(slot.mutex);
  return slot.started;
}

}  // namespace tova::privacy
