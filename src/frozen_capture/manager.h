// The frozen capture manager: one frozen session at a time. A region request with frozen capture on
// grabs every display once on the blocking pool; the main renderer claims the session, the selector
// windows show the frames and a confirm crops the region. Every new request supersedes the previous
// session; an unclaimed one expires after 30 s on tova::clock().
//
// Lock order: operation lock, then (each alone) preferences, latest id, current session; the
// current-session mutex before a session's state mutex; the worker lock only in the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "capture_diagnostics/record.h"
#include "capture_diagnostics/sessions.h"
#include "commands/managed_state.h"
#include "core/result.h"
#include "platform/display_capture.h"
#include "core/poison.h"

namespace tova {
struct AppSettings;
}

namespace tova::diag {
class CaptureDiagnostics;
}

namespace tova::frozen {

inline constexpr std::string_view kSuperseded = "FROZEN_CAPTURE_SUPERSEDED";
inline constexpr std::string_view kExpired = "FROZEN_CAPTURE_EXPIRED";
inline constexpr std::string_view kDisplayLimit = "FROZEN_CAPTURE_DISPLAY_LIMIT";
inline constexpr std::string_view kDisplayChanged = "FROZEN_CAPTURE_DISPLAY_CHANGED";
inline constexpr std::string_view kWorkerFailed = "FROZEN_CAPTURE_WORKER_FAILED";
inline constexpr std::string_view kPreviewFailed = "FROZEN_CAPTURE_PREVIEW_FAILED";
inline constexpr std::string_view kChannelTimedOut = "timed out waiting on channel";
inline constexpr std::string_view kChannelClosed = "channel is empty and sending half is closed";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kSelectorLabelPrefix = "frozen-capture-";

inline constexpr std::size_t kMaxFrozenDisplays = 8;
inline constexpr std::uint64_t kMaxFrozenPixels = 64'000'000;
inline constexpr std::chrono::seconds kClaimExpiry{30};
inline constexpr std::chrono::seconds kOwnWindowWait{3};

struct FrozenPreferences {
  std::string language;
  bool hide_main = false;
  bool hide_hud = false;
  bool operator==(const FrozenPreferences&) const = default;
};

// Present only when `freeze_on_screenshot` is on.
std::optional<FrozenPreferences> frozen_preferences_from(const AppSettings& settings);

struct FrozenResult {
  enum class Kind : std::uint8_t { Pending, Image, Error };
  Kind kind = Kind::Pending;
  std::vector<std::uint8_t> image;  // PNG; empty = ended without an image (cancelled)
  std::string error;

  static FrozenResult pending() { return {}; }
  static FrozenResult cancelled() { return {Kind::Image, {}, {}}; }
  static FrozenResult png(std::vector<std::uint8_t> bytes) { return {Kind::Image, std::move(bytes), {}}; }
  static FrozenResult failed(std::string text) { return {Kind::Error, {}, std::move(text)}; }
  bool operator==(const FrozenResult&) const = default;
};

enum class FrozenPhase : std::uint8_t { Capturing = 0, Presenting = 1, Confirming = 2, Finished = 3 };
enum class MainWindowAction : std::uint8_t { None, Hidden, Background };

struct FrozenSessionState {
  FrozenResult result;
  std::vector<FrozenDisplay> displays;
  std::optional<std::string> renderer_instance_id;
  std::unordered_set<std::string> ready_selectors;
  bool frames_ready = false;
  MainWindowAction main_window_action = MainWindowAction::None;
  FrozenPhase phase = FrozenPhase::Capturing;
};

class FrozenCaptureSession {
 public:
  FrozenCaptureSession(std::string id, FrozenPreferences prefs)
      : capture_id(std::move(id)), preferences(std::move(prefs)) {}

  const std::string capture_id;
  const FrozenPreferences preferences;

  // Every read or change of `state` holds this mutex; every change a waiter may wait for notifies
  // `notifier` afterwards.
  PoisonMutex state_mutex;
  FrozenSessionState state;
  std::condition_variable_any notifier;
};

using tova::FrozenWindowHiding;

// The one answer of the main-thread own-window step. Dropping it unanswered closes the channel.
class OwnWindowsReply {
 public:
  struct Channel;
  explicit OwnWindowsReply(std::shared_ptr<Channel> channel);
  ~OwnWindowsReply();
  OwnWindowsReply(OwnWindowsReply&&) noexcept = default;
  OwnWindowsReply& operator=(OwnWindowsReply&&) = delete;
  OwnWindowsReply(const OwnWindowsReply&) = delete;
  OwnWindowsReply& operator=(const OwnWindowsReply&) = delete;
  void send(Result<std::vector<std::uint32_t>, std::string> answer);

