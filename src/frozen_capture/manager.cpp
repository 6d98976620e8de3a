#include "frozen_capture/manager.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/screenshot_state.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "settings/settings.h"

namespace tova::frozen {

namespace {

void run_blocking(const FrozenCaptureHooks& hooks, std::function<void()> task) {
  if (hooks.spawn_blocking) {
    hooks.spawn_blocking(std::move(task));
    return;
  }
  std::thread(std::move(task)).detach();
}

void run_after(const FrozenCaptureHooks& hooks, std::chrono::nanoseconds delay, std::function<void()> task) {
  if (hooks.spawn_after) {
    hooks.spawn_after(delay, std::move(task));
    return;
  }
  std::thread([delay, task = std::move(task)] {
    std::this_thread::sleep_for(delay);
    task();
  }).detach();
}

// The claim time-out: the due time is on tova::clock(); a real-time timer that fires early (or a
// test clock not yet moved far enough) only schedules the rest of the wait.
void schedule_claim_expiry(std::shared_ptr<FrozenCaptureManager::Inner> inner,
                           std::shared_ptr<FrozenCaptureSession> session, MonoInstant due) {
  const MonoInstant now = clock().monotonic();
  const auto delay = due > now ? due - now : std::chrono::nanoseconds(0);
  const FrozenCaptureHooks& hooks = inner->hooks;
  run_after(hooks, delay, [inner, session, due] {
    if (clock().monotonic() < due) {
      schedule_claim_expiry(inner, session, due);
      return;
    }
    expire_unclaimed_session(*session);
  });
}

std::string display_prefix(const std::string& capture_id) {
  return std::string(kSelectorLabelPrefix) + capture_id + "-";
}

// Stores the worker's outcome unless the session left `capturing` meanwhile.
void store_outcome(FrozenCaptureSession& session, Result<std::vector<FrozenDisplay>, std::string> outcome) {
  {
    PoisonLock lock(session.state_mutex);
    if (session.state.phase != FrozenPhase::Capturing) return;  // frames released with `outcome`
    if (outcome) {
      session.state.displays = std::move(*outcome);
      session.state.frames_ready = true;
    } else {
      session.state.phase = FrozenPhase::Finished;
      session.state.result = FrozenResult::failed(std::move(outcome).error());
    }
  }
  session.notifier.notify_all();
}

}  // namespace

Status<std::string> check_frozen_display_limits(const std::vector<DisplayInfo>& displays) {
  if (displays.empty() || displays.size() > kMaxFrozenDisplays) return err(std::string(kDisplayLimit));
  std::uint64_t pixels = 0;
  for (const DisplayInfo& display : displays) {
    if (display.width == 0 || display.height == 0 || !std::isfinite(display.scale_factor) ||
        display.scale_factor <= 0.0)
      return err(std::string(kDisplayChanged));
    pixels += std::uint64_t(display.width) * display.height;
    if (pixels > kMaxFrozenPixels) return err(std::string(kDisplayLimit));
  }
  return Unit{};
}

// ---- own-window channel

struct OwnWindowsReply::Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<std::vector<std::uint32_t>, std::string>> answer;
  bool closed = false;
};

OwnWindowsReply::OwnWindowsReply(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

OwnWindowsReply::~OwnWindowsReply() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->changed.notify_all();
}

void OwnWindowsReply::send(Result<std::vector<std::uint32_t>, std::string> answer) {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->answer) channel_->answer = std::move(answer);
    channel_->closed = true;
  }
  channel_->changed.notify_all();
  channel_.reset();
}

