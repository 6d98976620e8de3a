/*
 * Builds the frozen capture manager and ties it to the rest of the application in both directions.
 * The manager gets hooks for background tasks, the display and the windows; the capture service,
 * the exit sequence, window control and shortcut routing get hooks that start or end its captures.
 * Each of those four sets is read, changed and set back, which keeps the members that others
 * installed.
 */
#include "shell/frozen_capture_setup.h"

#include <thread>
#include <utility>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/managed_state.h"
#include "core/json_record.h"
#include "frozen_capture/host_windows.h"
#include "frozen_capture/manager.h"
#include "shell/application.h"
#include "shell/exit_sequence.h"
#include "shell/shortcut_routing.h"
#include "shell/window_control.h"

namespace tova {
namespace {

using frozen::FrozenCaptureManager;

// The shortcut's words for the capture; an unknown word counts as not given.
template <typename E>
std::optional<E> parse_word(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  auto value = json::decode<E>(json::Value(*word));
  if (!value) return std::nullopt;
  return *value;
}

// Only the mode is required. A request with a known mode and an unknown output kind still starts,
// with the kind passed as not given; a missing or unknown mode starts nothing.
void start_shortcut_capture(StateRegistry& states, const ShortcutCaptureRequest& request) {
  auto manager = states.try_get<FrozenCaptureManager>();
  auto diagnostics = states.try_get<diag::CaptureDiagnostics>();
  auto mode = parse_word<diag::CaptureMode>(request.mode);
  if (!manager || !diagnostics || !mode) return;
  frozen::start_screenshot_capture(*manager, states, *diagnostics, *mode,
                                   parse_word<diag::CaptureCopyMode>(request.output_kind),
                                   parse_word<diag::CaptureOcrEngine>(request.ocr_engine), request.annotate);
}

}  // namespace

// The hooks keep `app` as a plain pointer and `states` by reference, so both must outlive every
// call made through them.
void manage_frozen_capture(Application& app, StateRegistry& states, const std::shared_ptr<ShellWindows>& windows,
                           const AppSettings& settings, std::shared_ptr<DisplayCapture> screen,
                           std::shared_ptr<FrozenWindowHiding> hiding) {
  auto selectors = std::make_shared<frozen::HostSelectorWindows>(
      windows, [](WindowHost& host, bool visible) { return set_main_window_background_visibility(host, "main", visible); });

  frozen::FrozenCaptureHooks hooks;
  hooks.display_capture = std::move(screen);
  hooks.window_hiding = std::move(hiding);
  Application* application = &app;
  hooks.spawn_blocking = [application](std::function<void()> task) { application->spawn_blocking(std::move(task)); };
  hooks.spawn_after = [application](std::chrono::nanoseconds delay, std::function<void()> task) {
    application->spawn_after(delay, std::move(task));
  };
  hooks.collect_own_windows = [windows](bool hide_main, bool hide_hud, frozen::OwnWindowsReply reply) {
    WindowHost* host = windows->host();
    // With no window host attached the reply is an empty list, sent at once, so the asker is not
    // left waiting for a main thread task that will never be queued.
    if (!host) return reply.send(std::vector<std::uint32_t>{});
    // A task dropped by a stopping host closes the reply's channel.
    auto shared = std::make_shared<frozen::OwnWindowsReply>(std::move(reply));
    // The task may run after this hook has returned, so it holds the reply itself through the
    // shared pointer.
    host->run_on_main([host, shared, hide_main, hide_hud] {
      shared->send(frozen::collect_own_window_numbers(*host, hide_main, hide_hud));
    });
  };
  hooks.destroy_windows_with_prefix = [selectors](const std::string& prefix) {
    selectors->destroy_windows_with_prefix(prefix);
  };
  // Undoes what the capture did to the main window: a hidden one is shown, one put in the
  // background gets its visibility back, and for another action nothing is done.
  hooks.restore_main_window = [selectors](frozen::MainWindowAction action) {
    if (action == frozen::MainWindowAction::Hidden) (void)selectors->show_main();
    if (action == frozen::MainWindowAction::Background) (void)selectors->set_capture_background_visibility(true);
  };

  auto manager = std::make_shared<FrozenCaptureManager>(std::move(hooks));
  // Preferences are applied before the manager becomes reachable through the registry, so nobody
  // finds it there without them.
  frozen::apply_frozen_preferences(*manager, settings);
  states.manage(manager);
  // The conversion registers the selectors under their interface type; the manager's hooks above
  // hold the same object.
  states.manage(std::shared_ptr<frozen::FrozenSelectorWindows>(selectors));

  diag::CaptureServiceHooks capture_hooks = diag::capture_service_hooks();
  capture_hooks.close_frozen_capture_for = [](StateRegistry& s, const std::string& capture_id) {
    if (auto m = s.try_get<FrozenCaptureManager>())
      frozen::finish_current_frozen_session(*m, capture_id, frozen::FrozenResult::cancelled());
  };
  capture_hooks.abandon_replaced_renderer_frozen_capture = [](StateRegistry& s, const std::string& renderer) {
    if (auto m = s.try_get<FrozenCaptureManager>())
      (void)frozen::abandon_replaced_renderer_frozen_capture(*m, renderer, [](const std::string&) { return true; });
  };
  diag::set_capture_service_hooks(std::move(capture_hooks));

  ExitHooks exit = exit_hooks();
  // No capture id is given, since the exit ends whichever capture is current. The hook shares
  // ownership of the manager, so it stays usable for as long as the hook is installed.
  exit.cancel_active_frozen_capture = [manager] {
    frozen::finish_current_frozen_session(*manager, std::nullopt, frozen::FrozenResult::cancelled());
  };
  set_exit_hooks(std::move(exit));

  // Closing a selector window ends its capture when it belongs to the current one.
  WindowControlHooks window_hooks = window_control_hooks();
  window_hooks.close_frozen_capture_window = [manager](const std::string& label) {
    auto& inner = *manager->inner();
    std::shared_ptr<frozen::FrozenCaptureSession> session;
    {
      // The lock covers only the copy of the pointer. The copy keeps the session alive if another
      // replaces it, and the lock is free again before the session is completed and its windows
      // are closed.
      PoisonLock lock(inner.current_mutex);
      session = inner.current;
    }
    if (!session) return;
    // The closing hyphen keeps one id from matching a longer one: for capture "12" the prefix ends
    // in "12-", which a label continuing with "123-" does not start with.
    const std::string prefix = std::string(frozen::kSelectorLabelPrefix) + session->capture_id + "-";
    if (!label.starts_with(prefix)) return;
    // One closed selector cancels the capture as a whole, so the windows of the same capture id
    // are closed with it.
    frozen::complete_frozen_session(*session, frozen::FrozenResult::cancelled(), false);
    frozen::close_frozen_selector_windows(inner.hooks, session->capture_id);
  };
  set_window_control_hooks(std::move(window_hooks));

  ShortcutRoutingHooks routing = shortcut_routing_hooks();
  routing.start_screenshot_capture = [&states](const ShortcutCaptureRequest& request) {
    start_shortcut_capture(states, request);
  };
  set_shortcut_routing_hooks(std::move(routing));
}

}  // namespace tova
