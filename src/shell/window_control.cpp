#include "core/hook_slot.h"
#include "shell/window_control.h"

#include "app_config/labels.h"

#include "screenshot_recording/hud_window.h"

#include <array>
#include <future>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "commands/managed_state.h"
#include "core/events.h"
#include "core/runtime.h"
#include "global_shortcuts/runtime_flags.h"
#include "platform/window_host.h"

namespace tova {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kFrozenCapturePrefix = "frozen-capture-";

HookSlot<WindowControlHooks>& window_hooks_slot() {
  static HookSlot<WindowControlHooks> slot;
  return slot;
}

Status<> require_main(const WindowHost& windows) {
  if (!windows.has_window(kMain)) return err(std::string(kMainWindowNotFound));
  return ok_status();
}

void print_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(text.size()),
               text.data());
}

}  // namespace

void set_window_control_hooks(WindowControlHooks hooks) { window_hooks_slot().set(std::move(hooks)); }

WindowControlHooks window_control_hooks() { return window_hooks_slot().get(); }

Status<> restore_main_window(WindowHost& windows) {
  TOVA_CHECK(require_main(windows));
  // The page resets its interaction state (drags, open menus) before it is shown again.
  try {
    events().emit("main-window-restoring", json::Value(nullptr));
  } catch (const std::exception& e) {
    print_line("Failed to reset main-window interaction state: ", e.what());
  }
  TOVA_TRY(const bool minimized, windows.is_minimized(kMain));
  if (minimized) TOVA_CHECK(windows.unminimize(kMain));
  TOVA_CHECK(windows.show(kMain));
  TOVA_CHECK(windows.focus(kMain));
  return ok_status();
}

Status<> find_and_hide_main_window(WindowHost& windows) {
  TOVA_CHECK(require_main(windows));
  if (auto hidden = windows.hide(kMain); !hidden) return err("Failed to hide the main window: " + hidden.error());
  return ok_status();
}

