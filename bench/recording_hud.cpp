// A screenshot recording's heads-up display keeping up with what joins the session: under Xvfb
// through `tovaline bridge --gui`, a session with the clipboard as its only source is started with
// the merge shortcut (Super+Alt+X through XTest) and its HUD expanded; then, one at a time, a new
// text is put on the clipboard with xclip, the clipboard collection keeps it and tells the main
// window, whose session sends the HUD its new state.
//
// item_ms: from the "complete" input of the kept text reaching the main window's page to the
//   animation frame that follows its item turning ready in the HUD's document (its callbacks run
//   just before that frame's paint). Both ends are read in their pages as performance.timeOrigin +
//   performance.now(), each page's clock checked against the bench's at the start. The arrival is
//   stamped by a wrapper the bench puts around the page's event entry (the function the native side
//   calls with every event), so no product code records it. Target: ≤ 100 ms at the median of 20
//   on 2 cores (run under `taskset -c 0,1` for that figure). The first input of the session is a
//   warm-up and not counted.
// split_*_ms_p50: to_hud (the arrival in the main page → the new state reaching the HUD page's
//   event entry: the session's change, the update command, the native side storing and
//   broadcasting it) and paint (→ the painted item: the HUD's render and frame).
// WEBKIT_DISABLE_COMPOSITING_MODE is set to 1 unless the environment sets it, as in the other
// window benchmarks.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "window_bench.h"
#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::kPageHelpers;
using tova::bench::make_scratch;
using tova::bench::number_at;
using tova::bench::percentile;
using tova::bench::remove_scratch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kInputs = 20;
constexpr const char* kHud = "screenshot-recording";

constexpr const char* kEpoch = "const epoch = () => performance.timeOrigin + performance.now();\n";

constexpr const char* kBoot = R"JS(
const end = performance.now() + 30000;
while (!(document.querySelector('.app-frame') && document.documentElement.getAttribute('data-recording-phase') === 'idle')) {
  if (performance.now() > end) return { error: 'the main window did not boot' };
  await new Promise((r) => setTimeout(r, 25));
}
return {};
)JS";

// Put into the page's own world (the bench's scripts run in a world of their own, which shares only
// the document): wraps the function the native side calls with every event, so the first arrival of
// what WATCH names is stamped on the root element as data-bench-stamps, {key: wall-clock ms}. The
// wrapper keeps the page's mark, so the page keeps it in place. data-bench-hooked says whether it
// is.
constexpr const char* kHook = R"JS(
(() => {
  const i = window.__TOVALINE_INTERNALS__;
  const done = (hooked) => document.documentElement.setAttribute('data-bench-hooked', String(hooked));
  if (!i || typeof i.event !== 'function') return done(false);
  if (i.event.__benchHook === true) return done(true);
  const stamps = {};
  const note = (key) => {
    if (key in stamps) return;
    stamps[key] = performance.timeOrigin + performance.now();
    document.documentElement.setAttribute('data-bench-stamps', JSON.stringify(stamps));
  };
  const inner = i.event;
  const hooked = function (handler, message) {
    try { WATCH } catch (e) {}
    return inner.call(this, handler, message);
  };
  hooked.__tovaline = true;
  hooked.__benchHook = true;
  i.event = hooked;
  done(true);
})();
)JS";

constexpr const char* kMainWatch =
    "if (message.event === 'content-recording-input' && message.payload.action === 'complete')"
    " note('complete:' + message.payload.id);";
constexpr const char* kHudWatch =
    "if (message.event === 'screenshot-recording-state')"
    " for (const item of message.payload.items) if (item.status === 'ready') note('state:' + item.id);";

// Runs the hook in the page's world through a script element; answers whether it took.
std::string hook_script(const std::string& watch) {
  std::string hook = kHook;
  hook.replace(hook.find("WATCH"), 5, watch);
  return "const s = document.createElement('script'); s.textContent = " + json::to_compact(json::Value(hook)) +
         "; document.head.appendChild(s); s.remove();"
         "return { hooked: document.documentElement.getAttribute('data-bench-hooked') === 'true' };";
}

