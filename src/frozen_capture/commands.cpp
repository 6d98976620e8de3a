/*
 * Answers the commands that drive a frozen screenshot, from the request to the image bytes. The
 * main window waits for the frames, then calls capture_frozen_screenshot, which stays on a
 * blocking thread while the selector windows report ready and then confirm or cancel. Those calls
 * meet in the session: its state is guarded by state_mutex, its notifier wakes the waiter, and its
 * phase goes from Capturing to Presenting to Confirming. Selector commands find their display by
 * the calling window's label and are refused once the phase has left Presenting.
 */
#include "frozen_capture/commands.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/sessions.h"
#include "core/clock.h"
#include "frozen_capture/capture_sound.h"
#include "frozen_capture/manager.h"
#include "frozen_capture/selector_windows.h"

namespace tova {

const json::Record<FrozenRegion>& describe(json::Tag<FrozenRegion>) {
  static const auto& r = json::describe_record<FrozenRegion>("FrozenRegion", [](auto& r) {
    r.field("x", &FrozenRegion::x).required();
    r.field("y", &FrozenRegion::y).required();
    r.field("width", &FrozenRegion::width).required();
    r.field("height", &FrozenRegion::height).required();
    r.positional(true);
  });
  return r;
}

namespace frozen {
namespace {

struct ContextDisplay {
  std::string id;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  std::string name;
  bool primary = false;
};

// The keys are the names callers see in the answer, so they are spelled out apart from the member
// names.
const json::Record<ContextDisplay>& describe(json::Tag<ContextDisplay>) {
  static const auto& r = json::describe_record<ContextDisplay>("FrozenCaptureDisplay", [](auto& r) {
    r.field("id", &ContextDisplay::id);
    r.field("originX", &ContextDisplay::origin_x);
    r.field("originY", &ContextDisplay::origin_y);
    r.field("width", &ContextDisplay::width);
    r.field("height", &ContextDisplay::height);
    r.field("scaleFactor", &ContextDisplay::scale_factor);
    r.field("name", &ContextDisplay::name);
    r.field("primary", &ContextDisplay::primary);
  });
  return r;
}

struct CaptureContext {
  std::string capture_id;
  ContextDisplay display;
  std::string language;
  bool native_preview = true;
};

const json::Record<CaptureContext>& describe(json::Tag<CaptureContext>) {
  static const auto& r = json::describe_record<CaptureContext>("FrozenCaptureContext", [](auto& r) {
    r.field("captureId", &CaptureContext::capture_id);
    r.field("display", &CaptureContext::display);
    r.field("language", &CaptureContext::language);
    r.field("nativePreview", &CaptureContext::native_preview);
  });
  return r;
}

std::string expired() { return std::string(kExpired); }

// The calling selector's session and a copy of its display (the frame shared).
struct SelectorMatch {
  // Keeps the session alive for the caller even if the manager moves on to another one.
  std::shared_ptr<FrozenCaptureSession> session;
  FrozenDisplay display;
};

Result<SelectorMatch, std::string> find_selector_display(FrozenCaptureManager& manager, const std::string& label) {
  auto& inner = *manager.inner();
  std::shared_ptr<FrozenCaptureSession> session;
  {
    // The pointer is copied out in its own scope, so current_mutex is released before state_mutex
    // is taken and the two are not nested here.
    PoisonLock lock(inner.current_mutex);
    session = inner.current;
  }
  if (!session) return err(expired());
  PoisonLock lock(session->state_mutex);
  // No session, a wrong phase and an unknown label all give the same expired text, so a late
  // selector cannot tell them apart.
  if (session->state.phase != FrozenPhase::Presenting) return err(expired());
  for (const FrozenDisplay& display : session->state.displays)
    if (display.label == label) return SelectorMatch{session, display};
  return err(expired());
}

// Waits on the session's notifier until `done` holds (true) or `deadline` on tova::clock() passes
// (false). A test clock cannot wake a sleeper, so under any clock but the system's the wait
// re-reads it in short slices.
template <typename Done>
bool wait_session_until(FrozenCaptureSession& session, MonoInstant deadline, Done done) {
  const bool system_time = dynamic_cast<const SystemClock*>(&clock()) != nullptr;
  std::unique_lock lock(session.state_mutex);
  for (;;) {
    // Tested before the deadline, so a condition that already holds wins even when the time is up.
    // `done` runs with state_mutex held and must not lock it again.
    if (done(session.state)) return true;
    const MonoInstant now = clock().monotonic();
    if (now >= deadline) return false;
    std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::hours(1));
    if (!system_time) pause = std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(5));
    // Releases the mutex while asleep. The return value is not needed: a notification, a spurious
    // wake-up or the end of a slice all lead back to the two tests above.
    session.notifier.wait_for(lock, pause);
  }
}

bool still_presenting(FrozenCaptureSession& session) {
  PoisonLock lock(session.state_mutex);
  return session.state.phase == FrozenPhase::Presenting;
}

void fail_session(FrozenCaptureSession& session, std::string text) {
  complete_frozen_session(session, FrozenResult::failed(std::move(text)), false);
}

// Opens the selectors, waits for them, hides the main window when asked and hands the selectors to
// the user. Every failure completes the session, so the result wait that follows always ends.
void present_selectors(FrozenSelectorWindows& windows, const std::shared_ptr<FrozenCaptureSession>& session,
                       const std::vector<FrozenDisplay>& displays, bool background_main) {
  Result<std::vector<FrozenDisplay>, std::string> opened = err(expired());
  try {
    opened = windows.open_selectors(session, displays);
  } catch (...) {
    // An exception becomes an ordinary failure here. If it escaped, the session would not be
    // completed by this function and the result wait would not follow.
    opened = err(task_failure_text("frozen selector task failed: ", std::current_exception()));
  }
  if (!opened) return fail_session(*session, std::move(opened).error());
  // From here on the list the windows returned counts, not the one passed in: if two selectors
  // come back for three displays, two ready reports are enough.
  const std::vector<FrozenDisplay> shown = std::move(opened).value();

  const std::size_t wanted = shown.size();
  const bool settled = wait_session_until(*session, clock().monotonic() + kSelectorReadyWait,
                                          [wanted](const FrozenSessionState& state) {
                                            // A cancel or any other phase change also ends the
                                            // wait, so it does not have to run to its time-out.
                                            return state.phase != FrozenPhase::Presenting ||
                                                   state.ready_selectors.size() >= wanted;
                                          });
  if (!settled) return fail_session(*session, std::string(kSelectorTimeout));
  // The wait may have ended because the phase changed. Whoever changed it is responsible for the
  // result, so this returns without completing the session.
  if (!still_presenting(*session)) return;

  if (session->preferences.hide_main) {
    auto main = windows.main_window_state();
    if (!main) return fail_session(*session, std::move(main).error());
    // A window that is missing, hidden or minimized is left alone, and main_window_action then
    // keeps its earlier value.
    if (main->exists && main->visible && !main->minimized) {
      auto hidden = background_main ? windows.set_capture_background_visibility(false) : windows.hide_main();
      if (!hidden) return fail_session(*session, std::move(hidden).error());
      PoisonLock lock(session->state_mutex);
      // Records which of the two ways of hiding was used, and only after the window call
      // succeeded. The lock is taken after that call, so it is not held while the window system
      // works.
      session->state.main_window_action = background_main ? MainWindowAction::Background : MainWindowAction::Hidden;
    }
  }

  for (const FrozenDisplay& display : shown) {
    // Checked again for each display, because the user can already cancel or confirm in the first
    // usable selector while the others are still being prepared.
    if (!still_presenting(*session)) return;
    if (!windows.has_window(display.label)) return fail_session(*session, expired());
    auto usable = windows.make_selector_usable(display.label);
    if (!usable) return fail_session(*session, std::move(usable).error());
  }
  // With no selectors `wanted` is 0 and the ready wait passes at once; leaving here keeps
  // shown.front() below from reading an empty list.
  if (shown.empty()) return;
  auto primary = std::find_if(shown.begin(), shown.end(), [](const FrozenDisplay& d) { return d.display.primary; });
  const FrozenDisplay& focused = primary != shown.end() ? *primary : shown.front();
  if (!still_presenting(*session)) return;
  auto focus = windows.focus_selector(focused.label);
  if (!focus) return fail_session(*session, std::move(focus).error());
}

// Takes the session's result out of its slot, waiting at most the selection time.
FrozenResult take_result(FrozenCaptureSession& session) {
  // The answer when time runs out: the wait's return value is ignored because `taken` then still
  // holds this failure.
  FrozenResult taken = FrozenResult::failed(expired());
  wait_session_until(session, clock().monotonic() + kSelectionWait, [&taken](FrozenSessionState& state) {
    if (state.result.kind == FrozenResult::Kind::Pending) return false;
    // Moves the result out and leaves Pending behind, so it is handed over once and the image is
    // not copied. A second take would wait again.
    taken = std::exchange(state.result, FrozenResult::pending());
    return true;
  });
  return taken;
}

// Steps of a capture from the session lookup to its removal; the result to answer.
FrozenResult run_capture(FrozenCaptureManager& manager, FrozenSelectorWindows& windows,
                         diag::CaptureDiagnostics& diagnostics, const std::string& capture_id,
                         const std::string& renderer, bool background_main) {
  auto found = frozen_session_for(manager, capture_id);
  if (!found) return FrozenResult::failed(std::move(found).error());
  const std::shared_ptr<FrozenCaptureSession> session = std::move(found).value();

  // A renderer that had already claimed this capture is refused like any other.
  auto lease = diag::renew_capture_session_lease(diagnostics, renderer, capture_id);
  // A failed renewal and a refused one get the same expired answer.
  if (!lease || !lease.value()) return FrozenResult::failed(expired());

  // Three outcomes: a text is a failure, false means the capture was cancelled, and true lets it
  // go on.
  FramesReadyAnswer ready = wait_frozen_frames_ready(*session);
  if (auto* text = std::get_if<std::string>(&ready)) return FrozenResult::failed(*text);
  if (!std::get<bool>(ready)) return FrozenResult::cancelled();

  std::vector<FrozenDisplay> displays;
  {
    PoisonLock lock(session->state_mutex);
    // The test and the change of phase share one lock, so of two calls for the same capture only
    // one can move it to Presenting; the other finds the phase changed and answers expired.
    if (session->state.phase != FrozenPhase::Capturing) return FrozenResult::failed(expired());
    session->state.phase = FrozenPhase::Presenting;
    session->state.renderer_instance_id = renderer;
    // Copied so that the selector windows can be opened without holding the state lock.
    displays = session->state.displays;
  }

  present_selectors(windows, session, displays, background_main);
  FrozenResult result = take_result(*session);
  // Reached after a confirm, a cancel, a failure and a time-out alike, because present_selectors
  // reports its failures through the session instead of returning them.
  close_frozen_selector_windows(manager.inner()->hooks, capture_id);
  finish_current_frozen_session(manager, capture_id, FrozenResult::cancelled());
  return result;
}

CommandResult frozen_capture_response(FrozenCaptureManager& manager, const std::string& capture_id,
                                      const FrozenResult& result) {
  // Read after the capture has ended, since a newer one may have started during the long wait. It
  // decides both whether an error is reported and which tag goes first.
  const bool latest = is_latest_capture(manager, capture_id);
  if (result.kind == FrozenResult::Kind::Error) {
    // Only the latest capture reports its error. An older or superseded one answers with the stale
    // tag, so its failure is not shown over the newer capture.
    if (latest && result.error != kSuperseded) return err(result.error);
    return Reply::bytes({kAnswerStale});
  }
  if (result.image.empty()) return Reply::bytes({latest ? kAnswerEmpty : kAnswerStale});
  Bytes answer;
  answer.reserve(result.image.size() + 1);
  // One tag byte comes before the image: a PNG of 1000 bytes makes an answer of 1001, and the
  // reader must strip the first byte.
  answer.push_back(latest ? kAnswerImage : kAnswerStaleImage);
  answer.insert(answer.end(), result.image.begin(), result.image.end());
  return Reply::bytes(std::move(answer));
}

Result<std::string> main_caller(CallContext& ctx) {
  TOVA_TRY(std::string label, ctx.window());
  if (label != "main") return err(std::string(kMainRendererRequired));
  return label;
}

void spawn_sound(const FrozenCaptureHooks& hooks) {
  if (hooks.spawn_blocking) {
    hooks.spawn_blocking([] { play_capture_sound(); });
  } else {
    // Without the hook a detached thread plays the sound, so the confirm command does not wait for
    // it.
    std::thread([] { play_capture_sound(); }).detach();
  }
}

CommandResult request_screenshot_capture(CallContext& ctx) {
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(auto diagnostics, ctx.state<diag::CaptureDiagnostics>("diagnostics"));
  // The reply carries no outcome; the main window learns of the frames and the image through the
  // await and capture commands.
  start_screenshot_capture(*manager, ctx.states(), *diagnostics, diag::CaptureMode::Region, std::nullopt,
                           std::nullopt, false);
  return Reply(json::Value());
}

CommandResult await_frozen_capture_ready(CallContext& ctx) {
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(auto caller, main_caller(ctx));
  (void)caller;
  return ctx.run_blocking([manager, capture_id]() -> CommandResult {
    if (!is_latest_capture(*manager, capture_id)) return Reply(json::Value(false));
    auto found = frozen_session_for(*manager, capture_id);
    // A session that is already gone is turned into the same kind of answer as a failed wait, so
    // one branch below handles both.
    FramesReadyAnswer answer = found ? wait_frozen_frames_ready(*found.value()) : FramesReadyAnswer(expired());
    if (auto* text = std::get_if<std::string>(&answer)) {
      // Asked again because the wait may have outlasted this capture. A superseded capture answers
      // false, not an error.
      if (is_latest_capture(*manager, capture_id) && *text != kSuperseded) return err(*text);
      return Reply(json::Value(false));
    }
    return Reply(json::Value(std::get<bool>(answer)));
  });
}

CommandResult capture_frozen_screenshot(CallContext& ctx) {
  TOVA_TRY(std::string capture_id, ctx.arg<std::string>("captureId"));
  TOVA_TRY(std::string renderer, ctx.arg<std::string>("rendererInstanceId"));
  TOVA_TRY(std::optional<bool> background, ctx.opt_arg<bool>("backgroundMain"));
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(auto windows, ctx.state<FrozenSelectorWindows>("windows"));
  TOVA_TRY(auto diagnostics, ctx.state<diag::CaptureDiagnostics>("diagnostics"));
  TOVA_TRY(auto caller, main_caller(ctx));
  (void)caller;
  const bool background_main = background.value_or(false);
  return ctx.run_blocking([=]() -> CommandResult {
    // The same stale tag that a finished but outdated capture gets, sent before any session is
    // looked up.
    if (!is_latest_capture(*manager, capture_id)) return Reply::bytes({kAnswerStale});
    FrozenResult result = run_capture(*manager, *windows, *diagnostics, capture_id, renderer, background_main);
    return frozen_capture_response(*manager, capture_id, result);
  });
}

CommandResult get_frozen_capture_context(CallContext& ctx) {
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(std::string label, ctx.window());
  TOVA_TRY(SelectorMatch match, find_selector_display(*manager, label));
  const DisplayInfo& d = match.display.display;
  CaptureContext context{match.session->capture_id,
                         ContextDisplay{d.id, d.origin_x, d.origin_y, d.width, d.height, d.scale_factor, d.name, d.primary},
                         match.session->preferences.language, true};
  return Reply(json::encode(context));
}

CommandResult read_frozen_capture_preview(CallContext& ctx) {
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(std::string label, ctx.window());
  // Looked up only for its error: an expired selector hears that it expired, a live one that the
  // preview is native. Neither path returns an image.
  TOVA_TRY(SelectorMatch match, find_selector_display(*manager, label));
  (void)match;
  return err(std::string(kUsesNativePreview));
}

CommandResult frozen_capture_selector_ready(CallContext& ctx) {
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(std::string label, ctx.window());
  TOVA_TRY(SelectorMatch match, find_selector_display(*manager, label));
  {
    PoisonLock lock(match.session->state_mutex);
    match.session->state.ready_selectors.insert(label);
  }
  // Wakes the ready wait in present_selectors. Without it that thread could sleep on until its
  // deadline. The label was inserted under the mutex the waiter tests with, so the report cannot
  // be missed.
  match.session->notifier.notify_all();
  return Reply(json::Value());
}

CommandResult cancel_frozen_capture(CallContext& ctx) {
  TOVA_TRY(std::optional<bool> failed, ctx.opt_arg<bool>("failed"));
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(std::string label, ctx.window());
  TOVA_TRY(SelectorMatch match, find_selector_display(*manager, label));
  // Completing the session is what releases the thread in take_result. The `failed` argument only
  // chooses whether it receives an error or a cancellation.
  complete_frozen_session(*match.session,
                          failed.value_or(false) ? FrozenResult::failed(std::string(kPreviewFailed))
                                                 : FrozenResult::cancelled(),
                          false);
  close_frozen_selector_windows(manager->inner()->hooks, match.session->capture_id);
  return Reply(json::Value());
}

CommandResult confirm_frozen_capture(CallContext& ctx) {
  TOVA_TRY(FrozenRegion region, ctx.arg<FrozenRegion>("region"));
  TOVA_TRY(auto manager, ctx.state<FrozenCaptureManager>("manager"));
  TOVA_TRY(std::string label, ctx.window());
  // The task carries a plain pointer, so the registry must outlive the blocking work.
  StateRegistry* states = &ctx.states();
  return ctx.run_blocking([manager, label, region, states]() -> CommandResult {
    TOVA_TRY(SelectorMatch match, find_selector_display(*manager, label));
    FrozenCaptureSession& session = *match.session;
    {
      PoisonLock lock(session.state_mutex);
      // The lookup released the lock, so the phase is tested again together with the change below.
      // Of two confirms only the first passes, and a selector that has not reported ready is
      // refused.
      if (session.state.phase != FrozenPhase::Presenting || !session.state.ready_selectors.contains(label))
        return err(expired());
      // From now on a cancel from any selector is answered with expired, because the lookup
      // accepts only Presenting.
      session.state.phase = FrozenPhase::Confirming;
      // The match keeps the calling display's frame; the others are no longer needed.
      session.state.displays.clear();
    }
    const FrozenCaptureHooks& hooks = manager->inner()->hooks;
    close_frozen_selector_windows(hooks, session.capture_id);

    Result<std::vector<std::uint8_t>, std::string> png = err(std::string(kWorkerFailed));
    if (!hooks.display_capture) {
      // A missing capture hook still yields a result, so the session is completed and the waiting
      // main window gets an answer.
      png = err(ScreenCaptureError::unsupported_capability("display capture").text());
    } else {
      try {
        png = extract_confirmed_region(*states, *hooks.display_capture, session.capture_id, match.display, region);
      } catch (...) {
        // An exception is turned into a failed result for the same reason: if it escaped,
        // take_result would wait for the rest of the selection time.
        png = err(task_failure_text("frozen region task failed: ", std::current_exception()));
      }
    }
    FrozenResult result = png ? FrozenResult::png(std::move(png).value()) : FrozenResult::failed(std::move(png).error());
    // The one call here that passes true, made after the phase was moved to Confirming. The sound
    // is started only when the call answers true.
    if (complete_frozen_session(session, std::move(result), true)) spawn_sound(hooks);
    // The selector gets the same empty reply for an image and for an error; either one travels
    // through the session to the main window's pending capture call.
    return Reply(json::Value());
  });
}

}  // namespace

void register_frozen_capture_commands(CommandRegistry& registry) {
  registry.bind("request_screenshot_capture", request_screenshot_capture);
  registry.bind("await_frozen_capture_ready", await_frozen_capture_ready);
  registry.bind("capture_frozen_screenshot", capture_frozen_screenshot);
  registry.bind("get_frozen_capture_context", get_frozen_capture_context);
  registry.bind("read_frozen_capture_preview", read_frozen_capture_preview);
  registry.bind("frozen_capture_selector_ready", frozen_capture_selector_ready);
  registry.bind("confirm_frozen_capture", confirm_frozen_capture);
  registry.bind("cancel_frozen_capture", cancel_frozen_capture);
}

}  // namespace frozen
}  // namespace tova
