/*
 * Runs one text check at a time against a long-lived worker process kept in a single slot. A check
 * takes the slot's lock, discards a worker that no longer fits the snapshot, starts and handshakes
 * a new one if needed, sends the text as a JSON line and checks the answer before returning it.
 * The lock is held for that whole path, so stopping works from outside it: the worker generation
 * is raised and the child killed, and the waiting check then reports a cancellation. A check that
 * fails once it holds a worker discards it, so the next check starts afresh.
 */
#include "privacy_model/client/worker_client.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/json_record.h"
#include "privacy_model/client/client_internal.h"
#include "privacy_model/client/worker_process.h"
#include "privacy_model/worker/inference.h"

namespace tova::privacy_model {

namespace {

using namespace client_detail;
using std::chrono::milliseconds;

constexpr std::string_view kClientCancelled = "privacy_model_cancelled";
constexpr std::string_view kClientUnavailable = "privacy_model_unavailable";
constexpr std::string_view kClientTimeout = "privacy_model_timeout";
constexpr std::string_view kClientInvalidResponse = "privacy_model_invalid_response";
constexpr std::string_view kClientInvalidRequest = "privacy_model_invalid_request";
constexpr std::string_view kClientNotReady = "privacy_model_not_ready";
// How long a caller with a cancel flag blocks at most before it looks at the flag again.
constexpr milliseconds kCancelPoll{25};

Err<std::string> client_error(std::string_view code) { return err(std::string(code)); }

// The limits are kept as plain millisecond counts so that they can be read and replaced without a
// lock.
std::atomic<std::int64_t> g_handshake_ms{client_internal::ClientLimits{}.handshake.count()};
std::atomic<std::int64_t> g_request_ms{client_internal::ClientLimits{}.request.count()};
std::atomic<std::int64_t> g_idle_ms{client_internal::ClientLimits{}.idle.count()};

std::mutex g_client_clock_mutex;
std::shared_ptr<const Clock> g_client_clock;  // guarded by g_client_clock_mutex; none: tova::clock()

// The shared pointer is copied under the mutex and used after it is released, so a clock replaced
// meanwhile stays alive until this reading is done.
MonoInstant client_now() {
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard lock(g_client_clock_mutex);
    clock = g_client_clock;
  }
  return clock ? clock->monotonic() : tova::clock().monotonic();
}

// The one slot, made by the first check; stops and idle passes before it find nothing to do.
struct WorkerSlot {
  // Guards `worker`; once it is marked poisoned, checks fail as unavailable and the release
  // functions leave the slot as it is.
  PoisonMutex lock;
  std::unique_ptr<PrivacyWorker> worker;
};
// Null until created_worker_slot() first runs, which lets stop and release look for a slot without
// creating one.
std::atomic<WorkerSlot*> g_worker_slot{nullptr};

WorkerSlot& created_worker_slot() {
  static WorkerSlot slot;
  g_worker_slot.store(&slot);
  return slot;
}

using SlotGuard = PoisonGuard<std::unique_ptr<PrivacyWorker>>;

// Takes whatever the slot holds and shuts it down; the caller holds the lock.
void drop_slot_worker(const SlotGuard& slot) { drop_privacy_worker(std::exchange(*slot, nullptr)); }

// Two things cancel a check: the caller's own flag, and a generation raised since this worker was
// launched, which reaches callers that passed no flag.
bool worker_cancelled(const PrivacyWorker& worker, const CancelFlag* cancel) {
  return (cancel && cancel->load()) || worker.launch_generation != worker_generation();
}

Status<> check_worker_cancelled(const PrivacyWorker& worker, const CancelFlag* cancel) {
  if (worker_cancelled(worker, cancel)) return client_error(kClientCancelled);
  return ok_status();
}

Result<WorkerMessage> parse_worker_message(std::string_view line) {
  auto message = json::decode_text<WorkerMessage>(line);
  if (!message || has_sign_outside_strings(line)) return client_error(kClientInvalidResponse);
  return std::move(*message);
}

// The limit covers the whole call and not each wait, because elapsed time is measured from
// `start`. With a flag the wait is cut into slices: with a limit of 60000 ms and 59990 ms gone, it
// waits min(10, 25) = 10 ms. Without a flag it blocks for all the time that remains, and a stop
// wakes it through the closing of the reply queue.
Result<WorkerMessage> receive_worker_message(PrivacyWorker& worker, milliseconds limit, const CancelFlag* cancel) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  ReplyItem item;
  for (;;) {
    if (worker_cancelled(worker, cancel)) return client_error(kClientCancelled);
    const auto now = Clock::now();
    const auto elapsed = now - start;
    const auto remaining = elapsed >= limit ? Clock::duration::zero() : limit - elapsed;
    const auto wait = cancel ? std::min<Clock::duration>(remaining, kCancelPoll) : remaining;
    const auto outcome = worker.replies->pop_until(now + wait, item);
    if (outcome == WorkerQueue<ReplyItem>::Wait::Item) break;
    if (outcome == WorkerQueue<ReplyItem>::Wait::Closed) {
      // A stop kills the child, which can show up here as a closed queue; looking at the
      // cancellation again keeps that from being reported as an unavailable worker.
      return client_error(worker_cancelled(worker, cancel) ? kClientCancelled : kClientUnavailable);
    }
    if (worker_cancelled(worker, cancel)) return client_error(kClientCancelled);
    // A wait that timed out may just be the end of a 25 ms slice, so the total is measured again
    // before giving up.
    if (Clock::now() - start >= limit) return client_error(kClientTimeout);
  }
  if (worker_cancelled(worker, cancel)) return client_error(kClientCancelled);
  if (!item) return client_error(kClientUnavailable);
  return parse_worker_message(*item);
}

