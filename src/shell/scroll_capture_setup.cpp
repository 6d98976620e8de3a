/*
 * Builds the shared app handle that scrolling capture works through, puts it into managed state,
 * and adds scrolling capture's part to the window-close and exit hooks. Long work goes through the
 * handle to the application's blocking tasks, where the frame loop runs. The hooks keep the handle
 * and the manager alive for as long as they stay installed.
 */
#include "shell/scroll_capture_setup.h"

#include <thread>
#include <utility>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/managed_state.h"
#include "platform/capture_access.h"
#include "platform/display_capture.h"
#include "platform/scroll_input.h"
#include "scroll_capture/frame_loop.h"
#include "scroll_capture/session.h"
#include "scroll_capture/shell_hooks.h"
#include "shell/application.h"
#include "shell/exit_sequence.h"
#include "shell/window_control.h"

namespace tova {

void manage_scroll_capture(Application& app, StateRegistry& states, const std::shared_ptr<ShellWindows>& windows,
                           std::shared_ptr<DisplayCapture> screen, std::shared_ptr<FrozenWindowHiding> hiding) {
  auto scroll_app = std::make_shared<scroll::ScrollCaptureApp>();
  scroll_app->windows = windows;
  scroll_app->capture_diagnostics = states.try_get<diag::CaptureDiagnostics>();
  // The task functions keep this bare pointer, so the application must outlive every call made
  // through the handle.
  Application* application = &app;
  scroll_app->spawn_after = [application](std::chrono::nanoseconds delay, std::function<void()> task) {
    application->spawn_after(delay, std::move(task));
  };
  scroll_app->capture_access = make_system_capture_access();
  scroll_app->display_capture = std::move(screen);
  scroll_app->window_hiding = std::move(hiding);
  scroll_app->scroll_input = make_system_scroll_input();
  scroll_app->spawn_blocking = [application](std::function<void()> task) { application->spawn_blocking(std::move(task)); };
  // The app handle holds this function, so the loop reaches the handle through a weak reference.
  std::weak_ptr<scroll::ScrollCaptureApp> weak_app = scroll_app;
  scroll_app->start_frame_loop = [weak_app](std::shared_ptr<ScrollCaptureManager> manager,
                                            std::shared_ptr<StorageState> storage, std::string capture_id,
                                            std::uint64_t hud_token) {
    // Fails once the handle is gone, and then no loop starts. On success the task below holds a
    // strong reference, so the handle lives until the loop returns.
    auto app_handle = weak_app.lock();
    if (!app_handle || !manager) return;
    app_handle->spawn_blocking([app_handle, manager = std::move(manager), storage = std::move(storage),
                                capture_id = std::move(capture_id), hud_token]() mutable {
      // The task is mutable so that these moves really move; const captures would be copied
      // instead.
      scroll::run_scroll_capture_frame_loop(*app_handle, *manager, std::move(storage), std::move(capture_id),
                                            hud_token);
    });
  };
  states.manage(scroll_app);

  // Without a manager the handle stays managed, but neither hook is added.
  auto manager = states.try_get<ScrollCaptureManager>();
  if (!manager) return;
  // Starts from the installed hooks and replaces one member, so hooks set earlier by others
  // survive. A fresh struct here would drop them. The exit hooks below are changed in the same
  // way.
  WindowControlHooks window_hooks = window_control_hooks();
  window_hooks.close_scroll_capture_window = [scroll_app, manager](const std::string& label) {
    scroll::cancel_scroll_capture_for_closed_window(*scroll_app, *manager, label);
  };
  set_window_control_hooks(std::move(window_hooks));

  ExitHooks exit = exit_hooks();
  exit.finish_scroll_capture_sessions = [scroll_app, manager] {
    scroll::finish_scroll_capture_sessions_at_exit(*scroll_app, *manager);
  };
  set_exit_hooks(std::move(exit));
}

}  // namespace tova