namespace {

// Asks the main thread for the own windows and waits at most 3 s on tova::clock().
Result<std::vector<std::uint32_t>, std::string> collect_own_windows(const FrozenCaptureHooks& hooks,
                                                                    const FrozenPreferences& preferences) {
  if (!hooks.collect_own_windows) return std::vector<std::uint32_t>{};
  auto channel = std::make_shared<OwnWindowsReply::Channel>();
  const MonoInstant deadline = clock().monotonic() + kOwnWindowWait;
  try {
    hooks.collect_own_windows(preferences.hide_main, preferences.hide_hud, OwnWindowsReply(channel));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  // A test clock cannot wake a sleeper, so under any clock but the system's the wait re-reads it.
  const bool system_time = dynamic_cast<const SystemClock*>(&clock()) != nullptr;
  std::unique_lock lock(channel->mutex);
  for (;;) {
    if (channel->answer) return std::move(*channel->answer);
    if (channel->closed) return err(std::string(kChannelClosed));
    const MonoInstant now = clock().monotonic();
    if (now >= deadline) return err(std::string(kChannelTimedOut));
    std::chrono::nanoseconds pause = deadline - now;
    if (!system_time) pause = std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(5));
    channel->changed.wait_for(lock, pause);
  }
}

// Puts hidden windows back whatever way the grab ends.
struct HiddenWindows {
  FrozenWindowHiding* hiding = nullptr;
  std::vector<std::uint32_t> hidden;
  ~HiddenWindows() {
    if (hiding && !hidden.empty()) hiding->restore(hidden);
  }
};

Result<std::vector<FrozenDisplay>, std::string> grab_all(const FrozenCaptureHooks& hooks, DisplayCapture& capture,
                                                         const FrozenCaptureSession& session, StateRegistry& states) {
  auto first = capture.list_active_displays();
  if (!first) return err(first.error().text());
  if (auto limits = check_frozen_display_limits(*first); !limits) return err(std::move(limits).error());

  auto own = collect_own_windows(hooks, session.preferences);
  if (!own) return err(std::move(own).error());
  capture_source_window_candidates(states, session.capture_id, *own);

  HiddenWindows hidden;
  if (hooks.window_hiding && !own->empty()) {
    hidden.hiding = hooks.window_hiding.get();
    hidden.hidden = hooks.window_hiding->hide(*own);
  }

  const std::optional<std::vector<std::uint32_t>> excluded = *own;
  std::vector<std::optional<Result<FrozenDisplay, std::string>>> grabbed(first->size());
  {
    std::vector<std::thread> threads;
    threads.reserve(first->size());
    for (std::size_t i = 0; i < first->size(); ++i) {
      try {
        threads.emplace_back([&, i] {
          try {
            grabbed[i] = capture_frozen_display(capture, (*first)[i], excluded, session.capture_id, i);
          } catch (...) {
            grabbed[i] = err(std::string(kWorkerFailed));
          }
        });
      } catch (...) {
        // No thread for this display: it counts as failed; the threads already running are joined.
        grabbed[i] = err(std::string(kWorkerFailed));
        break;
      }
    }
    for (auto& thread : threads) thread.join();
  }
  // The windows come back as soon as the frames are taken, not after the checks below.
  if (hidden.hiding && !hidden.hidden.empty()) hidden.hiding->restore(std::exchange(hidden.hidden, {}));
  std::vector<FrozenDisplay> displays;
  displays.reserve(grabbed.size());
  for (auto& one : grabbed) {
    if (!one) return err(std::string(kWorkerFailed));
    if (!*one) return err(std::move(*one).error());
    displays.push_back(std::move(**one));
  }

  auto second = capture.list_active_displays();
  if (!second) return err(second.error().text());
  if (*second != *first) return err(std::string(kDisplayChanged));
  return displays;
}

}  // namespace

// ---- manager

std::optional<FrozenPreferences> frozen_preferences_from(const AppSettings& settings) {
  if (!settings.freeze_on_screenshot) return std::nullopt;
  return FrozenPreferences{settings.language, settings.macos_hide_on_screenshot,
                           settings.recording_hud_hide_on_capture};
}

FrozenCaptureManager::FrozenCaptureManager(FrozenCaptureHooks hooks) : inner_(std::make_shared<Inner>()) {
  inner_->hooks = std::move(hooks);
}

void apply_frozen_preferences(FrozenCaptureManager& manager, const AppSettings& settings) {
  auto& inner = *manager.inner();
  PoisonLock lock(inner.preferences_mutex);
  inner.preferences = frozen_preferences_from(settings);
}

bool is_latest_capture(FrozenCaptureManager& manager, const std::string& capture_id) {
  auto& inner = *manager.inner();
  PoisonLock lock(inner.latest_mutex);
  return inner.latest_capture_id && *inner.latest_capture_id == capture_id;
}

Result<std::shared_ptr<FrozenCaptureSession>, std::string> frozen_session_for(FrozenCaptureManager& manager,
                                                                           const std::string& capture_id) {
  auto& inner = *manager.inner();
  PoisonLock lock(inner.current_mutex);
  if (inner.current_mutex.poisoned()) return err(std::string(kPoisonedLock));
  if (inner.current && inner.current->capture_id == capture_id) return inner.current;
  return err(std::string(kExpired));
}