Status<> set_main_window_background_visibility(WindowHost& windows, std::string_view caller, bool visible) {
  if (caller != kMain) return err(std::string("capture requires main renderer"));
  if (!visible) return windows.hide(caller);
  Status<> shown = ok_status();
  if (windows.on_main_thread()) {
    shown = windows.show_behind(caller);
  } else {
    // Window work belongs to the main thread: wait for it there.
    std::promise<Status<>> done;
    auto result = done.get_future();
    windows.run_on_main([&windows, &done, label = std::string(caller)] { done.set_value(windows.show_behind(label)); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return err(std::string("the main thread did not answer"));
    shown = result.get();
  }
  return shown;
}

Status<> set_main_window_topmost(WindowHost& windows, bool topmost) {
  TOVA_CHECK(require_main(windows));
  TOVA_CHECK(windows.set_keep_above(kMain, topmost));
  if (auto mark = window_control_hooks().set_tray_topmost_mark) mark(topmost);
  return ok_status();
}

bool is_startup_launch(const std::vector<std::string>& arguments) {
  for (const auto& a : arguments)
    if (a == "--startup") return true;
  return false;
}

const std::vector<std::chrono::milliseconds>& shortcut_repair_schedule(bool at_start) {
  using std::chrono::milliseconds;
  static const std::vector<milliseconds> start{milliseconds(250), milliseconds(1000), milliseconds(3000),
                                               milliseconds(10000), milliseconds(30000)};
  static const std::vector<milliseconds> later{milliseconds(0)};
  return at_start ? start : later;
}

namespace {
// The repair's waits end at shut-down, so an exit never waits out a long pause.
std::mutex g_repair_mutex;
std::condition_variable g_repair_wake;

// Sleeps for `delay`; false when shut-down began (before or during the wait).
bool repair_pause(const WindowControlHooks& hooks, const RuntimeFlags& flags, std::chrono::milliseconds delay) {
  if (hooks.sleep) {
    hooks.sleep(delay);
    return !flags.shortcut_repair_stopped.load();
  }
  std::unique_lock lock(g_repair_mutex);
  return !g_repair_wake.wait_for(lock, delay, [&flags] { return flags.shortcut_repair_stopped.load(); });
}
}  // namespace

void stop_shortcut_repairs(RuntimeFlags& flags) {
  {
    std::lock_guard lock(g_repair_mutex);
    flags.shortcut_repair_stopped = true;
  }
  g_repair_wake.notify_all();
}

void schedule_shortcut_repair(RuntimeFlags& flags, Runtime& runtime, bool at_start) {
  // One repair at a time.
  if (flags.shortcut_repair.exchange(true)) return;
  runtime.spawn_blocking([&flags, at_start] {
    const WindowControlHooks hooks = window_control_hooks();
    std::optional<std::string> last_error;
    bool applied = false;
    for (const auto delay : shortcut_repair_schedule(at_start)) {
      if (!repair_pause(hooks, flags, delay)) break;
      const ShortcutRefresh refreshed =
          hooks.refresh_shortcut_registration ? hooks.refresh_shortcut_registration() : ShortcutRefresh{};
      if (refreshed.outcome == ShortcutRefresh::Outcome::Applied) {
        applied = true;
        break;
      }
      if (refreshed.outcome == ShortcutRefresh::Outcome::Failed) last_error = refreshed.error;
    }
    if (!applied && last_error) print_line("global shortcut repair failed: ", *last_error);
    flags.shortcut_repair = false;
  });
}

bool handle_close_request(WindowHost& windows, const std::string& label) {
  if (label == kMain) {
    if (auto hidden = find_and_hide_main_window(windows); !hidden)
      print_line("Failed to hide the main window after a close request: ", hidden.error());
    return false;
  }
  if (label.starts_with(kFrozenCapturePrefix)) {
    if (auto close = window_control_hooks().close_frozen_capture_window) close(label);
    return false;
  }
  for (const auto scroll : kScrollCaptureLabels) {
    if (label != scroll) continue;
    if (auto close = window_control_hooks().close_scroll_capture_window) close(label);
    break;
  }
  return true;
}

void install_window_event_handlers(WindowHost& windows, StateRegistry& states, Runtime& runtime) {
  windows.set_close_request_handler([&windows](const std::string& label) { return handle_close_request(windows, label); });
  // A window number the window system may hand out again must not stay in the capture filter.
  windows.set_window_destroyed_handler([](const std::string& label) { forget_recording_hud_window(label); });
  windows.set_focus_handler([&states, &runtime](const std::string&) {
    if (auto flags = states.try_get<RuntimeFlags>()) schedule_shortcut_repair(*flags, runtime, false);
  });
}

namespace {

Result<WindowHost*> shell_windows(CallContext& ctx) { return shell_window_host(ctx); }

CommandResult null_or_error(const Status<>& status) {
  if (!status) return err(CommandError(status.error()));
  return Reply(json::Value(nullptr));
}

}  // namespace

void register_window_commands(CommandRegistry& registry) {
  registry.bind("show_main_window", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(WindowHost * host, shell_windows(ctx));
    return null_or_error(restore_main_window(*host));
  });
  registry.bind("hide_main_window", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(WindowHost * host, shell_windows(ctx));
    return null_or_error(find_and_hide_main_window(*host));
  });
  registry.bind("set_topmost", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const bool topmost, ctx.arg<bool>("topmost"));
    TOVA_TRY(WindowHost * host, shell_windows(ctx));
    return null_or_error(set_main_window_topmost(*host, topmost));
  });
  registry.bind("set_capture_background_visibility", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const bool visible, ctx.arg<bool>("visible"));
    TOVA_TRY(const std::string caller, ctx.window());
    TOVA_TRY(WindowHost * host, shell_windows(ctx));
    return null_or_error(set_main_window_background_visibility(*host, caller, visible));
  });
  registry.bind("is_startup_launch", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto launch, ctx.state<LaunchArguments>("app"));
    return Reply(json::Value(is_startup_launch(launch->arguments)));
  });
  // Elevated restarts do not exist on this platform.
  registry.bind("get_administrator_status", [](CallContext&) -> CommandResult { return Reply(json::Value(false)); });
}

}  // namespace tova
