// The desktop platform put together: the window host (GTK windows, or their in-memory twin), the
// core plug-ins, and the one call path, over the application context and the command dispatcher.
//
//   auto platform = Platform::desktop(context, dispatcher);   // on the thread that will run GTK
//   platform->open_main_window();
//   platform->run();                                         // until quit()
//
// invoke, the headless bridge and the asset run use Platform::headless: no module is loaded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/call_router.h"
#include "platform/gui_loader.h"
#include "platform/memory_window_host.h"
#include "platform/plugins.h"

namespace tova {

struct AppContext;

// The request that opens "main" from the context's window definition; none when it defines none.
std::optional<WindowOpenRequest> main_window_request(const AppContext& context);

class Platform {
 public:
  // Windows as records. `context` and `dispatcher` outlive the platform.
  static std::unique_ptr<Platform> headless(const AppContext& context, Dispatcher& dispatcher);
  // Real windows: loads the GUI module and starts GTK on the calling thread, which must then call
  // run(). Pages are served from the context's assets under its security policy.
  static Result<std::unique_ptr<Platform>> desktop(const AppContext& context, Dispatcher& dispatcher,
                                                   const std::string& module_path = default_gui_module_path());
  // The same in steps, so that a page can load while the application finishes its start: the GUI
  // module with GTK started and the context's assets served, where pages' calls wait; the platform
  // over those windows, on the same thread; and answer_calls() once the run is ready for calls.
  static Result<std::unique_ptr<GuiWindowHost>> load_desktop_windows(
      const AppContext& context, const std::string& module_path = default_gui_module_path());
  static std::unique_ptr<Platform> desktop(const AppContext& context, Dispatcher& dispatcher,
                                           std::unique_ptr<GuiWindowHost> windows);
  // Pages' calls go to the router from here on, the ones that waited first (on the GTK thread).
  void answer_calls();
  // Desktop: only after run() has returned, on the GTK thread. Commands still working (the
  // runtime's threads) may still stream to pages: stop the runtime first.
  ~Platform();

  WindowHost& windows() { return *windows_; }
  CorePlugins& plugins() { return *plugins_; }
  CallRouter& router() { return *router_; }
  // The GTK host, or null; the twin, or null.
  GuiWindowHost* gui_windows() { return gui_; }
  MemoryWindowHost* memory_windows() { return memory_; }

  // Opens "main" from the context's window definition ("index.html", hidden, transparent, ...).
  Status<> open_main_window();

  // Runs GTK until quit(); an error when no windows are shown in this run.
  Status<> run();
  // Any thread.
  void quit();

 private:
  Platform(const AppContext& context, Dispatcher& dispatcher, std::unique_ptr<WindowHost> windows);

  const AppContext& context_;
  std::unique_ptr<WindowHost> windows_;
  GuiWindowHost* gui_ = nullptr;
  MemoryWindowHost* memory_ = nullptr;
  std::unique_ptr<CorePlugins> plugins_;
  std::unique_ptr<CallRouter> router_;
};

}  // namespace tova