void start_screenshot_capture(FrozenCaptureManager& manager, StateRegistry& states,
                              diag::CaptureDiagnostics& diagnostics, diag::CaptureMode mode,
                              std::optional<diag::CaptureCopyMode> copy_mode,
                              std::optional<diag::CaptureOcrEngine> ocr_engine, bool annotate) {
  const std::shared_ptr<FrozenCaptureManager::Inner> inner = manager.inner();
  PoisonLock operation(inner->operation_lock);

  std::optional<FrozenPreferences> preferences;
  if (mode == diag::CaptureMode::Region) {
    PoisonLock lock(inner->preferences_mutex);
    preferences = inner->preferences;
  }
  std::optional<diag::FrozenTriggerOptions> frozen_options;
  if (preferences)
    frozen_options = diag::FrozenTriggerOptions{preferences->hide_main, preferences->hide_hud, preferences->language};

  const MonoInstant requested_at = clock().monotonic();
  const diag::BegunCapture begun =
      diag::begin_capture_session(diagnostics, mode, copy_mode, ocr_engine, annotate, frozen_options);
  const std::string& id = begun.capture_id;

  if (mode == diag::CaptureMode::Region) {
    if (auto intent = states.try_get<ScreenshotClipboardIntent>()) {
      std::lock_guard lock(intent->mutex);
      intent->intent = id;
    }
  }
  frontmost_application_source(states, id);
  {
    PoisonLock lock(inner->latest_mutex);
    inner->latest_capture_id = id;
  }
  finish_current_frozen_session(manager, std::nullopt, FrozenResult::failed(std::string(kSuperseded)));

  if (preferences) {
    auto session = std::make_shared<FrozenCaptureSession>(id, *preferences);
    {
      PoisonLock lock(inner->current_mutex);
      inner->current = session;
    }
    StateRegistry* registry = &states;
    run_blocking(inner->hooks, [inner, session, registry] { frozen_capture_worker(inner, session, *registry); });
    schedule_claim_expiry(inner, session, requested_at + kClaimExpiry);
  }

  diag::CaptureEventDetails pressed;
  pressed.stage = diag::CaptureStage::ShortcutPressed;
  pressed.outcome = diag::CaptureOutcome::Received;
  diag::record_capture_event(diagnostics, diag::CaptureEventSource::Backend, diag::CaptureEvent{id, pressed},
                             std::nullopt);

  diag::ScreenshotShortcutTrigger trigger;
  trigger.capture_id = id;
  trigger.shortcut_at_ms = begun.shortcut_at_ms;
  trigger.capture_mode = mode;
  trigger.copy_mode = copy_mode;
  trigger.ocr_engine = ocr_engine;
  trigger.annotate = annotate;
  trigger.frozen = frozen_options;
  const bool emitted = static_cast<bool>(diag::emit_screenshot_shortcut_triggered(trigger));

  diag::CaptureEventDetails emitted_event;
  emitted_event.stage = diag::CaptureStage::ShortcutEventEmitted;
  if (emitted) {
    emitted_event.outcome = diag::CaptureOutcome::Success;
  } else {
    emitted_event.outcome = diag::CaptureOutcome::Error;
    emitted_event.error_kind = diag::CaptureErrorKind::EventEmitFailed;
  }
  diag::record_capture_event(diagnostics, diag::CaptureEventSource::Backend, diag::CaptureEvent{id, emitted_event},
                             std::nullopt);
}

void frozen_capture_worker(const std::shared_ptr<FrozenCaptureManager::Inner>& inner,
                           const std::shared_ptr<FrozenCaptureSession>& session, StateRegistry& states) {
  PoisonLock worker(inner->worker_lock);
  {
    PoisonLock lock(session->state_mutex);
    if (session->state.phase != FrozenPhase::Capturing) return;
  }
  Result<std::vector<FrozenDisplay>, std::string> outcome = err(std::string(kWorkerFailed));
  if (!inner->hooks.display_capture) {
    outcome = err(ScreenCaptureError::unsupported_capability("display capture").text());
  } else {
    try {
      outcome = grab_all(inner->hooks, *inner->hooks.display_capture, *session, states);
    } catch (...) {
      // A crash must still end the session, or its waiters would wait for ever.
      outcome = err(std::string(kWorkerFailed));
    }
  }
  store_outcome(*session, std::move(outcome));
}

void expire_unclaimed_session(FrozenCaptureSession& session) {
  {
    PoisonLock lock(session.state_mutex);
    if (session.state.phase != FrozenPhase::Capturing) return;
    session.state.phase = FrozenPhase::Finished;
    session.state.displays.clear();
    session.state.result = FrozenResult::failed(std::string(kExpired));
  }
  session.notifier.notify_all();
}

