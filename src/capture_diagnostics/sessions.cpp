// Capture sessions, renderer leases, OCR activity and the recording of one capture event.
#include "capture_diagnostics/sessions.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "core/events.h"
#include "commands/shell_utils.h"
#include "core/json_record.h"

namespace tova::diag {

namespace {

// Tracks captures from the moment a session begins until a final outcome releases them, and turns
// capture events into log lines. A new capture waits as an open session, becomes a lease when a
// renderer renews it, and ends when a final outcome or a renderer's completion releases it; expiry
// produces such outcomes for captures left alone. All of this state sits in one registry guarded
// by registry_mutex. Where session_mutex is needed as well, it is taken first. Recording runs in
// two steps: the outcome is claimed under the registry lock, then the line is built and queued
// after that lock is dropped.
constexpr std::pair<std::string_view, CaptureMode> kCaptureModes[] = {{"region", CaptureMode::Region},
                                                                      {"scroll_manual", CaptureMode::ScrollManual},
                                                                      {"scroll_auto", CaptureMode::ScrollAuto}};

}  // namespace

std::string_view to_word(CaptureMode mode) {
  for (const auto& [word, value] : kCaptureModes)
    if (value == mode) return word;
  // Reached for a value outside the table, so a caller gets a usable word rather than an empty
  // view.
  return "region";
}

const json::Enum<CaptureMode>& describe(json::Tag<CaptureMode>) {
  // The same table feeds this description and to_word, so a mode added there is known to both. The
  // static is built on the first call and reused afterwards.
  static const auto& e = json::describe_enum<CaptureMode>({std::begin(kCaptureModes), std::end(kCaptureModes)});
  return e;
}

const json::Record<FrozenTriggerOptions>& describe(json::Tag<FrozenTriggerOptions>) {
  using F = FrozenTriggerOptions;
  static const auto& r = json::describe_record<F>("FrozenTriggerOptions", [](auto& r) {
    r.field("hideMain", &F::hide_main).required();
    r.field("hideHud", &F::hide_hud).required();
    r.field("language", &F::language).required();
  });
  return r;
}

const json::Record<ScreenshotShortcutTrigger>& describe(json::Tag<ScreenshotShortcutTrigger>) {
  using T = ScreenshotShortcutTrigger;
  static const auto& r = json::describe_record<T>("ScreenshotShortcutTrigger", [](auto& r) {
    r.field("captureId", &T::capture_id).required();
    r.field("shortcutAtMs", &T::shortcut_at_ms).required();
    r.field("captureMode", &T::capture_mode).required();
    r.field("copyMode", &T::copy_mode).omit_empty();
    r.field("ocrEngine", &T::ocr_engine).omit_empty();
    r.field("annotate", &T::annotate).required();
    r.field("frozen", &T::frozen).omit_empty();
  });
  return r;
}

json::Value trigger_json(const ScreenshotShortcutTrigger& t) { return json::encode(t); }

Status<> emit_screenshot_shortcut_triggered(const ScreenshotShortcutTrigger& trigger) {
  events().emit("screenshot-shortcut-triggered", trigger_json(trigger));
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Registry primitives

bool CaptureSessionRegistry::has_open_session(std::string_view id) const {
  // A linear scan, because open sessions are kept in arrival order and not indexed by id;
  // kMaxOpenSessions bounds the length.
  return std::any_of(open_sessions.begin(), open_sessions.end(),
                     [&](const OpenCaptureSession& s) { return s.trigger.capture_id == id; });
}

// An id counts as in use while a lease, a back-end capture or an open session refers to it.
// Eviction relies on this to keep the sequence and completion of a live capture.
bool CaptureSessionRegistry::in_use(const std::string& id) const {
  return renderer_leases.count(id) || backend_captures.count(id) || has_open_session(id);
}

void register_capture_session(CaptureSessionRegistry& r, const std::string& id, std::uint64_t sequence) {
  r.active_capture_id = id;
  // An id registered twice keeps its first place in the order, so the deque never gets a second
  // entry from here. The set and the deque have to hold the same ids for eviction to work.
  if (r.known_capture_ids.insert(id).second) r.known_capture_order.push_back(id);
  r.capture_sequences[id] = sequence;
  evict_known_capture_ids(r);
}

// Decides whether this renderer may finish the capture. A back-end capture belongs to no renderer,
// and an existing lease settles the matter by its renderer id. Without a lease, the renderer that
// most recently took one is accepted, which covers a lease dropped by the limit in
// renew_capture_session_lease. Before the first lease the answer is false.
bool capture_leased_by_renderer(const CaptureSessionRegistry& r, std::string_view renderer, const std::string& id) {
  if (r.backend_captures.count(id)) return false;
  if (auto it = r.renderer_leases.find(id); it != r.renderer_leases.end())
    return it->second.renderer_instance_id == renderer;
  return r.last_lease_renderer && *r.last_lease_renderer == renderer;
}

// Removes the capture from all three holders and tells whether any of them had it. The id stays
// known, with its sequence and completion, until eviction, so late or repeated events can still be
// matched.
bool release_capture_lease(CaptureSessionRegistry& r, const std::string& id) {
  bool removed = r.backend_captures.erase(id) > 0;
  // The compound assignment always evaluates its right side; a short-circuiting || would skip the
  // remaining removals after the first hit.
  removed |= r.renderer_leases.erase(id) > 0;
  const auto before = r.open_sessions.size();
  std::erase_if(r.open_sessions, [&](const OpenCaptureSession& s) { return s.trigger.capture_id == id; });
  removed |= r.open_sessions.size() != before;
  return removed;
}

// Picks the newest capture still held, by sequence number. With a lease at sequence 3 and an open
// session at 5, the session's id becomes active; once that is released, the lease's id takes over.
// With nothing held, the active id is cleared. Call it after each change to the three holders.
void recompute_active_capture_id(CaptureSessionRegistry& r) {
  const std::string* best = nullptr;
  std::uint64_t best_sequence = 0;
  auto consider = [&](const std::string& id) {
    auto it = r.capture_sequences.find(id);
    // An id without a sequence cannot be ranked and is passed over.
    if (it == r.capture_sequences.end()) return;
    if (!best || it->second > best_sequence) {
      best = &id;
      best_sequence = it->second;
    }
  };
  for (const auto& [id, lease] : r.renderer_leases) consider(id);
  for (const auto& id : r.backend_captures) consider(id);
  for (const auto& s : r.open_sessions) consider(s.trigger.capture_id);
  if (best)
    r.active_capture_id = *best;
  else
    r.active_capture_id.reset();
}

// Trims the known ids to kMaxKnownCaptureIds, oldest first, without touching captures in use. With
// 4097 ids and the oldest in use, that one moves to the back, the second oldest is erased, and the
// loop ends at 4096.
void evict_known_capture_ids(CaptureSessionRegistry& r) {
  std::size_t tried = 0;
  while (r.known_capture_order.size() > kMaxKnownCaptureIds) {
    // tried counts the in-use ids rotated since the last erase. Once it reaches the size, a full
    // round has found nothing to drop, and the list stays over the limit instead of looping
    // forever.
    if (tried >= r.known_capture_order.size()) return;  // everything left is in use
    // Taken out before pop_front destroys the element, since the id is still needed for the
    // lookups and erases below.
    std::string id = std::move(r.known_capture_order.front());
    r.known_capture_order.pop_front();
    if (r.in_use(id)) {
      r.known_capture_order.push_back(std::move(id));
      ++tried;
      continue;
    }
    // The id's set entry, sequence and completion go together. From here on an event for it is
    // logged under the unknown-session key.
    r.known_capture_ids.erase(id);
    r.capture_sequences.erase(id);
    r.completions.erase(id);
    tried = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Operations on the state

BegunCapture begin_capture_session(CaptureDiagnostics& d, CaptureMode mode, std::optional<CaptureCopyMode> copy_mode,
                                   std::optional<CaptureOcrEngine> ocr_engine, bool annotate,
                                   std::optional<FrozenTriggerOptions> frozen) {
  // Held for the whole call, so sequence numbers are registered in the order they are drawn.
  std::lock_guard session(d.session_mutex);
  const std::int64_t ms = clock().now_ms();
  // fetch_add returns the old value, so the first sequence is 1. At time 1000 in process 42 the
  // first id is cap-1000-42-1; the counter keeps two captures of the same millisecond apart.
  const std::uint64_t sequence = d.capture_counter.fetch_add(1) + 1;
  std::string id = fmt::format("cap-{}-{}-{}", ms, static_cast<long>(getpid()), sequence);
  {
    std::lock_guard registry(d.registry_mutex);
    auto& r = d.registry;
    register_capture_session(r, id, sequence);
    // At the limit the oldest waiting session gives way without a final outcome being recorded.
    // Its id remains known until evicted.
    if (r.open_sessions.size() >= kMaxOpenSessions) r.open_sessions.pop_front();
    OpenCaptureSession s;
    s.trigger = ScreenshotShortcutTrigger{id, ms, mode, copy_mode, ocr_engine, annotate, std::move(frozen)};
    // The deadline uses the monotonic clock, so a change of the wall clock neither expires nor
    // prolongs a session; the wall-clock time serves the id and the trigger.
    s.deadline = clock().monotonic() + kCaptureExpiry;
    r.open_sessions.push_back(std::move(s));
    recompute_active_capture_id(r);
    // Runs again after registration because the new id now counts as in use, while the id of a
    // session dropped above may have become evictable.
    evict_known_capture_ids(r);
  }
  d.bump_revision();
  return BegunCapture{std::move(id), ms};
}

// Takes the registry lock itself, so the caller must not hold it. The revision moves only when
// something was actually removed.
void release_capture_session(CaptureDiagnostics& d, const std::string& id) {
  bool released;
  {
    std::lock_guard registry(d.registry_mutex);
    released = release_capture_lease(d.registry, id);
    recompute_active_capture_id(d.registry);
    evict_known_capture_ids(d.registry);
  }
  if (released) d.bump_revision();
}

// Lets a renderer end a capture without writing a log record. False means the id is unknown or not
// this renderer's; malformed tokens are an error instead. True means the renderer was entitled to
// finish it, even if nothing was left to release.
Result<bool, CaptureDiagnosticsCommandError> complete_capture_session_for_renderer(CaptureDiagnostics& d,
                                                                                  std::string_view renderer,
                                                                                  std::string_view id_view) {
  if (!is_valid_capture_token(id_view) || !is_valid_capture_token(renderer))
    return err(CaptureDiagnosticsCommandError::invalid_request());
  const std::string id(id_view);
  std::lock_guard session(d.session_mutex);
  bool result = false;
  {
    std::lock_guard registry(d.registry_mutex);
    auto& r = d.registry;
    if (r.known_capture_ids.count(id) && capture_leased_by_renderer(r, renderer, id)) {
      release_capture_lease(r, id);
      recompute_active_capture_id(r);
      evict_known_capture_ids(r);
      result = true;
    }
  }
  if (result) d.bump_revision();
  return result;
}

// Turns an open session into a lease, or extends the lease its renderer already has. True hands
// the launch claim to this call; false means the lease was extended but the claim was already
// taken. A first call therefore returns true and a second false, until touch_capture_session gives
// the claim back.
Result<bool, CaptureDiagnosticsCommandError> renew_capture_session_lease(CaptureDiagnostics& d,
                                                                        std::string_view renderer_view,
                                                                        std::string_view id_view) {
  if (!is_valid_capture_token(renderer_view) || !is_valid_capture_token(id_view))
    return err(CaptureDiagnosticsCommandError::invalid_request());
  const std::string id(id_view), renderer(renderer_view);
  std::lock_guard session(d.session_mutex);
  std::lock_guard registry(d.registry_mutex);
  auto& r = d.registry;
  const MonoInstant now = clock().monotonic();
  // Any completion entry blocks renewal, whatever its state, so a capture that has begun to finish
  // cannot be leased again.
  if (r.completions.count(id) || r.backend_captures.count(id)) return err(CaptureDiagnosticsCommandError::invalid_request());
  if (auto it = r.renderer_leases.find(id); it != r.renderer_leases.end()) {
    if (it->second.renderer_instance_id != renderer) return err(CaptureDiagnosticsCommandError::invalid_request());
    it->second.deadline = now + kCaptureExpiry;
    if (!it->second.launch_claimed) {
      it->second.launch_claimed = true;
      return true;
    }
    return false;
  }
  auto open = std::find_if(r.open_sessions.begin(), r.open_sessions.end(),
                           [&](const OpenCaptureSession& s) { return s.trigger.capture_id == id; });
  if (open == r.open_sessions.end()) return err(CaptureDiagnosticsCommandError::invalid_request());
  // Looked up before the session is erased, so that this error path leaves the open session in
  // place.
  auto seq = r.capture_sequences.find(id);
  if (seq == r.capture_sequences.end()) return err(CaptureDiagnosticsCommandError::invalid_request());
  r.open_sessions.erase(open);
  r.last_lease_renderer = renderer;
  r.renderer_leases[id] = RendererLease{renderer, now + kCaptureExpiry, seq->second, 0, true};
  // Over the limit, the idle lease with the lowest sequence goes first. With sequences 2 (busy), 4
  // and 9, the victim is 4. The lease just added is a candidate too, as it has no running request
  // yet.
  while (r.renderer_leases.size() > kMaxRendererLeases) {
    auto victim = r.renderer_leases.end();
    for (auto it = r.renderer_leases.begin(); it != r.renderer_leases.end(); ++it) {
      if (it->second.running_requests != 0) continue;
      if (victim == r.renderer_leases.end() || it->second.sequence < victim->second.sequence) victim = it;
    }
    // Each remaining lease has a running request, so the map is allowed to exceed the limit for
    // now.
    if (victim == r.renderer_leases.end()) break;
    r.renderer_leases.erase(victim);
  }
  recompute_active_capture_id(r);
  evict_known_capture_ids(r);
  return true;
}

// Handles a failed launch: gives the launch claim back and logs the error. The stage is not
// FinalOutcome, so the capture stays leased and can be tried again.
std::string touch_capture_session(CaptureDiagnostics* d, const std::string& id, const std::optional<std::string>& renderer,
                                  std::string message, std::optional<std::int32_t> os_error_code) {
  forget_capture_id(id);
  if (renderer && d) {
    std::lock_guard session(d->session_mutex);
    std::lock_guard registry(d->registry_mutex);
    auto it = d->registry.renderer_leases.find(id);
    // A lease held by another renderer is left alone. For the right one, the cleared claim makes
    // the next renewal return true, and the fresh deadline leaves time for that retry.
    if (it != d->registry.renderer_leases.end() && it->second.renderer_instance_id == *renderer) {
      it->second.launch_claimed = false;
      it->second.deadline = clock().monotonic() + kCaptureExpiry;
    }
  }
  CaptureEvent event;
  event.capture_id = id;
  event.details.stage = CaptureStage::ScreenclipLaunchRequested;
  event.details.outcome = CaptureOutcome::Error;
  event.details.error_kind = CaptureErrorKind::ScreenclipLaunchFailed;
  event.details.os_error_code = os_error_code;
  record_backend_capture_event(d, std::move(event));
  return message;
}

// Counts one running request on the lease and returns the guard that takes it back. While the
// count is above zero, neither expiry nor the lease limit removes the lease. The guard is inactive
// when there is no state, no valid id, no lease, or the capture already has a completion.
CaptureActivityGuard acquire_capture_activity(const std::shared_ptr<CaptureDiagnostics>& d,
                                              const std::optional<std::string>& id) {
  if (!d) return {};
  std::lock_guard session(d->session_mutex);
  if (!id || !is_valid_capture_token(*id)) return {};
  std::lock_guard registry(d->registry_mutex);
  auto& r = d->registry;
  if (r.completions.count(*id)) return {};
  auto it = r.renderer_leases.find(*id);
  if (it == r.renderer_leases.end()) return {};
  // Stops at the maximum, because wrapping to zero would make a busy lease look idle.
  if (it->second.running_requests < UINT64_MAX) it->second.running_requests += 1;
  it->second.deadline = clock().monotonic() + kCaptureExpiry;
  return CaptureActivityGuard(d, *id);
}

// Undoes one acquire, on destruction or before the guard is assigned over. The capture may have
// finished in the meantime, in which case there is no lease to update.
void CaptureActivityGuard::release() {
  if (!diagnostics_) return;
  {
    std::lock_guard registry(diagnostics_->registry_mutex);
    auto it = diagnostics_->registry.renderer_leases.find(id_);
    if (it != diagnostics_->registry.renderer_leases.end()) {
      const std::uint64_t before = it->second.running_requests;
      if (before > 0) it->second.running_requests = before - 1;
      // The last request to end restarts the full expiry period. Going from 2 to 1 leaves the
      // deadline alone, since the other request still protects the lease.
      if (before <= 1) it->second.deadline = clock().monotonic() + kCaptureExpiry;
    }
  }
  // Done after the lock scope closes: this may be the last reference, and the mutex must not be
  // destroyed while held. The empty pointer also turns a second release into a no-op.
  diagnostics_.reset();
}

// A valid id is used if known and otherwise maps to the unknown-session key. A missing or
// malformed id falls back to the active capture, and if there is none, a new region session is
// begun so that the caller's events have a key.
std::string resolve_capture_session_key(CaptureDiagnostics* d, const std::optional<std::string>& id) {
  if (!d) return std::string(kUnknownSessionKey);
  {
    std::lock_guard registry(d->registry_mutex);
    if (id && is_valid_capture_token(*id)) {
      if (d->registry.known_capture_ids.count(*id)) return *id;
      return std::string(kUnknownSessionKey);
    }
    if (d->registry.active_capture_id) return *d->registry.active_capture_id;
  }
  // Must run outside the registry lock above, because begin_capture_session takes the session lock
  // first and then the registry lock.
  return begin_capture_session(*d, CaptureMode::Region, std::nullopt, std::nullopt, false, std::nullopt).capture_id;
}

std::uint64_t expire_capture_sessions(CaptureDiagnostics& d, bool include_leases) {
  // Ids are copied under the lock and recorded after it is dropped, since record_capture_event
  // locks the registry itself and may remove the very entries being walked.
  std::vector<std::string> expired_sessions, expired_leases;
  {
    std::lock_guard registry(d.registry_mutex);
    const MonoInstant now = clock().monotonic();
    for (const auto& s : d.registry.open_sessions)
      if (s.deadline <= now) expired_sessions.push_back(s.trigger.capture_id);
    if (include_leases) {
      // A lease with running requests does not expire, however old its deadline.
      for (const auto& [id, lease] : d.registry.renderer_leases)
        if (lease.running_requests == 0 && lease.deadline <= now) expired_leases.push_back(id);
      // The map has no defined iteration order; sorting gives the records a repeatable one.
      std::sort(expired_leases.begin(), expired_leases.end());
    }
  }
  std::uint64_t recorded = 0;
  auto record = [&](const std::string& id, CaptureErrorKind kind) {
    CaptureEvent event;
    event.capture_id = id;
    event.details.stage = CaptureStage::FinalOutcome;
    event.details.outcome = CaptureOutcome::Failed;
    event.details.error_kind = kind;
    if (record_capture_event(d, CaptureEventSource::Backend, std::move(event), std::nullopt)) ++recorded;
  };
  for (const auto& id : expired_sessions) record(id, CaptureErrorKind::ShortcutDeliveryExpired);
  for (const auto& id : expired_leases) record(id, CaptureErrorKind::RendererLeaseExpired);
  return recorded;
}

// ---------------------------------------------------------------------------------------------
// Recording

bool is_protected_capture_event(const CaptureEventDetails& e) {
  // Three independent tests, any of which is enough. A failed launch, for example, has a stage not
  // listed here but is protected through its error kind.
  switch (e.stage) {
    case CaptureStage::WaitCancelled:
    case CaptureStage::WaitTimeout:
    case CaptureStage::CaptureCompleted:
    case CaptureStage::CaptureFailed:
    case CaptureStage::CaptureSuperseded:
    case CaptureStage::FinalOutcome:
      return true;
    default:
      break;
  }
  if (e.error_kind) return true;
  if (e.outcome) {
    switch (*e.outcome) {
      case CaptureOutcome::Failed:
      case CaptureOutcome::Error:
      case CaptureOutcome::Cancelled:
      case CaptureOutcome::Timeout:
      case CaptureOutcome::Superseded:
        return true;
      default:
        break;
    }
  }
  return false;
}

namespace {

// Settles a claim once the fate of the line is known. An entry evicted in between, or one no
// longer in Recording, is left as it is.
void mark_completion(CaptureDiagnostics& d, const std::string& id, CompletionState to) {
  std::lock_guard registry(d.registry_mutex);
  auto it = d.registry.completions.find(id);
  if (it != d.registry.completions.end() && it->second.state == CompletionState::Recording) it->second.state = to;
}

}  // namespace

// For a final outcome, also releases the capture and makes sure it is recorded once. The first
// requester owns the completion, and later ones are ignored. The same requester may try again
// after a failure, which moves NotRecorded back to Recording.
bool record_capture_event(CaptureDiagnostics& d, CaptureEventSource source, CaptureEvent event,
                          const std::optional<std::string>& renderer) {
  const bool final_outcome = event.details.stage == CaptureStage::FinalOutcome;
  if (!d.recording_enabled()) {
    // With recording off, ordinary events have no effect, but a final outcome must still free its
    // capture or it would be held until expiry.
    if (!final_outcome) return false;
    if (source == CaptureEventSource::Backend) {
      release_capture_session(d, event.capture_id);
      return true;
    }
    if (!renderer) return false;
    auto r = complete_capture_session_for_renderer(d, *renderer, event.capture_id);
    return r.ok() && *r;
  }
  CaptureLogQueue* queue = d.log_queue();
  // Without a queue nothing can be logged, yet a final outcome goes on so that its capture is
  // released below.
  if (!queue && !final_outcome) return false;

  // Says who is finishing the capture. Both expiry kinds share one identity, distinct from an
  // ordinary back-end outcome, so an expiry cannot pass as a repeat of a real result.
  std::optional<CompletionRequester> requester;
  if (final_outcome) {
    if (source == CaptureEventSource::Frontend) {
      if (!renderer) return false;
      requester = CompletionRequester{CompletionRequester::Kind::Renderer, *renderer};
    } else if (event.details.error_kind == CaptureErrorKind::ShortcutDeliveryExpired ||
               event.details.error_kind == CaptureErrorKind::RendererLeaseExpired) {
      requester = CompletionRequester{CompletionRequester::Kind::BackendExpiry, {}};
    } else {
      requester = CompletionRequester{CompletionRequester::Kind::Backend, {}};
    }
  }

  std::string key;
  bool session_known = false;
  enum class Disposition { None, Ignored, DuplicateInProgress, AlreadyRecorded, Accepted } disposition =
      Disposition::None;
  bool registry_changed = false;
  if (event.capture_id.empty()) {
    key = std::string(kLifecycleKey);
    // An event without a capture id has no session to release, so without a queue there is nothing
    // left to do.
    if (!queue) return false;
  } else {
    std::lock_guard lock(d.registry_mutex);
    auto& r = d.registry;
    if (is_valid_capture_token(event.capture_id) && r.known_capture_ids.count(event.capture_id)) {
      key = event.capture_id;
      session_known = true;
    } else {
      key = std::string(kUnknownSessionKey);
    }
    if (session_known && requester) {
      const bool expiry = requester->kind == CompletionRequester::Kind::BackendExpiry;
      auto existing = r.completions.find(key);
      // A timeout does not end a capture that the back end is holding.
      if (expiry && r.backend_captures.count(key)) {
        disposition = Disposition::Ignored;
      } else if (existing != r.completions.end()) {
        if (!(existing->second.requester == *requester)) {
          disposition = Disposition::Ignored;
        } else if (existing->second.state == CompletionState::Recording) {
          disposition = Disposition::DuplicateInProgress;
        } else if (existing->second.state == CompletionState::Recorded) {
          disposition = Disposition::AlreadyRecorded;
        } else {
          // An earlier attempt was not recorded, so the same requester claims it again. The lease
          // is not checked here, as that first attempt may already have released it.
          existing->second.state = CompletionState::Recording;
          disposition = Disposition::Accepted;
        }
      } else if (requester->kind == CompletionRequester::Kind::Renderer &&
                 !capture_leased_by_renderer(r, requester->renderer, key)) {
        disposition = Disposition::Ignored;
      } else {
        // Claiming under the lock makes a concurrent second outcome see Recording and stop as a
        // duplicate.
        r.completions[key] = CaptureCompletion{*requester, CompletionState::Recording};
        disposition = Disposition::Accepted;
      }
      // An expiry with a queue keeps its session until the line is queued. If queuing fails, the
      // entry is still there with its passed deadline, and a later expiry pass tries again. Other
      // outcomes release at once, whether or not their line gets through.
      if (disposition == Disposition::Accepted && !(expiry && queue)) {
        if (release_capture_lease(r, key)) {
          recompute_active_capture_id(r);
          evict_known_capture_ids(r);
          registry_changed = true;
        }
      }
    }
  }
  if (registry_changed && queue) queue->revision.fetch_add(1);
  switch (disposition) {
    case Disposition::Ignored:
    case Disposition::DuplicateInProgress:
      return false;
    case Disposition::AlreadyRecorded:
      // The line was queued earlier and is not written twice; the answer now depends on whether
      // the writer is still running.
      return queue ? queue->writer_running.load() : false;
    default:
      break;
  }
  if (!queue) {
    // Leaves the completion open to a retry by the same requester once a queue exists.
    if (disposition == Disposition::Accepted) mark_completion(d, key, CompletionState::NotRecorded);
    return false;
  }
  // An error kind set by the caller is kept. Setting one here, before the details are moved into
  // the record, also makes the event protected.
  if (!event.capture_id.empty() && !session_known && !event.details.error_kind)
    event.details.error_kind = CaptureErrorKind::UnknownSession;

  CaptureLogRecord record;
  record.details = std::move(event.details);
  normalize_capture_event_details(record.details);
  record.schema_version = 1;
  const std::int64_t now_ms = std::clamp<std::int64_t>(clock().now_ms(), 0, kMaxCaptureTimestampMs);
  record.timestamp_ms = now_ms;
  record.timestamp = format_capture_timestamp(now_ms);
  const MonoInstant mono = clock().monotonic();
  // A reading at or before creation becomes 0; cast to unsigned, a negative difference would turn
  // into a huge number.
  record.monotonic_ms = mono <= d.created_at()
                            ? 0
                            : static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(mono - d.created_at()).count());
  // The number is drawn before queuing, so a line the queue refuses leaves a gap, such as 5
  // followed by 7.
  record.event_sequence = d.event_counter.fetch_add(1) + 1;
  record.run_id = d.current_run_id();
  record.app_version = std::string(app_version_text());
  record.process_id = static_cast<std::uint32_t>(getpid());
  record.source = source == CaptureEventSource::Frontend ? CaptureLogSource::Frontend : CaptureLogSource::Backend;
  record.capture_id = key;
  record.session_known = session_known;
  if (const std::uint64_t dropped = queue->dropped_events.load(); dropped > 0) record.dropped_events = dropped;
  record.retention_truncated = false;

  const bool is_protected = is_protected_capture_event(record.details);
  std::string line;
  line.reserve(128);
  append_capture_log_record(line, record);
  line += '\n';
  const bool queued = enqueue_capture_log_record(*queue, std::move(line), is_protected);
  if (disposition == Disposition::Accepted) {
    if (queued) {
      mark_completion(d, key, CompletionState::Recorded);
      // The expired session can go now that its line is queued. This call locks the registry
      // itself, which works because mark_completion has already released it.
      if (requester->kind == CompletionRequester::Kind::BackendExpiry) release_capture_session(d, key);
    } else {
      mark_completion(d, key, CompletionState::NotRecorded);
    }
  }
  return queued;
}

// Passes no renderer, since back-end events are not checked against a lease.
bool record_backend_capture_event(CaptureDiagnostics* d, CaptureEvent event) {
  if (!d) return false;
  return record_capture_event(*d, CaptureEventSource::Backend, std::move(event), std::nullopt);
}

}  // namespace tova::diag
