#include "shell/desktop_run.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "global_shortcuts/registry.h"
#include "image_assets/path_grants.h"
#include "platform/drop_paths.h"
#include "platform/frontmost_process.h"
#include "platform/global_shortcuts.h"
#include "platform/instance_channel.h"
#include "platform/notification_center.h"
#include "platform/platform.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "app_config/app_context.h"
#include "clipboard_collection/collector.h"
#include "platform/shell_plugins.h"
#include "shell/app_menu.h"
#include "shell/quit_guard.h"
#include "shell/second_launch.h"
#include "shell/tray.h"
#include "shell/setup.h"
#include "shell/shortcut_routing.h"
#include "shell/shell_services.h"
#include "shell/window_control.h"

namespace tova {

namespace {

// Makes the run's windows reachable from the commands and installs the window event handlers;
// undone before the platform goes.
class AttachedWindows {
 public:
  AttachedWindows(Application& app, Platform& platform) : app_(app) {
    install_window_event_handlers(platform.windows(), app.states(), app.runtime());
    if (auto windows = app.states().try_get<ShellWindows>()) windows->attach(&platform.windows());
  }
  ~AttachedWindows() {
    if (auto windows = app_.states().try_get<ShellWindows>()) windows->attach(nullptr);
  }

 private:
  Application& app_;
};

// The quit guard's services for this run, withdrawn before the platform goes. A time-out still
// queued when the runtime had to be left running finds the platform gone and does nothing.
class InstalledQuitGuard {
 public:
  InstalledQuitGuard(Application& app, Platform& platform, std::shared_ptr<DialogHost> dialogs = nullptr) {
    auto env = std::make_shared<QuitGuardEnvironment>(base_quit_guard_environment(app.runtime(), app.states()));
    auto alive = alive_;
    Platform* p = &platform;
    if (dialogs) {
      env->show_dialog = [alive, dialogs](QuitDialog dialog, QuitDialogAnswer answer) {
        if (!*alive) return answer(std::nullopt);
        MessageDialogRequest request;
        request.parent_label = dialog.parent.value_or("");
        request.title = dialog.title;
        request.message = dialog.message;
        request.kind = MessageDialogKind::Warning;
        request.buttons = {dialog.quit_label, dialog.keep_working_label};
        dialogs->show_message(std::move(request), [answer, labels = request.buttons](std::optional<std::size_t> i) {
          answer(i && *i < labels.size() ? std::optional<std::string>(labels[*i]) : std::nullopt);
        });
      };
    }
    env->main_window_exists = [alive, p] { return *alive && p->windows().has_window("main"); };
    env->restore_main_window = [alive, p] {
      if (!*alive) return;
      p->windows().run_on_main([p] { (void)restore_main_window(p->windows()); });
    };
    env->request_exit = [alive, p] {
      if (!*alive) return false;
      p->quit();
      return true;
    };
    set_quit_guard_environment(std::move(env));
  }
  ~InstalledQuitGuard() {
    *alive_ = false;
    set_quit_guard_environment(nullptr);
  }

