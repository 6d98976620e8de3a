// The capture road end to end, as a person takes a screenshot: under Xvfb at 1920 × 1080 through
// `tovaline bridge --gui`, the screenshot shortcut (Super+Alt+C) is pressed through XTest on a
// desktop that shows a page of text, the region of its first three lines (1000 × 200) is chosen in
// the selector window's page as soon as that page can take it, and the capture ends when the new
// record's row, holding the text the local engine recognised, is painted in the main window's
// history list. The frozen selection with the main window out of the picture, the capture log on,
// and no merging of a repeated picture into the earlier record (so every capture makes a new row);
// everything else as a new user has it (the image's path copied, the local engine).
//
// capture_ms: from just before the key press (the bench's wall clock) to the animation frame that
//   follows the new row's arrival in the list's document (its callbacks run just before that
//   frame's paint), read in the page as performance.timeOrigin + performance.now(), which is
//   checked against the bench's clock at the start. The choice of the region is inside: it stands
//   for the person's drag. Target: ≤ 1.5 s at the median on 8 cores. capture_ms_first is the first
//   capture of the process (the engine's models are loaded in it); capture_ms_p50 and
//   capture_ms_max are of the 10 captures after it, in the same process, half a second apart.
// stage_*_ms_p50: the medians of each capture's split by its capture log, whose timestamps the
//   native side takes when a log call of the page reaches it (the page sends them one after the
//   other, so a stage's stamp can trail the stage): shortcut (press → listener_received, the
//   trigger taken by the page), selection (→ tool_invoked: the screen frozen, the selector window
//   opened, painted and focused, the region chosen and cut out), save (→ image_persist_finished,
//   with the main window brought back), before_ocr (→ ocr_started: the copy of the image's path
//   and the engine's status, its loading on the first capture), ocr (→ ocr_completed), record (→
//   history_create_completed), paint (→ the painted row).
// detail_*_ms_p50: finer steps inside those segments (see kDetails), no targets.
// WEBKIT_DISABLE_COMPOSITING_MODE is set to 1 unless the environment sets it, as in the other
// window benchmarks.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "window_bench.h"
#include "core/json.h"
#include "support/bridge_session.h"
#include "support/capture_road.h"
#include "support/scratch.h"
#include "support/text_desktop.h"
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
using tova::bench::replaced;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCaptures = 10;

// A page of text on the desktop; the region takes the first three lines.
const std::vector<testing::DesktopText> kDesktop = {
    {"Quarterly summary for the northern region", 120, 160, 36},
    {"Revenue grew 14 percent over the last quarter", 120, 220, 36},
    {"Shipping delays fell to 3 days on average", 120, 280, 36},
    {"Next review is planned for the first week of May", 120, 420, 28},
    {"Contact the finance team for the full tables", 120, 470, 28},
    {"Draft 7 shared with the regional managers", 1100, 900, 24},
};
constexpr int kLeft = 100, kTop = 110, kRight = 1100, kBottom = 310;
// What the row must hold: the region's first line (compared without spaces, which recognition may
// drop between words).
constexpr const char* kExpectedText = "Quarterly summary for the northern region";

// The page's wall clock, comparable with the bench's.
constexpr const char* kEpoch = "const epoch = () => performance.timeOrigin + performance.now();\n";

constexpr const char* kBoot = R"JS(
const end = performance.now() + 30000;
while (!(document.querySelector('.app-frame') && document.getElementById('browse-tab-history'))) {
  if (performance.now() > end) return { error: 'the main window did not boot' };
  await new Promise((r) => setTimeout(r, 25));
}
return {};
)JS";

