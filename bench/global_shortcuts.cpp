// Global shortcuts.
// BM_ApplyUnchanged: apply_global_shortcuts with the settings already in effect, 13 bindings (every
//   action shortcut on and the Ollama output profile), on the in-memory backend (target: median
//   ≤ 50 µs); counter backend_calls is the register/unregister calls made while timed (must be 0).
// BM_XTestPressToHandler: under Xvfb, a key press sent through XTest until the X11 backend's handler
//   hears it (target: p50 ≤ 5 ms); the handler takes the time on its own thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "global_shortcuts/registry.h"
#include "percentiles.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/x11/x11_global_shortcuts.h"
#include "platform/memory_global_shortcuts.h"
#include "settings/settings.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace tova;
using Clock = std::chrono::steady_clock;

AppSettings thirteen_bindings() {
  AppSettings s;
  s.screenshot_annotate_shortcut_enabled = true;
  s.screenshot_merge_shortcut_enabled = true;
  s.scroll_capture_shortcut_enabled = true;
  s.clipboard_collection_shortcut_enabled = true;
  s.ocr_engine = "ollama";  // its profile has five output shortcuts
  return s;
}

void BM_ApplyUnchanged(benchmark::State& state) {
  const AppSettings settings = thirteen_bindings();
  MemoryGlobalShortcuts backend;
  ShortcutRegistry registry;
  {
    std::lock_guard lock(registry.operation_lock);
    if (auto applied = apply_global_shortcuts(registry, backend, settings); !applied)
      tova::bench::die("first apply: " + applied.error());
  }
  const std::size_t bindings = registered_bindings(registry).size();
  if (bindings != 13) tova::bench::die("expected 13 bindings, got " + std::to_string(bindings));
  backend.clear_calls();
  time_each_call(state, 5000, [&](std::size_t) {
    std::lock_guard lock(registry.operation_lock);
    if (auto applied = apply_global_shortcuts(registry, backend, settings); !applied)
      tova::bench::die("apply: " + applied.error());
  });
  state.counters["bindings"] = static_cast<double>(bindings);
  state.counters["backend_calls"] = static_cast<double>(backend.calls().size());
}

// What the handler heard last, with the time it heard it.
struct Heard {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::pair<bool, Clock::time_point>> event;  // pressed, when

  std::pair<bool, Clock::time_point> take() {
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(5), [this] { return event.has_value(); }))
      tova::bench::die("the handler heard nothing within 5 s");
    auto out = *event;
    event.reset();
    return out;
  }
};

void BM_XTestPressToHandler(benchmark::State& state) {
  const auto& display = testing::shared_x_display();
  if (!display.error.empty()) tova::bench::die("Xvfb: " + display.error);
  auto backend = make_x11_global_shortcuts();
  if (!backend) tova::bench::die("no X11 backend");
  Heard heard;
  backend->set_handler([&heard](const ParsedShortcut&, bool pressed) {
    const auto now = Clock::now();
    std::lock_guard lock(heard.mutex);
    heard.event.emplace(pressed, now);
    heard.arrived.notify_all();
  });
  auto parsed = parse_shortcut("Super+Alt+C");
  if (!parsed.ok()) tova::bench::die("parse: " + parsed.error());
  if (auto registered = backend->register_shortcut(*parsed); !registered.ok())
    tova::bench::die("register: " + registered.error());

  // One XTest connection for the whole run, so only the press itself is timed.
  Display* dpy = XOpenDisplay(display.name.c_str());
  if (!dpy) tova::bench::die("cannot open " + display.name);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) tova::bench::die("no XTest");
  const KeyCode super = XKeysymToKeycode(dpy, XStringToKeysym("Super_L"));
  const KeyCode alt = XKeysymToKeycode(dpy, XStringToKeysym("Alt_L"));
  const KeyCode c = XKeysymToKeycode(dpy, XStringToKeysym("c"));
  if (!super || !alt || !c) tova::bench::die("a key is missing from the keyboard");
  // The modifiers stay down; each timed step is one press of C.
  XTestFakeKeyEvent(dpy, super, True, 0);
  XTestFakeKeyEvent(dpy, alt, True, 0);
  XSync(dpy, False);

  std::vector<double> ns;
  for (auto _ : state) {
    ns.clear();
    for (int i = 0; i < 500; ++i) {
      const auto t0 = Clock::now();
      XTestFakeKeyEvent(dpy, c, True, 0);
      XFlush(dpy);
      const auto [pressed, at] = heard.take();
      if (!pressed) tova::bench::die("heard a release for a press");
      ns.push_back(std::chrono::duration<double, std::nano>(at - t0).count());
      XTestFakeKeyEvent(dpy, c, False, 0);
      XFlush(dpy);
      if (heard.take().first) tova::bench::die("heard a press for a release");
    }
  }
  report_percentiles(state, ns);

  XTestFakeKeyEvent(dpy, alt, False, 0);
  XTestFakeKeyEvent(dpy, super, False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  (void)backend->unregister_shortcut(*parsed);
}

}  // namespace

BENCHMARK(BM_ApplyUnchanged)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XTestPressToHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