// Passes on just the listed codes; whatever else the worker sends becomes an invalid response, so
// callers see no text of the worker's own making.
std::string filter_worker_error_code(std::string_view code) {
  static constexpr std::string_view passed[] = {kNoText, kLoadFailed, kClientInvalidRequest, kInputTooLarge,
                                                kInferenceFailed};
  for (const std::string_view known : passed) {
    if (code == known) return std::string(code);
  }
  return std::string(kClientInvalidResponse);
}

// Returns the names sorted and without duplicates, an order the binary search in
// validate_worker_result() depends on. The size is checked before duplicates go, so an overlong
// list is refused even if it repeats a few known names.
Result<std::vector<std::string>> validate_result_categories(std::vector<std::string> categories) {
  if (categories.size() > kPrivacyCategories.size()) return client_error(kClientInvalidResponse);
  for (const std::string& name : categories) {
    if (std::find(kPrivacyCategories.begin(), kPrivacyCategories.end(), name) == kPrivacyCategories.end()) {
      return client_error(kClientInvalidResponse);
    }
  }
  std::sort(categories.begin(), categories.end());
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  return categories;
}

// A UTF-8 continuation byte has the form 10xxxxxx, so an offset pointing at one lies inside a
// character. In "é" (bytes C3 A9), offset 1 gives A9 & C0 = 80 and is refused, while offsets 0 and
// 2 are the ends of the text. Offsets past the end are refused as well.
bool client_on_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  return offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// Spans are byte offsets into the text that was sent, half open and not empty, and each must name
// a listed category.
Result<ModelCheckResult> validate_worker_result(std::string_view text, WorkerMessage::Result result) {
  TOVA_TRY(auto categories, validate_result_categories(std::move(result.categories)));
  if (result.spans.size() > kMaxSpans) return client_error(kClientInvalidResponse);
  for (const PrivacySpan& span : result.spans) {
    const bool placed = span.start < span.end && span.end <= text.size() && client_on_boundary(text, span.start) &&
                        client_on_boundary(text, span.end);
    const bool known = std::binary_search(categories.begin(), categories.end(), span.category);
    if (!placed || !known) return client_error(kClientInvalidResponse);
  }
  // Categories without any spans are accepted, but once there is one span each category needs its
  // own: categories {a, b} with spans for `a` alone are refused.
  if (!result.spans.empty()) {
    for (const std::string& category : categories) {
      const bool found = std::any_of(result.spans.begin(), result.spans.end(),
                                     [&](const PrivacySpan& span) { return span.category == category; });
      if (!found) return client_error(kClientInvalidResponse);
    }
  }
  return ModelCheckResult{std::move(categories), std::move(result.spans)};
}

bool client_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT advances `i` past the sequence it reads and sets `c` negative when that sequence is
    // ill-formed. An empty text skips the loop and counts as valid.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The handshake of a started worker: "ready" with protocol 1, or why it is not usable.
Status<> await_worker_ready(PrivacyWorker& worker, const CancelFlag* cancel) {
  TOVA_TRY(auto first, receive_worker_message(worker, client_internal::client_limits().handshake, cancel));
  if (const auto* ready = std::get_if<WorkerMessage::Ready>(&first.message)) {
    if (ready->protocol == kWorkerProtocolVersion) return check_worker_cancelled(worker, cancel);
  }
  // No request has been sent yet, so an error that carries an id cannot belong to the handshake
  // and falls through to the invalid response.
  if (const auto* error = std::get_if<WorkerMessage::Error>(&first.message); error && !error->id) {
    return err(filter_worker_error_code(error->error));
  }
  return client_error(kClientInvalidResponse);
}