// Before the press: the rows there are, and a watch for the first new row that holds the text,
// answered in the animation frame after it is in the document (the frame that paints it). The list
// may reuse a row's element for another record, so a changed record id counts as a new row.
constexpr const char* kWatch = R"JS(
const rows = () => [...document.querySelectorAll('#browse-panel-history [data-record-id]')];
const squeeze = (text) => text.replace(/\s+/g, '');
const known = new Set(rows().map((r) => r.getAttribute('data-record-id')));
const wanted = squeeze(EXPECTED);
window.__captureRoadRow = new Promise((resolve) => {
  const observer = new MutationObserver(() => {
    const row = rows().find((r) => !known.has(r.getAttribute('data-record-id'))
      && squeeze(r.textContent).includes(wanted));
    if (row === undefined) return;
    observer.disconnect();
    const seenAt = epoch();
    requestAnimationFrame(() => resolve({ recordId: row.getAttribute('data-record-id'), text: row.textContent,
                                          seenAt, paintedAt: epoch() }));
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true,
                                    attributeFilter: ['data-record-id'] });
});
return known.size;
)JS";

constexpr const char* kPainted = R"JS(
try {
  return await within(window.__captureRoadRow, 60000, 'no new row with the recognised text within 60 s');
} catch (e) {
  return { error: String(e.message ?? e) };
}
)JS";

// In the selector's page: waits until the person could drag, then drags the region and confirms it
// with Enter. The native side focuses the window last, after the page reported its first paint and
// the main window was moved away; a confirm before that report would be refused.
constexpr const char* kSelect = R"JS(
try {
  const selector = () => document.querySelector('.scroll-capture-selector');
  await within(found(() => selector() !== null), 15000, 'no selector');
  const root = selector();
  const shownAt = epoch();
  if (!document.hasFocus())
    await within(new Promise((r) => window.addEventListener('focus', r, { once: true })), 15000,
      'the selector got no focus');
  const readyAt = epoch();
  // In the next task, so that this answer leaves before the confirm closes the window.
  setTimeout(() => {
    root.dispatchEvent(new MouseEvent('mousedown', { clientX: X0, clientY: Y0, button: 0, bubbles: true }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: X1, clientY: Y1, bubbles: true }));
    window.dispatchEvent(new MouseEvent('mouseup', { clientX: X1, clientY: Y1, button: 0, bubbles: true }));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  }, 0);
  const nav = performance.getEntriesByType('navigation')[0];
  return { startAt: performance.timeOrigin, loadedAt: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : -1,
           shownAt, readyAt };
} catch (e) {
  return { error: String(e.message ?? e) };
}
)JS";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The application under test, with the events its bridge wrote on the way.
class Application {
 public:
  Application(const fs::path& home, const std::string& display, const fs::path& data, const fs::path& cache)
      : bridge_(tova::bench::start_window(home, display, data, cache)) {}

  std::vector<std::string> send(json::Object request) {
    request.set("id", json::Value(++id_));
    auto lines = bridge_.send(json::Value(std::move(request)));
    for (auto& e : testing::bridge_events(lines)) events_.push_back(std::move(e));
    return lines;
  }
  std::optional<json::Value> command(const std::string& name, const json::Value& args = json::Value(json::Object{})) {
    json::Value out;
    if (!tova::bench::bridge_answer(send(json::Object{{"cmd", json::Value(name)}, {"args", args}}), &out).empty())
      return std::nullopt;
    return out;
  }
  // The script's answer in the window, or the bridge's error in `error`.
  json::Value eval(const std::string& window, const std::string& script, std::string* error) {
    json::Value out;
    json::Object request{{"eval", json::Value(std::string(kPageHelpers) + kEpoch + script)},
                         {"window", json::Value(window)}};
    *error = tova::bench::bridge_answer(send(std::move(request)), &out);
    return out;
  }
  // The same in the main window; stops the benchmark on any error, the script's { error } too.
  json::Value page(const std::string& script, const std::string& what) {
    std::string error;
    json::Value out = eval("main", script, &error);
    if (!error.empty()) die(what + ": " + error);
    if (const json::Value* e = out.get("error")) die(what + ": " + json::to_compact(*e));
    return out;
  }