namespace {
std::optional<FramesReadyAnswer> frames_answer_locked(const FrozenSessionState& state) {
  switch (state.result.kind) {
    case FrozenResult::Kind::Pending:
      if (state.phase == FrozenPhase::Finished) return FramesReadyAnswer(false);
      if (state.frames_ready) return FramesReadyAnswer(true);
      return std::nullopt;
    case FrozenResult::Kind::Image:
      return FramesReadyAnswer(false);
    case FrozenResult::Kind::Error:
      return FramesReadyAnswer(state.result.error);
  }
  return FramesReadyAnswer(false);
}
}  // namespace

std::optional<FramesReadyAnswer> poll_frozen_frames_ready(FrozenCaptureSession& session) {
  PoisonLock lock(session.state_mutex);
  if (session.state_mutex.poisoned()) return FramesReadyAnswer(std::string(kPoisonedLock));
  return frames_answer_locked(session.state);
}

FramesReadyAnswer wait_frozen_frames_ready(FrozenCaptureSession& session) {
  std::unique_lock lock(session.state_mutex);
  for (;;) {
    if (session.state_mutex.poisoned()) return std::string(kPoisonedLock);
    if (auto answer = frames_answer_locked(session.state)) return *answer;
    session.notifier.wait(lock);
  }
}

std::vector<FrozenDisplay> snapshot_frozen_displays(FrozenCaptureSession& session) {
  PoisonLock lock(session.state_mutex);
  return session.state.displays;
}

bool claim_frozen_session(FrozenCaptureSession& session, const std::string& renderer_instance_id) {
  PoisonLock lock(session.state_mutex);
  FrozenSessionState& state = session.state;
  if (state.phase != FrozenPhase::Capturing || !state.frames_ready ||
      state.result.kind != FrozenResult::Kind::Pending)
    return false;
  state.phase = FrozenPhase::Presenting;
  state.renderer_instance_id = renderer_instance_id;
  return true;
}

bool complete_frozen_session(FrozenCaptureSession& session, FrozenResult result, bool allow_confirming) {
  bool confirmed_image = false;
  {
    // Used even when poisoned: a cancel must still end the session so its waiters finish.
    PoisonLock lock(session.state_mutex);
    FrozenSessionState& state = session.state;
    if (state.phase == FrozenPhase::Finished) return false;
    if (state.phase == FrozenPhase::Confirming && !allow_confirming) return false;
    confirmed_image = state.phase == FrozenPhase::Confirming && result.kind == FrozenResult::Kind::Image &&
                      !result.image.empty();
    state.phase = FrozenPhase::Finished;
    state.displays.clear();
    state.result = std::move(result);
  }
  session.notifier.notify_all();
  return confirmed_image;
}

void close_frozen_selector_windows(const FrozenCaptureHooks& hooks, const std::string& capture_id) {
  if (hooks.destroy_windows_with_prefix) hooks.destroy_windows_with_prefix(display_prefix(capture_id));
}

void finish_current_frozen_session(FrozenCaptureManager& manager, const std::optional<std::string>& capture_id,
                                   FrozenResult result) {
  auto& inner = *manager.inner();
  std::shared_ptr<FrozenCaptureSession> taken;
  {
    PoisonLock lock(inner.current_mutex);
    if (inner.current && (!capture_id || inner.current->capture_id == *capture_id)) taken = std::move(inner.current);
  }
  if (!taken) return;
  complete_frozen_session(*taken, std::move(result), false);
  close_frozen_selector_windows(inner.hooks, taken->capture_id);
}

bool abandon_replaced_renderer_frozen_capture(FrozenCaptureManager& manager, const std::string& registering_renderer,
                                              const std::function<bool(const std::string&)>& claimer_present) {
  auto& inner = *manager.inner();
  std::shared_ptr<FrozenCaptureSession> taken;
  MainWindowAction action = MainWindowAction::None;
  {
    PoisonLock current(inner.current_mutex);
    if (!inner.current) return false;
    PoisonLock state(inner.current->state_mutex);
    const FrozenSessionState& s = inner.current->state;
    if (s.phase != FrozenPhase::Presenting || !s.renderer_instance_id ||
        *s.renderer_instance_id == registering_renderer || !claimer_present || !claimer_present(*s.renderer_instance_id))
      return false;
    action = s.main_window_action;
    taken = std::move(inner.current);
    inner.current.reset();
  }
  complete_frozen_session(*taken, FrozenResult::cancelled(), false);
  close_frozen_selector_windows(inner.hooks, taken->capture_id);
  if (action != MainWindowAction::None && inner.hooks.restore_main_window) inner.hooks.restore_main_window(action);
  return true;
}

}  // namespace tova::frozen