 private:
  std::shared_ptr<Channel> channel_;
};

// What the manager reaches outside its module through; start-up fills it.
struct FrozenCaptureHooks {
  std::shared_ptr<DisplayCapture> display_capture;
  // Runs a task on the blocking pool. Without it the task gets a thread of its own.
  std::function<void(std::function<void()>)> spawn_blocking;
  // Runs a task after a real-time delay without holding a worker. Without it a thread sleeps.
  std::function<void(std::chrono::nanoseconds, std::function<void()>)> spawn_after;
  // Posts the own-window lookup (given hide_main, hide_hud) to the main thread; it answers through
  // the reply. Without it there are no own windows.
  std::function<void(bool, bool, OwnWindowsReply)> collect_own_windows;
  // Destroys (does not ask to close) every window whose label begins with the prefix.
  std::function<void(const std::string& label_prefix)> destroy_windows_with_prefix;
  // Brings the main window back after a renderer change abandoned a presented session.
  std::function<void(MainWindowAction)> restore_main_window;
  std::shared_ptr<FrozenWindowHiding> window_hiding;
};

class FrozenCaptureManager {
 public:
  struct Inner {
    PoisonMutex operation_lock;
    PoisonMutex preferences_mutex;
    std::optional<FrozenPreferences> preferences;
    PoisonMutex worker_lock;
    PoisonMutex latest_mutex;
    std::optional<std::string> latest_capture_id;
    PoisonMutex current_mutex;
    std::shared_ptr<FrozenCaptureSession> current;
    FrozenCaptureHooks hooks;
  };

  explicit FrozenCaptureManager(FrozenCaptureHooks hooks);
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

// 1 to 8 displays, each of non-zero size with a finite positive scale factor, at most 64,000,000
// pixels in all: FROZEN_CAPTURE_DISPLAY_LIMIT or FROZEN_CAPTURE_DISPLAY_CHANGED otherwise.
Status<std::string> check_frozen_display_limits(const std::vector<DisplayInfo>& displays);

// Replaces the manager's preferences from the settings; a session already created keeps its copy.
void apply_frozen_preferences(FrozenCaptureManager& manager, const AppSettings& settings);

// One capture request (see the file comment). Never fails; the request returns after emitting
// "screenshot-shortcut-triggered" and never waits for the grab.
void start_screenshot_capture(FrozenCaptureManager& manager, StateRegistry& states,
                              diag::CaptureDiagnostics& diagnostics, diag::CaptureMode mode,
                              std::optional<diag::CaptureCopyMode> copy_mode,
                              std::optional<diag::CaptureOcrEngine> ocr_engine, bool annotate);

bool is_latest_capture(FrozenCaptureManager& manager, const std::string& capture_id);

// The current session when its capture id matches; FROZEN_CAPTURE_EXPIRED otherwise.
Result<std::shared_ptr<FrozenCaptureSession>, std::string> frozen_session_for(FrozenCaptureManager& manager,
                                                                           const std::string& capture_id);

// The grab of one session; runs on the blocking pool (start_screenshot_capture starts it).
void frozen_capture_worker(const std::shared_ptr<FrozenCaptureManager::Inner>& inner,
                           const std::shared_ptr<FrozenCaptureSession>& session, StateRegistry& states);

// Ends a session still capturing with FROZEN_CAPTURE_EXPIRED; does not remove it from the manager.
void expire_unclaimed_session(FrozenCaptureSession& session);

// true: frames ready; false: the session ended without an error; text: its error.
using FramesReadyAnswer = std::variant<bool, std::string>;
// The answer now, or none while the frames are still being grabbed.
std::optional<FramesReadyAnswer> poll_frozen_frames_ready(FrozenCaptureSession& session);
// Blocks until there is an answer: run it on the blocking pool.
FramesReadyAnswer wait_frozen_frames_ready(FrozenCaptureSession& session);

// The frames are shared, not copied.
std::vector<FrozenDisplay> snapshot_frozen_displays(FrozenCaptureSession& session);

// The main renderer's claim of a session whose frames are ready: capturing → presenting. false when
// the session is not capturing with its frames ready (a second claim, an ended session).
bool claim_frozen_session(FrozenCaptureSession& session, const std::string& renderer_instance_id);

// Delivers a result; true when the session was confirming and the result is a non-empty image.
bool complete_frozen_session(FrozenCaptureSession& session, FrozenResult result, bool allow_confirming);

// Ends the current session when it matches (any with no capture id): taken out of the manager,
// completed (confirming not allowed) and its selector windows closed.
void finish_current_frozen_session(FrozenCaptureManager& manager, const std::optional<std::string>& capture_id,
                                   FrozenResult result);

// Destroys the selector windows of a capture through the hook.
void close_frozen_selector_windows(const FrozenCaptureHooks& hooks, const std::string& capture_id);

// A renderer registers: a presenting session claimed by a different renderer that is still
// present (`claimer_present`) is cancelled, taken out, its windows closed and the main window
// restored. true when that happened.
bool abandon_replaced_renderer_frozen_capture(FrozenCaptureManager& manager, const std::string& registering_renderer,
                                              const std::function<bool(const std::string&)>& claimer_present);

}  // namespace tova::frozen