  std::size_t events_seen() const { return events_.size(); }
  // The payload of the first trigger after `seen` events; polls the bridge (a cheap command) so its
  // event lines are read. Stops the benchmark when none comes within 10 s.
  json::Value next_trigger(std::size_t seen) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (std::size_t k = seen; k < events_.size(); ++k)
        if (events_[k].name == "screenshot-shortcut-triggered") return events_[k].payload;
      if (std::chrono::steady_clock::now() > end) die("no screenshot trigger after the key press");
      command("get_capture_diagnostics_status");
      std::this_thread::sleep_for(5ms);
    }
  }

  std::vector<json::Value> timeline(const std::string& capture_id, std::string* error) {
    return testing::capture_timeline(
        [this](const std::string& name, const json::Value& args) { return command(name, args); }, capture_id, error);
  }

 private:
  testing::BridgeSession bridge_;
  int id_ = 0;
  std::vector<testing::BridgeEvent> events_;
};

std::string text_field(const json::Value& v, const char* key) {
  const json::Value* f = v.get(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// One capture's figures, wall-clock milliseconds.
struct Capture {
  double total = 0;
  std::map<std::string, double> stages;   // by kSegments' names
  std::map<std::string, double> details;  // by kDetails' names; absent when not known
  std::string text;
};

// The split, from the press to the paint: each segment's name and the log stage that ends it ("" for
// the paint).
const std::vector<std::pair<std::string, std::string>> kSegments = {
    {"shortcut", "listener_received"}, {"selection", "tool_invoked"}, {"save", "image_persist_finished"},
    {"before_ocr", "ocr_started"},     {"ocr", "ocr_completed"},     {"record", "history_create_completed"},
    {"paint", ""},
};

// Finer steps inside the segments, printed with them (no targets):
//   key: the press to the native side's shortcut_pressed;
//   frozen: wait_started to wait_finished, the screen grabbed and frozen;
//   window: tool_invoke_started to the selector page's time origin (its window and web view made,
//     the web view in a web process of its own);
//   load: from there to the end of its DOMContentLoaded (the page's scripts read and run);
//   render: from there to the selector in its document (the capture's context asked, the selector
//     rendered);
//   focus: from there to the window focused (first paint reported, main window moved, focus given);
//   confirm: from there to tool_invoked (the drag and Enter, the region cut out, the windows closed);
//   refresh: history_create_completed to the new row in the list's document;
//   frame: from there to the frame that paints it.
const std::vector<std::string> kDetails = {"key",   "frozen",  "window",  "load", "render",
                                           "focus", "confirm", "refresh", "frame"};

std::string figures(const std::map<std::string, double>& values, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    auto it = values.find(name);
    out += it == values.end() ? fmt::format(" {} ?,", name) : fmt::format(" {} {:.0f},", name, it->second);
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::vector<std::string> segment_names() {
  std::vector<std::string> names;
  for (const auto& [name, stage] : kSegments) names.push_back(name);
  return names;
}

Capture capture_once(Application& app, const std::string& display, int n) {
  std::string watch = kWatch;
  watch.replace(watch.find("EXPECTED"), 8, json::to_compact(json::Value(kExpectedText)));
  app.page(watch, "watch");

  const std::size_t seen = app.events_seen();
  const double pressed = wall_ms();
  if (const std::string e = testing::press_combination(display, {"Super_L", "Alt_L", "c"}); !e.empty())
    die("XTest: " + e);
  const json::Value trigger = app.next_trigger(seen);
  const std::string id = text_field(trigger, "captureId");
  if (id.empty()) die("a trigger without capture id: " + json::to_compact(trigger));

  // The selector window is made a moment after the trigger: until it is, the eval has no window.
  const std::string selector = "frozen-capture-" + id + "-0";
  const std::string select = replaced(
      replaced(replaced(replaced(std::string(kSelect), "X0", kLeft), "Y0", kTop), "X1", kRight), "Y1", kBottom);
  json::Value chosen;
  for (const auto end = std::chrono::steady_clock::now() + 15s;;) {
    std::string error;
    chosen = app.eval(selector, select, &error);
    if (error.empty()) break;
    // The confirm closes the window, which now and then takes the script's answer with it.
    if (error.find("closed") != std::string::npos) {
      chosen = json::Value();
      break;
    }
    if (std::chrono::steady_clock::now() > end) die("the selector of " + id + " took no selection: " + error);
    std::this_thread::sleep_for(5ms);
  }
  if (const json::Value* e = chosen.get("error")) die("selector of " + id + ": " + json::to_compact(*e));

  const json::Value row = app.page(kPainted, "the new row");
  const double painted = number_at(row, "paintedAt");

  // The capture's stages, once its final outcome is in the log.
  std::vector<json::Value> events;
  std::optional<json::Value> final_event;
  for (const auto end = std::chrono::steady_clock::now() + 20s; !final_event;) {
    std::string error;
    events = app.timeline(id, &error);
    for (const auto& e : events)
      if (text_field(e, "stage") == "final_outcome") final_event = e;
    if (final_event) break;
    if (std::chrono::steady_clock::now() > end) die("no final outcome of " + id + (error.empty() ? "" : ": " + error));
    std::this_thread::sleep_for(50ms);
  }
  if (text_field(*final_event, "outcome") != "completed")
    die("capture " + id + " ended " + json::to_compact(*final_event));
  if (text_field(*final_event, "recordId") != text_field(row, "recordId"))
    die("the painted row " + text_field(row, "recordId") + " is not the record of " + json::to_compact(*final_event));
  std::map<std::string, double> at;
  for (const auto& e : events) {
    const std::string stage = text_field(e, "stage");
    const double ms = number_at(e, "timestampMs");
    if (!stage.empty() && ms >= 0 && !at.contains(stage)) at[stage] = ms;
  }
  auto stage_at = [&](const std::string& stage) {
    if (!at.contains(stage)) die("no " + stage + " in the log of " + id);
    return at[stage];
  };

  Capture c;
  c.total = painted - pressed;
  c.text = text_field(row, "text");
  double from = pressed;
  for (const auto& [name, stage] : kSegments) {
    const double to = stage.empty() ? painted : stage_at(stage);
    c.stages[name] = to - from;
    from = to;
  }
  if (at.contains("shortcut_pressed")) c.details["key"] = at["shortcut_pressed"] - pressed;
  c.details["frozen"] = stage_at("wait_finished") - stage_at("wait_started");
  if (chosen.is_object()) {
    c.details["window"] = number_at(chosen, "startAt") - stage_at("tool_invoke_started");
    if (number_at(chosen, "loadedAt") > 0) {
      c.details["load"] = number_at(chosen, "loadedAt") - number_at(chosen, "startAt");
      c.details["render"] = number_at(chosen, "shownAt") - number_at(chosen, "loadedAt");
    }
    c.details["focus"] = number_at(chosen, "readyAt") - number_at(chosen, "shownAt");
    c.details["confirm"] = stage_at("tool_invoked") - number_at(chosen, "readyAt");
  }
  c.details["refresh"] = number_at(row, "seenAt") - stage_at("history_create_completed");
  c.details["frame"] = painted - number_at(row, "seenAt");

  std::fprintf(stderr, "capture %d%s: %.1f ms;%s; detail:%s\n", n, n == 0 ? " (first)" : "", c.total,
               figures(c.stages, segment_names()).c_str(), figures(c.details, kDetails).c_str());
  return c;
}

// The figures set the bench's wall clock against the page's: stops the benchmark unless a reading
// of the page's clock falls within the time its eval took (1 ms of rounding either side).
void check_page_clock(Application& app) {
  std::string seen;
  for (int i = 0; i < 20; ++i) {
    const double before = wall_ms();
    const double page = number_at(app.page("return { now: epoch() };", "clock"), "now");
    const double after = wall_ms();
    if (page >= before - 1 && page <= after + 1) return;
    seen += fmt::format(" {:.1f} in [0, {:.1f}]", page - before, after - before);
  }
  die("the page's clock is not the bench's:" + seen);
}

// The medians of `values` (one map a capture) by `names`, also set as the counters
// "<prefix><name>_ms_p50".
std::map<std::string, double> medians(const std::vector<std::map<std::string, double>>& values,
                                      const std::vector<std::string>& names, benchmark::State& state,
                                      const std::string& prefix) {
  std::map<std::string, double> out;
  for (const auto& name : names) {
    std::vector<double> v;
    for (const auto& m : values)
      if (auto it = m.find(name); it != m.end()) v.push_back(it->second);
    if (v.empty()) continue;
    out[name] = percentile(v, 0.5);
    state.counters[prefix + name + "_ms_p50"] = out[name];
  }
  return out;
}

void BM_CaptureRoad(benchmark::State& state) {
  // The screen of a common laptop or desktop monitor, not the tests' shared one.
  testing::XDisplay x = testing::start_xvfb("1920x1080x24");
  if (!x.error.empty()) die("Xvfb: " + x.error);
  Capture first;
  std::vector<Capture> later;
  for (auto _ : state) {
    const fs::path home = make_scratch("capture-road-home");
    const fs::path data = make_scratch("capture-road-data");
    const fs::path cache = make_scratch("capture-road-cache");
    if (const std::string e = testing::paint_text_desktop(x.name, 1920, 1080, kDesktop, home); !e.empty())
      die("desktop: " + e);
    testing::write_file(data / "settings.json",
                        R"({"language":"en_US","theme":"light","freeze_on_screenshot":true,)"
                        R"("macos_hide_on_screenshot":true,"capture_diagnostics_enabled":true,)"
                        R"("screenshot_dedup_enabled":false})");
    {
      Application app(home, x.name, data, cache);
      app.page(kBoot, "boot");
      check_page_clock(app);
      // The window as a person finds it a moment after the start, its first load done.
      std::this_thread::sleep_for(2s);
      for (int n = 0; n <= kCaptures; ++n) {
        Capture c = capture_once(app, x.name, n);
        if (n == 0) {
          std::fprintf(stderr, "the new row reads: %s\n", c.text.c_str());
          first = std::move(c);
        } else {
          later.push_back(std::move(c));
        }
        // A person takes the next screenshot some time later; the list's refreshes have ended by then.
        std::this_thread::sleep_for(500ms);
      }
    }
    remove_scratch(home);
    remove_scratch(data);
    remove_scratch(cache);
  }
  kill(x.server, SIGTERM);
  waitpid(x.server, nullptr, 0);

  std::vector<double> totals;
  std::vector<std::map<std::string, double>> stages, details;
  for (const auto& c : later) {
    totals.push_back(c.total);
    stages.push_back(c.stages);
    details.push_back(c.details);
  }
  const auto stage_p50 = medians(stages, segment_names(), state, "stage_");
  const auto detail_p50 = medians(details, kDetails, state, "detail_");
  std::fprintf(stderr, "captures on %d cores: first %.1f ms, p50 %.1f ms, max %.1f ms (%zu after the first)\n",
               usable_cores(), first.total, percentile(totals, 0.5), percentile(totals, 1.0), later.size());
  std::fprintf(stderr, "stages p50:%s\ndetail p50:%s\n", figures(stage_p50, segment_names()).c_str(),
               figures(detail_p50, kDetails).c_str());
  state.counters["capture_ms_first"] = first.total;
  state.counters["capture_ms_p50"] = percentile(totals, 0.5);
  state.counters["capture_ms_max"] = percentile(totals, 1.0);
  state.counters["cores"] = usable_cores();
}
BENCHMARK(BM_CaptureRoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