Result<std::unique_ptr<PrivacyWorker>> spawn_privacy_worker(const LaunchSnapshot& snapshot, std::uint64_t generation,
                                                            const CancelFlag* cancel) {
  TOVA_TRY(auto worker, start_privacy_worker_process(snapshot, generation, cancel, client_now()));
  if (auto ready = await_worker_ready(*worker, cancel); !ready) {
    // The worker has not reached the slot yet, so it has to be shut down here.
    drop_privacy_worker(std::move(worker));
    return err(std::move(ready.error()));
  }
  return worker;
}

// Keeps the slot's worker only while it was started for these files in this generation and still
// runs.
void drop_stale_privacy_worker(const SlotGuard& slot, const LaunchSnapshot& snapshot) {
  PrivacyWorker* worker = slot->get();
  if (!worker) return;
  const LaunchSnapshot& had = worker->snapshot;
  const bool same_files = had.executable_path == snapshot.executable_path &&
                          had.model_file_path == snapshot.model_file_path &&
                          had.executable_identity == snapshot.executable_identity &&
                          had.model_file_identity == snapshot.model_file_identity &&
                          had.other_identities == snapshot.other_identities;
  // A worker started before the last stop carries an older generation and is not reused, even if
  // its files match and it still runs.
  const bool current = worker->launch_generation == worker_generation();
  if (same_files && current && privacy_worker_running(*worker->child)) return;
  drop_slot_worker(slot);
}

Result<ModelCheckResult> send_privacy_worker_request(const SlotGuard& slot, std::string_view text,
                                                     const CancelFlag* cancel, const ModelCheckProgress& progress) {
  PrivacyWorker* worker = slot->get();
  if (!worker) return client_error(kClientUnavailable);
  if (worker_cancelled(*worker, cancel)) return client_error(kClientCancelled);
  if (worker->next_request_id == 0) return client_error(kClientUnavailable);  // every id was used
  // The id is used up even if the request fails below. After the largest 64-bit value the
  // increment wraps to 0, which the check above takes as the end of the ids.
  const std::uint64_t id = worker->next_request_id++;

  // The text goes as it is; bytes that are not UTF-8 cannot be written as a JSON string.
  if (!client_valid_utf8(text)) return client_error(kClientInvalidRequest);
  std::string line = json::encode_text(WorkerRequest{id, std::string(text)});
  line.push_back('\n');
  if (!worker->requests->push(std::move(line))) return client_error(kClientUnavailable);
  if (worker_cancelled(*worker, cancel)) return client_error(kClientCancelled);
  if (progress) progress(1);

  // This stays the outcome when the reply is neither a result nor an error with this request's id,
  // such as a second "ready".
  Result<ModelCheckResult> outcome = client_error(kClientInvalidResponse);
  auto reply = receive_worker_message(*worker, client_internal::client_limits().request, cancel);
  if (!reply) {
    outcome = err(std::move(reply.error()));
  } else if (auto* result = std::get_if<WorkerMessage::Result>(&reply->message); result && result->id == id) {
    outcome = validate_worker_result(text, std::move(*result));
    if (outcome) {
      if (auto cancelled = check_worker_cancelled(*worker, cancel); !cancelled) {
        outcome = err(std::move(cancelled.error()));
      } else {
        // Stamped after a valid, uncancelled answer, so that failed requests do not prolong the
        // worker's idle time.
        worker->last_used = client_now();
      }
    }
  } else if (auto* error = std::get_if<WorkerMessage::Error>(&reply->message); error && error->id == id) {
    outcome = err(filter_worker_error_code(error->error));
  }
  if (cancel && cancel->load()) outcome = client_error(kClientCancelled);
  // With the worker gone, a late answer to this request cannot be read as the reply to the next
  // one. `worker` dangles after this call.
  if (!outcome) drop_slot_worker(slot);
  return outcome;
}

// Takes the worker lock: waiting for it, or with a cancel flag trying it every 25 ms and giving up
// once the flag is set.
Result<SlotGuard> take_worker_lock(WorkerSlot& slot, const CancelFlag* cancel) {
  if (cancel) {
    for (;;) {
      if (cancel->load()) return client_error(kClientCancelled);
      if (slot.lock.try_lock()) break;
      std::this_thread::sleep_for(kCancelPoll);
    }
  } else {
    slot.lock.lock();
  }
  // Built while the lock is already held, so the early returns below give it up again through the
  // guard.
  SlotGuard guard(slot.lock, slot.worker);
  if (slot.lock.poisoned()) return client_error(kClientUnavailable);
  if (cancel && cancel->load()) return client_error(kClientCancelled);
  return guard;
}

}  // namespace