 private:
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The shell plug-ins of a run. Their start at login is also managed state, so the plug-in, the
// tray and the start-up commands all ask one facility; a run made again on the same application
// keeps the one already managed.
ShellPluginServices run_plugin_services(Application& app, std::shared_ptr<DialogHost> dialogs) {
  ShellPluginServices services = shell_plugin_services(app.context(), std::move(dialogs));
  if (auto managed = app.states().try_get<Autostart>())
    services.autostart = std::move(managed);
  else if (services.autostart)
    app.states().manage(services.autostart);
  return services;
}

std::unique_ptr<Platform> headless_platform(Application& app) {
  auto platform = Platform::headless(app.context(), app.dispatcher());
  // No dialogs without windows: the dialog plug-in answers that it is not supported.
  register_shell_plugins(platform->plugins(), run_plugin_services(app, nullptr));
  // The twin holds "main" as the desktop would, so window queries answer alike.
  if (auto opened = platform->open_main_window(); !opened)
    std::fprintf(stderr, "cannot open the main window: %s\n", opened.error().c_str());
  return platform;
}

// Takes SIGINT and SIGTERM on a thread of its own and runs `on_signal` there. stop() ends the wait
// when the run ends another way.
class StopSignalWatcher {
 public:
  StopSignalWatcher(const sigset_t& signals, std::function<void()> on_signal)
      : signals_(signals), on_signal_(std::move(on_signal)) {
    thread_ = std::thread([this] {
      int sig = 0;
      sigwait(&signals_, &sig);
      std::function<void()> action;
      {
        std::lock_guard lock(mutex_);
        if (!stopped_) action = on_signal_;
      }
      if (action) action();
    });
  }
  ~StopSignalWatcher() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t signals_;
  std::function<void()> on_signal_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::thread thread_;
};

// The global shortcuts of a run with a display: presses and releases reach the router from the
// backend's thread, the start's registration and the repair go through the registry.
void wire_global_shortcuts(Application& app, WindowHost* windows) {
  StateRegistry* states = &app.states();
  ShortcutRoutingHooks routing = shortcut_routing_hooks();
  routing.frontmost_process_id = [] { return static_cast<std::int64_t>(frontmost_process_id()); };
  set_shortcut_routing_hooks(std::move(routing));
  global_shortcut_backend()->set_handler(
      [states, runtime = &app.runtime(), windows](const ParsedShortcut& shortcut, bool pressed) {
        handle_global_shortcut_event(*states, *runtime, windows, shortcut, pressed);
      });
  WindowControlHooks window_hooks = window_control_hooks();
  window_hooks.refresh_shortcut_registration = [states]() -> ShortcutRefresh {
    auto registry = states->try_get<ShortcutRegistry>();
    if (!registry) return {};
    auto refreshed = refresh_shortcut_registration(*registry, *global_shortcut_backend());
    if (!refreshed) return {ShortcutRefresh::Outcome::Failed, refreshed.error()};
    return {*refreshed ? ShortcutRefresh::Outcome::Applied : ShortcutRefresh::Outcome::SkippedWhileRecording, {}};
  };
  set_window_control_hooks(std::move(window_hooks));
  SetupHooks hooks = setup_hooks();
  hooks.global_shortcuts = [states](const AppSettings& settings) -> Status<> {
    auto registry = states->try_get<ShortcutRegistry>();
    if (!registry) return ok_status();
    std::lock_guard lock(registry->operation_lock);
    return apply_global_shortcuts(*registry, *global_shortcut_backend(), settings);
  };
  set_setup_hooks(std::move(hooks));
}

// The wiring above for one run. The backend's thread calls into the application and the run's
// windows, so the backend ends with the run, before the platform goes, rather than among the
// process's statics.
class WiredGlobalShortcuts {
 public:
  WiredGlobalShortcuts(Application& app, WindowHost* windows) { wire_global_shortcuts(app, windows); }
  ~WiredGlobalShortcuts() {
    // A command still holding the backend keeps it alive a little longer: its presses go nowhere.
    global_shortcut_backend()->set_handler({});
    install_global_shortcut_backend(make_no_display_global_shortcuts());
  }
  WiredGlobalShortcuts(const WiredGlobalShortcuts&) = delete;
  WiredGlobalShortcuts& operator=(const WiredGlobalShortcuts&) = delete;
};

}  // namespace

int run_headless_invoke(Application& app, const std::vector<std::string>& args) {
  // One command and out: nothing is registered with the desktop.
  install_global_shortcut_backend(make_no_display_global_shortcuts());
  auto platform = headless_platform(app);
  AttachedWindows attached(app, *platform);
  InstalledQuitGuard quit_guard(app, *platform);
  return run_invoke(platform->router(), args);
}

int run_headless_bridge(Application& app, const sigset_t* stop_signals, int input_fd) {
  auto platform = headless_platform(app);
  // The input may never end: a stop signal ends its read, the calls in flight answer (for a
  // bounded time), and the exit sequence runs below (the LAN runtime says goodbye, the stores
  // close).
  StoppableInput input(input_fd);
  std::istream in(&input);
  std::optional<StopSignalWatcher> watcher;
  if (stop_signals) watcher.emplace(*stop_signals, [&input] { input.stop(); });
  AttachedWindows attached(app, *platform);
  InstalledQuitGuard quit_guard(app, *platform);
  // With a display the bridge registers the shortcuts as the desktop run does, so they can be
  // driven without a web view.
  std::optional<WiredGlobalShortcuts> shortcuts;
  if (auto desktop = open_desktop_global_shortcuts()) {
    install_global_shortcut_backend(std::move(desktop));
    shortcuts.emplace(app, &platform->windows());
    register_global_shortcuts_at_start(app.states(), app.runtime(), app.setup_context().settings,
                                       setup_hooks().global_shortcuts);
  } else {
    install_global_shortcut_backend(make_no_display_global_shortcuts());
  }
  const int status = run_bridge(platform->router(), in);
  if (input.stopped()) {
    // Ended by the signal: the exit steps run here, and the process ends without waiting for a
    // call that never answered (nor for the statics its thread may still use).
    shortcuts.reset();
    watcher.reset();
    app.shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return status;
}

int run_desktop(Application& app, const sigset_t& stop_signals, bool bridge, const StartOptions& options,
                std::optional<StartupFailure>& start_failure) {
  // The page of the main window loads while the application finishes its start: the GUI module and
  // the window come first, the record store, the managed state and the commands on another thread
  // meanwhile. The page's calls wait until the run is ready for them; the window shows once both
  // its page has loaded and the run is ready.
  std::optional<std::string> window_failure;

  // Everything of the run made once the application is ready, in the order it is made, so that it
  // goes in the reverse order after the loop.
  std::unique_ptr<GuiWindowHost> early_windows;
  std::unique_ptr<Platform> platform;
  std::shared_ptr<DialogHost> dialogs;
  std::optional<AttachedWindows> attached;
  std::optional<InstalledQuitGuard> quit_guard;
  std::shared_ptr<ShellMenuServices> menus;
  std::optional<WiredGlobalShortcuts> shortcuts;
  std::unique_ptr<InstanceChannel> instance_channel;
  std::optional<SecondLaunchListener> second_launches;
  std::optional<StopSignalWatcher> watcher;
  std::atomic<bool> reader_done{false};
  std::thread reader;

  // On the GTK thread, once the window is open and the application has finished its start.
  auto complete_run = [&] {
    if (start_failure) {
      early_windows->quit();
      return;
    }
    GuiWindowHost* gui_host = early_windows.get();
    platform = Platform::desktop(app.context(), app.dispatcher(), std::move(early_windows));
    GuiWindowHost& gui = *gui_host;
    dialogs = gui.dialogs();
    ShellPluginServices plugin_services = run_plugin_services(app, dialogs);
    const std::shared_ptr<Autostart> autostart = plugin_services.autostart;
    register_shell_plugins(platform->plugins(), std::move(plugin_services));
    {
      CallRouter* router = &platform->router();
      gui.set_open_link_handler(
          [router](const std::string& label, const std::string& uri) { open_clicked_link(*router, label, uri); });
    }
    // Dropped files become readable by path in this run, as files picked in a dialog do.
    gui.set_files_dropped_handler([](const std::string&, const std::vector<std::string>& uris) {
      for (const auto& uri : uris)
        if (auto path = local_path_from_file_uri(uri)) (void)PathGrants::instance().add(*path);
    });
    attached.emplace(app, *platform);
    quit_guard.emplace(app, *platform, dialogs);

    // The tray and the application menu act through one set of services, kept as managed state.
    menus = std::make_shared<ShellMenuServices>();
    menus->states = &app.states();
    menus->tray = &gui;
    menus->windows = &platform->windows();
    menus->about = app_menu_about(app.context());
    menus->request_quit = [states = &app.states()] { request_quit(quit_guard_app(*states)); };
    if (autostart) {
      menus->start_at_login = {[autostart] { return autostart->is_enabled(); },
                               [autostart] { return autostart->enable(); }, [autostart] { return autostart->disable(); }};
    }
    menus->spawn = [runtime = &app.runtime()](std::function<void()> task) { runtime->spawn_blocking(std::move(task)); };
    app.states().manage(menus);
    {
      SetupHooks hooks = setup_hooks();
      hooks.tray = [menus = menus](const std::string& language) { return build_tray(*menus, language); };
      hooks.app_menu = [menus = menus](const std::string& language) -> Status<> {
        auto built = rebuild_app_menu(*menus, language);
        if (!built) return err(built.error());
        return ok_status();
      };
      hooks.notifications = [] { return notification_center()->check_available(); };
      set_setup_hooks(std::move(hooks));
      // The tray's collection item switches through the collector and follows its setting.
      set_clipboard_collection_toggle_hook([](StateRegistry& states, bool) -> Status<> {
        auto switched = change_clipboard_collection_enabled(states, CollectionSwitch::Toggle);
        if (!switched) return err(switched.error().text);
        return ok_status();
      });
      // The collection shortcut's toggle tells the page why it failed by the switch's own code.
      ShortcutRoutingHooks routing = shortcut_routing_hooks();
      routing.toggle_clipboard_collection = [states = &app.states()]() -> Result<Unit, ClipboardToggleFailure> {
        auto switched = change_clipboard_collection_enabled(*states, CollectionSwitch::Toggle);
        if (switched) return Unit{};
        return err(ClipboardToggleFailure{switched.error().no_types ? ClipboardToggleFailure::Code::NoTypes
                                                                    : ClipboardToggleFailure::Code::SaveFailed,
                                          switched.error().text});
      };
      set_shortcut_routing_hooks(std::move(routing));
      CollectorHooks collector_hooks = collector_hooks_in_force();
      collector_hooks.set_tray_mark = [states = &app.states()](bool checked) {
        if (auto tray = states->try_get<TrayMenuState>()) (void)tray->set_checked(kTrayClipboardCollectionId, checked);
      };
      set_collector_hooks(std::move(collector_hooks));
      WindowControlHooks window_hooks = window_control_hooks();
      window_hooks.set_tray_topmost_mark = [states = &app.states()](bool on) { set_tray_topmost_check(*states, on); };
      set_window_control_hooks(std::move(window_hooks));
    }
    shortcuts.emplace(app, &platform->windows());

    // The setup hook, on this (the main) thread before the page's first call is answered; only the
    // tray or the menu can end the start.
    if (auto set_up = setup_application(app.states(), app.runtime(), platform->windows(), app.setup_context());
        !set_up) {
      window_failure = set_up.error();
      platform->quit();
      return;
    }
    // "main" was made hidden; its page's first finished load shows it, told here when it came before.
    {
      WindowHost* windows = &platform->windows();
      StateRegistry* states = &app.states();
      windows->set_page_load_handler([states, windows](const std::string& label, bool finished) {
        handle_main_page_load(*states, *windows, label, finished ? PageLoadEvent::Finished : PageLoadEvent::Started);
      });
    }
    // The calls the page made meanwhile are answered from here on, in the order they came.
    platform->answer_calls();

    // Starting the program again brings this run's main window back.
    instance_channel = make_unix_instance_channel();
    second_launches.emplace(menus, platform->windows(), *instance_channel);
    watcher.emplace(stop_signals, [p = platform.get()] { p->quit(); });
    if (bridge) {
      Platform* p = platform.get();
      BridgeGuiActions actions;
      actions.tray = [p](const std::string& id) { return p->gui_windows()->choose_item(id); };
      actions.menu = [menus = menus](const std::string& id) -> Status<> {
        handle_app_menu_event(*menus, id);
        return ok_status();
      };
      actions.close = [p](const std::string& label) { return p->windows().request_close(label); };
      actions.tray_look = [p]() -> Result<json::Value> {
        TOVA_TRY(const TrayLook look, p->gui_windows()->look());
        return json::Value(
            json::Object{{"tooltip", json::Value(look.tooltip)}, {"attention", json::Value(look.attention)}});
      };
      reader = std::thread([p, &reader_done, actions = std::move(actions)] {
        run_bridge(p->router(), std::cin, stdout, &p->windows(), &actions);
        reader_done = true;
        p->quit();
      });
    }
  };

  std::thread finishing;
  // A window that cannot be made ends the start with the window alert, once the rest of the start
  // is done: a start that fails there is told instead, as it was before any window was tried.
  auto window_failed = [&](const std::string& error) {
    if (finishing.joinable())
      finishing.join();
    else
      start_failure = app.finish_start(options);
    if (start_failure) return 0;
    show_startup_alert(alert_text("startup_window_failed", {error}), !bridge);
    app.shutdown();
    return 0;
  };

  auto loaded = Platform::load_desktop_windows(app.context());
  if (!loaded) return window_failed("Tovaline cannot show its windows: " + loaded.error());
  early_windows = std::move(loaded).value();
  // A close before the run is ready keeps the window: what hides it to the tray comes with the run.
  early_windows->set_close_request_handler([](const std::string&) { return false; });
  auto request = main_window_request(app.context());
  if (!request) return window_failed("cannot open the main window: the application context defines no main window");
  if (auto opened = early_windows->open_window(*request); !opened)
    return window_failed("cannot open the main window: " + opened.error());
  // Only now: while the GUI module and GTK load, the loader's locks stall every thread another
  // thread starts, and the rest of the start starts several. The web process's launch, which
  // follows, takes longer than that rest.
  GuiWindowHost* gui = early_windows.get();
  finishing = std::thread([&app, &options, &start_failure, &complete_run, gui] {
    start_failure = app.finish_start(options);
    gui->run_on_main(complete_run);
  });

  int status = 0;
  if (auto ran = gui->run(); !ran) {
    std::fprintf(stderr, "Tovaline cannot show its windows: %s\n", ran.error().c_str());
    status = 1;
  }
  finishing.join();
  // The caller tells of it as of a start that failed before any window.
  if (start_failure) return status;
  if (window_failure) {
    show_startup_alert(alert_text("startup_window_failed", {*window_failure}), !bridge);
    app.shutdown();
    return 0;
  }
  if (watcher) watcher->stop();
  if (second_launches) second_launches->stop();
  if (reader.joinable() && reader_done) reader.join();
  if (reader.joinable()) {
    // Stopped by a signal while the reader still waits for input: the process ends here, with the
    // subsystems stopped in order but without waiting for a line that may never come.
    std::fflush(stdout);
    app.shutdown();
    std::_Exit(status);
  }
  // Commands still running answer into the host, so they stop before it goes away (on this
  // thread, where GTK ran).
  app.shutdown();
  return status;
}

}  // namespace tova