// In the HUD, before the text is copied: a watch for the first item that turns ready and was not
// ready before, answered in the animation frame after it is in the document.
constexpr const char* kWatch = R"JS(
const ready = () => [...document.querySelectorAll('li.screenshot-recording-item[data-status="ready"]')];
const known = new Set(ready().map((i) => i.getAttribute('data-item-id')));
window.__recordingHudItem = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    const item = ready().find((i) => !known.has(i.getAttribute('data-item-id')));
    if (item === undefined) return;
    observer.disconnect();
    const seenAt = epoch();
    requestAnimationFrame(() => resolve({ id: item.getAttribute('data-item-id'), text: item.textContent, seenAt,
                                          paintedAt: epoch() }));
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true,
                                    attributeFilter: ['data-status', 'data-item-id'] });
});
return known.size;
)JS";

constexpr const char* kPainted = R"JS(
try {
  return await within(window.__recordingHudItem, 30000, 'no item turned ready in the HUD within 30 s');
} catch (e) {
  return { error: String(e.message ?? e) };
}
)JS";

constexpr const char* kStamps = "return JSON.parse(document.documentElement.getAttribute('data-bench-stamps') ?? '{}');";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

class Application {
 public:
  Application(const fs::path& home, const std::string& display, const fs::path& data, const fs::path& cache)
      : bridge_(tova::bench::start_window(home, display, data, cache)) {}