std::uint64_t current_worker_generation() { return worker_generation(); }

Result<ModelCheckResult> run_privacy_worker_check(std::string_view text, const LaunchSnapshot& snapshot,
                                                  std::uint64_t generation, const CancelFlag* cancel,
                                                  const ModelCheckProgress& progress) {
  if (text.size() > kMaxTextBytes) return client_error(kInputTooLarge);
  if (is_blank_text(text)) return client_error(kNoText);

  TOVA_TRY(SlotGuard slot, take_worker_lock(created_worker_slot(), cancel));
  // The caller read `generation` before preparing the snapshot; a stop during that preparation or
  // the wait for the lock shows up as a difference here.
  if (worker_generation() != generation) return client_error(kClientCancelled);
  if (!worker_files_unchanged(snapshot)) {
    drop_slot_worker(slot);
    return client_error(kClientNotReady);
  }
  drop_stale_privacy_worker(slot, snapshot);
  if (!*slot) {
    TOVA_TRY(auto started, spawn_privacy_worker(snapshot, generation, cancel));
    drop_slot_worker(slot);
    *slot = std::move(started);
  }

  auto outcome = send_privacy_worker_request(slot, text, cancel, progress);
  // These checks override even a good answer: a result is handed out only if no cancellation or
  // stop came in and the files are still those of the snapshot. A cancellation takes precedence
  // over changed files.
  if (cancel && cancel->load()) {
    outcome = client_error(kClientCancelled);
  } else if (worker_generation() != generation) {
    outcome = client_error(kClientCancelled);
  } else if (!worker_files_unchanged(snapshot)) {
    outcome = client_error(kClientNotReady);
  }
  if (!outcome) drop_slot_worker(slot);
  return outcome;
}

void stop_privacy_worker() {
  // Raised before the kill, so a check woken by the dying worker already sees itself as cancelled.
  raise_worker_generation();
  if (auto child = take_registered_privacy_worker_child()) kill_privacy_worker_process(*child);
  WorkerSlot* slot = g_worker_slot.load();
  // If a check holds the lock, it is not waited for: that check finds the generation changed and
  // drops the worker itself.
  if (!slot || !slot->lock.try_lock()) return;
  SlotGuard guard(slot->lock, slot->worker);
  if (!slot->lock.poisoned()) drop_slot_worker(guard);
}

void release_idle_privacy_worker() {
  WorkerSlot* slot = g_worker_slot.load();
  // A lock that is taken means the worker is in use, so it is not idle and the pass ends without
  // waiting.
  if (!slot || !slot->lock.try_lock()) return;
  SlotGuard guard(slot->lock, slot->worker);
  if (slot->lock.poisoned() || !*guard) return;
  const MonoInstant idle_since = (*guard)->last_used;
  // The limit itself counts as idle: with the default of 120000 ms, a worker last used 119999 ms
  // ago stays and one at 120000 ms is released.
  if (client_now() - idle_since >= client_internal::client_limits().idle) drop_slot_worker(guard);
}

// Unlike stop_privacy_worker(), this leaves the generation alone, so a check under way goes on
// undisturbed.
void release_privacy_worker_if_free() {
  WorkerSlot* slot = g_worker_slot.load();
  if (!slot || !slot->lock.try_lock()) return;
  SlotGuard guard(slot->lock, slot->worker);
  if (!slot->lock.poisoned()) drop_slot_worker(guard);
}

namespace client_internal {

// A wait already under way keeps the limit it was called with; new values apply from the next
// reading.
void set_client_limits(const ClientLimits& limits) {
  g_handshake_ms.store(limits.handshake.count());
  g_request_ms.store(limits.request.count());
  g_idle_ms.store(limits.idle.count());
}

ClientLimits client_limits() {
  return ClientLimits{milliseconds(g_handshake_ms.load()), milliseconds(g_request_ms.load()),
                      milliseconds(g_idle_ms.load())};
}

void set_client_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(g_client_clock_mutex);
  g_client_clock = std::move(clock);
}

void poison_worker_lock() {
  // Creates the slot if no check has run yet, so the mark is in place for the first one.
  WorkerSlot& slot = created_worker_slot();
  std::lock_guard lock(slot.lock);
  slot.lock.mark_poisoned();
}

}  // namespace client_internal

}  // namespace tova::privacy_model
