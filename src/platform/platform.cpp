/*
 * Joins a window host, the core plugins and the call router into one object, either over in-memory
 * records or over desktop windows. For the desktop, the window module is loaded, the platform is
 * built around it, page calls are connected, and then the main window can be opened and the loop
 * run. The gui_ pointer marks a desktop run; methods that need real windows check it first.
 */
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

#include "app_config/app_context.h"
#include "app_config/labels.h"
#include "core/events.h"
#include "core/fs_util.h"
#include "platform/drop_paths.h"
#include "platform/ipc_requests.h"

namespace tova {

// The order follows the references: the plugins use the host, and the router uses both.
Platform::Platform(const AppContext& context, Dispatcher& dispatcher, std::unique_ptr<WindowHost> windows)
    : context_(context), windows_(std::move(windows)) {
  plugins_ = std::make_unique<CorePlugins>(*windows_, app_identity(context));
  router_ = std::make_unique<CallRouter>(context.access_authority, dispatcher, *plugins_, *windows_);
  // The handler keeps a raw pointer, so it must not be called once the plugins are destroyed.
  CorePlugins* plugins = plugins_.get();
  windows_->set_web_view_reset_handler([plugins](const std::string& label) { plugins->forget_web_view(label); });
  plugins_->attach(events());
}

Platform::~Platform() {
  // Commands asking for the last drop from now on find no windows.
  if (gui_) install_drop_source(nullptr);
  // Runs in the destructor body, while the host, plugins and router still exist.
  plugins_->detach();
}

// Takes the raw pointer before the move empties `memory`; the platform owns the host.
std::unique_ptr<Platform> Platform::headless(const AppContext& context, Dispatcher& dispatcher) {
  auto memory = std::make_unique<MemoryWindowHost>();
  MemoryWindowHost* twin = memory.get();
  std::unique_ptr<Platform> p(new Platform(context, dispatcher, std::move(memory)));
  p->memory_ = twin;
  return p;
}

// The icon pointer and the asset server refer into `context`, so it must stay alive and in place
// while the host uses them.
Result<std::unique_ptr<GuiWindowHost>> Platform::load_desktop_windows(const AppContext& context,
                                                                     const std::string& module_path) {
  GuiHostOptions options;
  options.module_path = module_path;
  options.icon = context.window_icon ? &*context.window_icon : nullptr;
  // Web storage is kept between runs (the definition is not incognito), in folders of this user only.
  if (auto folders = web_view_folders()) {
    int failed = 0;
    for (const auto& folder : {folders->first, folders->second}) {
      // Both folders are tried, but only the first failure is kept and printed.
      if (int e = create_private_folders(folder); e && !failed) {
        failed = e;
        std::fprintf(stderr, "web storage is not kept between runs: cannot create %s: %s\n", folder.c_str(),
                     std::strerror(e));
      }
    }
    // Sets both folders or neither. A failure here does not stop the windows from loading.
    if (!failed) {
      options.data_folder = folders->first.string();
      options.cache_folder = folders->second.string();
    }
  }
  auto loaded = load_gui_host(options);
  if (!loaded) return err(std::move(loaded).error());
  const AppContext* ctx = &context;
  (*loaded)->set_asset_server([ctx](const std::string& path) {
    return asset_reply(serve_asset(ctx->web_assets, ctx->config.security, path));
  });
  return loaded;
}

// Does not connect page calls: a caller of this overload runs answer_calls itself, while the one
// taking a module path does so.
std::unique_ptr<Platform> Platform::desktop(const AppContext& context, Dispatcher& dispatcher,
                                            std::unique_ptr<GuiWindowHost> windows) {
  GuiWindowHost* gui = windows.get();
  std::unique_ptr<Platform> p(new Platform(context, dispatcher, std::move(windows)));
  p->gui_ = gui;
  // The drop command reads what was last dropped on these windows.
  install_drop_source(gui->drop_source());
  return p;
}

// Does nothing in a headless run. The handler holds a raw router pointer, so the router must
// outlive its calls.
void Platform::answer_calls() {
  if (!gui_) return;
  CallRouter* router = router_.get();
  gui_->set_ipc_handler([router](gui::IpcRequest request, std::function<void(gui::HttpReply)> done) {
    answer_ipc_request(*router, std::move(request), std::move(done));
  });
}

Result<std::unique_ptr<Platform>> Platform::desktop(const AppContext& context, Dispatcher& dispatcher,
                                                    const std::string& module_path) {
  TOVA_TRY(auto windows, load_desktop_windows(context, module_path));
  auto p = desktop(context, dispatcher, std::move(windows));
  p->answer_calls();
  return p;
}

// Uses the first definition with the main label. The request points into context.config.windows,
// so that list must not change or go away while the request is in use.
std::optional<WindowOpenRequest> main_window_request(const AppContext& context) {
  for (const WindowDefinition& d : context.config.windows) {
    if (d.label != kMainWindowLabel) continue;
    WindowOpenRequest request;
    request.label = d.label;
    request.url = d.url.text();
    request.definition = &d;
    return request;
  }
  return std::nullopt;
}

Status<> Platform::open_main_window() {
  if (auto request = main_window_request(context_)) return windows_->open_window(*request);
  return err(std::string("the application context defines no main window"));
}

// Fails in a headless run, whereas quit does nothing there.
Status<> Platform::run() {
  if (!gui_) return err(std::string("no windows are shown in this run"));
  return gui_->run();
}

void Platform::quit() {
  if (gui_) gui_->quit();
}

}  // namespace tova
