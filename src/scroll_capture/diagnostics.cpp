/*
 * Ties a scrolling capture to the capture event log, from the request to start it through to its
 * final outcome. The begin step settles which log id the capture uses and when its clock starts,
 * and the resulting context can be kept in the manager under the scrolling capture id until the
 * capture ends. Events are built from that context, and none are built when it has no log id. The
 * two builders of closing events share its terminal flag, so whichever runs first on a context
 * decides the outcome. Recording prefers the app's own hook over the capture diagnostics, and a
 * refused final outcome is tried again later.
 */
#include "scroll_capture/diagnostics.h"

#include <unistd.h>

#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/sessions.h"
#include "core/clock.h"

namespace tova::scroll {

namespace {

// The front end's capture-log id may be taken over only while its renderer still leases it and
// neither the native side nor a completion has claimed it. The caller holds the registry lock.
bool scroll_diagnostics_can_adopt(const diag::CaptureSessionRegistry& registry, const std::string& renderer,
                                  const std::string& id) {
  if (!diag::is_valid_capture_token(renderer) || !diag::is_valid_capture_token(id)) return false;
  if (!registry.known_capture_ids.count(id)) return false;
  // Adoption itself adds the id to backend_captures, so a second start that names the same id
  // fails here and gets a fresh "cap-" id.
  if (registry.backend_captures.count(id) || registry.completions.count(id)) return false;
  if (!diag::capture_leased_by_renderer(registry, renderer, id)) return false;
  // The session record is still live: waiting for its renderer or leased by it.
  return registry.renderer_leases.count(id) || registry.has_open_session(id);
}

// Both locks are held from the adoption check to the claim, so two starts can't adopt the same id.
// Code that needs both mutexes must take the session one first, as here, or two threads could
// deadlock.
std::string open_scroll_capture_log_id(diag::CaptureDiagnostics& d, const ScrollCaptureDiagnosticsOptions& options) {
  std::lock_guard session(d.session_mutex);
  std::lock_guard registry_lock(d.registry_mutex);
  auto& registry = d.registry;
  if (options.diagnostic_capture_id && options.renderer_instance_id &&
      scroll_diagnostics_can_adopt(registry, *options.renderer_instance_id, *options.diagnostic_capture_id)) {
    const std::string& id = *options.diagnostic_capture_id;
    // The lease is given up and the native claim added before the active id is recomputed, so that
    // the recomputation sees the finished handover. The id refers to the options' string, not to a
    // registry entry, and stays valid while entries are removed.
    diag::release_capture_lease(registry, id);
    registry.backend_captures.insert(id);
    diag::recompute_active_capture_id(registry);
    return id;
  }
  // fetch_add returns the old value: with the counter at 4, n is 5 and the id ends in "-5". The
  // counter keeps ids apart when two are made in the same millisecond of one process.
  const std::uint64_t n = d.capture_counter.fetch_add(1) + 1;
  std::string id = fmt::format("cap-{}-{}-{}", clock().now_ms(), static_cast<long>(getpid()), n);
  diag::register_capture_session(registry, id, n);
  registry.backend_captures.insert(id);
  diag::recompute_active_capture_id(registry);
  return id;
}

bool record_one_scroll_capture_event(const ScrollCaptureApp& app, const diag::CaptureEvent& event) {
  // A hook replaces the log entirely, even when capture diagnostics exist, and its return value
  // alone decides whether the event counts as accepted.
  if (app.record_event) return app.record_event(event);
  if (!app.capture_diagnostics) return false;
  return diag::record_capture_event(*app.capture_diagnostics, diag::CaptureEventSource::Backend, event, std::nullopt);
}

// The task may run on a detached thread after the caller has returned, so it must own everything
// it uses.
void after_scroll_retry_delay(const ScrollCaptureApp& app, std::chrono::nanoseconds delay, std::function<void()> task) {
  if (app.spawn_after) {
    app.spawn_after(delay, std::move(task));
    return;
  }
  std::thread([delay, task = std::move(task)] {
    std::this_thread::sleep_for(delay);
    task();
  }).detach();
}

// The attempt number indexes the delay table from 0, and attempt 3 ends the chain silently. Each
// wait starts only after the previous try was refused, so the last try comes about 700 ms (50 +
// 150 + 500) after the first refusal.
void scroll_retry_attempt(std::shared_ptr<const ScrollCaptureApp> app, diag::CaptureEvent event, std::size_t attempt) {
  if (attempt >= std::size(kFinalOutcomeRetryDelays)) return;
  const auto delay = kFinalOutcomeRetryDelays[attempt];
  // The lambda copies the app pointer because the same call also reads *app, and the order in
  // which arguments are evaluated is unspecified. It is mutable so that the app and event can be
  // moved on to the next attempt.
  after_scroll_retry_delay(*app, delay, [app, event = std::move(event), attempt]() mutable {
    if (record_one_scroll_capture_event(*app, event)) return;
    scroll_retry_attempt(std::move(app), std::move(event), attempt + 1);
  });
}

}  // namespace

ScrollCaptureDiagnosticsContext begin_scroll_capture_diagnostics(const ScrollCaptureApp& app,
                                                                 const ScrollCaptureDiagnosticsOptions& options,
                                                                 std::optional<std::string> scroll_capture_id) {
  ScrollCaptureDiagnosticsContext context;
  context.scroll_capture_id = std::move(scroll_capture_id);
  context.automatic = options.auto_scroll;
  if (app.capture_diagnostics) {
    context.event_log_id = open_scroll_capture_log_id(*app.capture_diagnostics, options);
    app.capture_diagnostics->bump_revision();  // the registry changed either way
  }
  // The start time must be set before the first event is built, since elapsed times are measured
  // from it. Time spent waiting for the registry locks is not counted.
  context.start = clock().monotonic();
  if (auto event = scroll_capture_event(context, diag::CaptureStage::ScrollStartRequested, diag::CaptureOutcome::Requested))
    record_scroll_capture_events(app, {*event});
  return context;
}

bool scroll_capture_diagnostics_handled(const ScrollCaptureDiagnosticsOptions& options,
                                        const ScrollCaptureDiagnosticsContext& context) {
  // A context without a log id compares unequal to a given id, so that case counts as not handled.
  return !options.diagnostic_capture_id || context.event_log_id == options.diagnostic_capture_id;
}

void store_scroll_capture_diagnostics(ScrollCaptureManager& manager, const std::string& scroll_capture_id,
                                      ScrollCaptureDiagnosticsContext context) {
  auto& inner = *manager.inner();
  std::lock_guard lock(inner.diagnostics_mutex);
  // A context replaced here is dropped without an event; take it out first if its outcome still
  // has to be recorded.
  inner.diagnostics.insert_or_assign(scroll_capture_id, std::move(context));
}

// Lookup and removal happen under one lock, so if two threads end the same capture, only one
// receives the context and the other gets nullopt.
std::optional<ScrollCaptureDiagnosticsContext> take_scroll_capture_diagnostics(ScrollCaptureManager& manager,
                                                                               const std::string& scroll_capture_id) {
  auto& inner = *manager.inner();
  std::lock_guard lock(inner.diagnostics_mutex);
  auto it = inner.diagnostics.find(scroll_capture_id);
  if (it == inner.diagnostics.end()) return std::nullopt;
  auto context = std::move(it->second);
  inner.diagnostics.erase(it);
  return context;
}

std::optional<diag::CaptureEvent> scroll_capture_event(const ScrollCaptureDiagnosticsContext& context,
                                                       diag::CaptureStage stage, diag::CaptureOutcome outcome) {
  if (!context.event_log_id) return std::nullopt;
  diag::CaptureEvent event;
  event.capture_id = *context.event_log_id;
  event.details.stage = stage;
  event.details.outcome = outcome;
  const MonoInstant now = clock().monotonic();
  std::uint64_t elapsed = 0;
  // A clock reading at or before the start gives 0 instead of wrapping around in the unsigned
  // value. Fractions are cut off: 1.9 ms is logged as 1.
  if (now > context.start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - context.start).count();
    elapsed = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  event.details.elapsed_ms = elapsed;
  diag::CaptureScrollMetadata metadata;
  metadata.capture_id = context.scroll_capture_id;
  metadata.mode = context.automatic ? diag::CaptureScrollMode::Automatic : diag::CaptureScrollMode::Manual;
  event.details.scroll_capture = std::move(metadata);
  return event;
}

diag::CaptureEvent final_outcome_copy(const diag::CaptureEvent& event) {
  diag::CaptureEvent copy = event;
  copy.details.stage = diag::CaptureStage::FinalOutcome;
  return copy;
}

std::vector<diag::CaptureEvent> scroll_capture_start_failure_events(ScrollCaptureDiagnosticsContext& context,
                                                                    bool recoverable,
                                                                    ScrollCaptureCommandErrorKind kind) {
  if (context.terminal) return {};
  // Set before the event is built, so a context without a log id is used up as well.
  context.terminal = true;
  // InvalidSession is logged as a cancellation without an error kind. Busy, for example, gives two
  // Failed events that both carry ScrollCaptureBusy.
  const bool cancelled = kind == ScrollCaptureCommandErrorKind::InvalidSession;
  auto event = scroll_capture_event(context, diag::CaptureStage::ScrollStartFailed,
                                    cancelled ? diag::CaptureOutcome::Cancelled : diag::CaptureOutcome::Failed);
  if (!event) return {};
  if (!cancelled) event->details.error_kind = capture_log_error_kind(kind);
  // The dereference relies on scroll_capture_event filling in the scroll metadata of every event
  // it returns.
  event->details.scroll_capture->error_recoverable = recoverable;
  return {*event, final_outcome_copy(*event)};
}

std::vector<diag::CaptureEvent> scroll_capture_final_outcome_event(ScrollCaptureDiagnosticsContext& context,
                                                                   const ScrollCaptureSnapshot& snapshot) {
  if (context.terminal) return {};
  context.terminal = true;
  // Any phase other than the three below stays Cancelled, including that of a session replaced
  // while still running.
  diag::CaptureOutcome outcome = diag::CaptureOutcome::Cancelled;
  if (snapshot.phase == ScrollCapturePhase::Completed) outcome = diag::CaptureOutcome::Success;
  if (snapshot.phase == ScrollCapturePhase::Partial) outcome = diag::CaptureOutcome::Degraded;
  if (snapshot.phase == ScrollCapturePhase::Error) outcome = diag::CaptureOutcome::Failed;
  auto event = scroll_capture_event(context, diag::CaptureStage::FinalOutcome, outcome);
  if (!event) return {};
  fill_scroll_capture_event_from_snapshot(*event, snapshot);
  return {*event};
}

void fill_scroll_capture_event_from_snapshot(diag::CaptureEvent& event, const ScrollCaptureSnapshot& snapshot) {
  auto& details = event.details;
  details.error_kind = snapshot.error ? std::optional(capture_log_error_kind(snapshot.error->kind)) : std::nullopt;
  details.asset_file_pk = snapshot.result ? std::optional(snapshot.result->asset_file_pk) : std::nullopt;
  // Metadata already present is kept, so the capture id and mode set by scroll_capture_event
  // survive.
  if (!details.scroll_capture) details.scroll_capture.emplace();
  auto& metadata = *details.scroll_capture;
  metadata.frame_count = snapshot.frame_count;
  metadata.image_height = snapshot.captured_height;
  metadata.error_recoverable = snapshot.error ? std::optional(snapshot.error->recoverable) : std::nullopt;
  // A result's height overrides the captured height: with 4000 captured and a result of 3960, 3960
  // is logged. Without a result, the width and partial reason are left untouched.
  if (snapshot.result) {
    metadata.image_width = snapshot.result->width;
    metadata.image_height = snapshot.result->height;
    metadata.partial_reason =
        snapshot.result->partial_reason
            ? std::optional(static_cast<diag::CaptureScrollPartialReason>(*snapshot.result->partial_reason))
            : std::nullopt;
  }
}

diag::CaptureErrorKind capture_log_error_kind(ScrollCaptureErrorKind kind) {
  using K = diag::CaptureErrorKind;
  // There is no default case, so compilers can warn when a new kind lacks a mapping. The return
  // after the switch catches values outside the enum.
  switch (kind) {
    case ScrollCaptureErrorKind::CapturePermissionDenied: return K::ScrollPermissionRequired;
    case ScrollCaptureErrorKind::FrameCaptureFailed: return K::ScrollFrameCaptureFailed;
    case ScrollCaptureErrorKind::FrameSourceLost: return K::ScrollFrameSourceLost;
    case ScrollCaptureErrorKind::InvalidRegion: return K::ScrollInvalidRegion;
    case ScrollCaptureErrorKind::SaveFailed: return K::AssetSaveFailed;
    case ScrollCaptureErrorKind::StitchFailed: return K::ScrollStitchFailed;
    case ScrollCaptureErrorKind::WindowClosed: return K::ScrollWindowFailed;
    case ScrollCaptureErrorKind::Unknown: return K::Unknown;
  }
  return K::Unknown;
}

// Several command errors share one log kind, so the log can't tell InvalidSession from
// InvalidState, or PermissionDenied from PermissionRequired.
diag::CaptureErrorKind capture_log_error_kind(ScrollCaptureCommandErrorKind kind) {
  using K = diag::CaptureErrorKind;
  using C = ScrollCaptureCommandErrorKind;
  switch (kind) {
    case C::Busy: return K::ScrollCaptureBusy;
    case C::InvalidSession:
    case C::InvalidState: return K::ScrollSessionInterrupted;
    case C::InvalidRegion: return K::ScrollInvalidRegion;
    case C::PermissionDenied:
    case C::PermissionRequired: return K::ScrollPermissionRequired;
    case C::PlatformUnavailable: return K::ScrollPlatformUnavailable;
    case C::CaptureFailed: return K::ScrollFrameCaptureFailed;
    case C::WindowFailed: return K::ScrollWindowFailed;
    case C::SaveFailed: return K::AssetSaveFailed;
    case C::Internal: return K::TaskJoinFailed;
  }
  return K::Unknown;
}

void record_scroll_capture_events(const ScrollCaptureApp& app, const std::vector<diag::CaptureEvent>& events) {
  for (const auto& event : events) {
    if (!app.capture_diagnostics && !app.record_event) continue;
    const bool accepted = record_one_scroll_capture_event(app, event);
    // A refused event of any other stage is dropped, and the loop goes on to the next one.
    if (accepted || event.details.stage != diag::CaptureStage::FinalOutcome) continue;
    // Without capture diagnostics the refusal came from the hook, which has no enabled setting to
    // ask, so it is always retried.
    const bool enabled = app.capture_diagnostics ? app.capture_diagnostics->recording_enabled() : true;
    if (enabled) retry_scroll_capture_final_event(app, event);
  }
}

void retry_scroll_capture_final_event(const ScrollCaptureApp& app, diag::CaptureEvent event) {
  // The app is copied into shared ownership because the retries can outlast the caller's
  // reference.
  scroll_retry_attempt(std::make_shared<const ScrollCaptureApp>(app), std::move(event), 0);
}

}  // namespace tova::scroll