  // The script's answer in `window`, or the bridge's error in `error`.
  json::Value eval(const std::string& window, const std::string& script, std::string* error) {
    json::Value out;
    json::Object request{{"id", json::Value(++id_)},
                         {"eval", json::Value(std::string(kPageHelpers) + kEpoch + script)},
                         {"window", json::Value(window)}};
    *error = tova::bench::bridge_answer(bridge_.send(json::Value(std::move(request))), &out);
    return out;
  }
  // The same; stops the benchmark on any error, the script's { error } too. The HUD's window is
  // made a moment after the session starts: until it has a page the eval is asked again.
  json::Value page(const std::string& window, const std::string& script, const std::string& what) {
    std::string error;
    json::Value out;
    for (const auto end = std::chrono::steady_clock::now() + 15s;;) {
      out = eval(window, script, &error);
      if (error.empty() || std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!error.empty()) die(what + ": " + error);
    if (const json::Value* e = out.get("error")) die(what + ": " + json::to_compact(*e));
    return out;
  }

 private:
  testing::BridgeSession bridge_;
  int id_ = 0;
};

// The page's clock against the bench's: stops the benchmark unless a reading falls within the time
// its eval took (1 ms of rounding either side).
void check_page_clock(Application& app, const std::string& window) {
  std::string seen;
  for (int i = 0; i < 20; ++i) {
    const double before = wall_ms();
    const double page = number_at(app.page(window, "return { now: epoch() };", "clock"), "now");
    const double after = wall_ms();
    if (page >= before - 1 && page <= after + 1) return;
    seen += fmt::format(" {:.1f} in [0, {:.1f}]", page - before, after - before);
  }
  die("the clock of " + window + " is not the bench's:" + seen);
}

void copy_text(const std::string& display, const std::string& text) {
  // xclip keeps owning the clipboard in the background until the next copy takes it.
  auto copied = testing::run_process("/bin/sh", {"-c", "xclip -selection clipboard -i >/dev/null 2>&1"},
                                     {{"DISPLAY", display}}, text);
  if (copied.exit_code != 0) die("xclip: " + copied.err);
}

struct Input {
  double total = 0;
  double to_hud = 0;
  double paint = 0;
};

Input input_once(Application& app, const std::string& display, int n) {
  app.page(kHud, kWatch, "watch");
  copy_text(display, fmt::format("Recording bench note {} written at {:.0f}", n, wall_ms()));
  const json::Value item = app.page(kHud, kPainted, "the ready item");
  const std::string id = item.get("id") && item.get("id")->is_string() ? item.get("id")->as_string() : "";
  if (id.rfind("collection-", 0) != 0) die("an item that is no collected text: " + json::to_compact(item));
  const double arrived = number_at(app.page("main", kStamps, "main stamps"), "complete:" + id);
  const double reached = number_at(app.page(kHud, kStamps, "HUD stamps"), "state:" + id);
  if (arrived < 0) die("the main page heard no \"complete\" of " + id);
  if (reached < 0) die("the HUD page heard no state with " + id + " ready");
  Input in;
  const double painted = number_at(item, "paintedAt");
  in.total = painted - arrived;
  in.to_hud = reached - arrived;
  in.paint = painted - reached;
  std::fprintf(stderr, "input %d%s (%s): %.1f ms; to_hud %.1f, paint %.1f\n", n, n == 0 ? " (warm-up)" : "",
               id.c_str(), in.total, in.to_hud, in.paint);
  return in;
}

void BM_RecordingHud(benchmark::State& state) {
  testing::XDisplay x = testing::start_xvfb("1920x1080x24");
  if (!x.error.empty()) die("Xvfb: " + x.error);
  std::vector<Input> inputs;
  for (auto _ : state) {
    const fs::path home = make_scratch("recording-hud-home");
    const fs::path data = make_scratch("recording-hud-data");
    const fs::path cache = make_scratch("recording-hud-cache");
    // The merge shortcut and the clipboard collection on; the clipboard the session's only source.
    testing::write_file(data / "settings.json",
                        R"({"language":"en_US","theme":"light","screenshot_merge_shortcut_enabled":true,"clipboard_collection_enabled":true,)"
                        R"("recording_sources":{"screenshot":false,"paste":false,"path_reference":false,"clipboard":true}})");
    {
      Application app(home, x.name, data, cache);
      app.page("main", kBoot, "boot");
      check_page_clock(app, "main");
      if (const std::string e = testing::press_combination(x.name, {"Super_L", "Alt_L", "x"}); !e.empty())
        die("XTest: " + e);
      app.page(kHud,
               "const hud = await within(found(() => document.querySelector('.screenshot-recording-hud[data-phase=\"recording\"]')),"
               " 15000, 'the HUD shows no session'); return {};",
               "session");
      check_page_clock(app, kHud);
      app.page(kHud,
               "document.querySelector('[data-recording-action=\"expand\"]').click();"
               "await within(found(() => document.querySelector('.screenshot-recording-hud[data-expanded=\"true\"]')), 15000,"
               " 'the HUD did not expand'); return {};",
               "expand");
      for (const auto& [window, watch] : {std::pair{std::string("main"), kMainWatch}, std::pair{std::string(kHud), kHudWatch}}) {
        const json::Value hooked = app.page(window, hook_script(watch), "hook");
        if (const json::Value* h = hooked.get("hooked"); !h || !h->is_bool() || !h->as_bool())
          die("the event entry of " + window + " could not be wrapped");
      }
      // The window as a person finds it a moment after the start.
      std::this_thread::sleep_for(1s);
      for (int n = 0; n <= kInputs; ++n) {
        Input in = input_once(app, x.name, n);
        if (n > 0) inputs.push_back(in);
        // A person copies the next text some time later.
        std::this_thread::sleep_for(300ms);
      }
    }
    remove_scratch(home);
    remove_scratch(data);
    remove_scratch(cache);
  }
  kill(x.server, SIGTERM);
  waitpid(x.server, nullptr, 0);

  std::vector<double> totals, to_hud, paint;
  for (const auto& in : inputs) {
    totals.push_back(in.total);
    to_hud.push_back(in.to_hud);
    paint.push_back(in.paint);
  }
  std::fprintf(stderr, "inputs on %d cores: p50 %.1f ms, max %.1f ms (%zu); split p50: to_hud %.1f, paint %.1f\n",
               usable_cores(), percentile(totals, 0.5), percentile(totals, 1.0), totals.size(),
               percentile(to_hud, 0.5), percentile(paint, 0.5));
  state.counters["item_ms_p50"] = percentile(totals, 0.5);
  state.counters["item_ms_max"] = percentile(totals, 1.0);
  state.counters["split_to_hud_ms_p50"] = percentile(to_hud, 0.5);
  state.counters["split_paint_ms_p50"] = percentile(paint, 0.5);
  state.counters["cores"] = usable_cores();
}
BENCHMARK(BM_RecordingHud)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
