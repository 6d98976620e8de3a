// The main window on a store of 100,000 image records (the record-pages benchmark's data), under
// Xvfb through `tovaline bridge --gui`, measured in the page with performance.now() through `eval`.
// Each run starts a new process on the same store; the first run, with an empty shader cache, is
// reported on its own (first_page_ms_cold_cache), the figures are of the later runs.
//
// first_page_ms: from the start of the main window's first load (the page's time origin) to the
//   first frame after the History list's first rows are in the document: the rows of the window's
//   first frame, which the entry draws from its first reads before the page module is loaded, or
//   the list's own when the page drew first (each run's line says which).
// live_list_ms: the same for the list's own rows, the page's first frame, from which on every
//   row and control acts.
// first_page_from_start_ms: the same frame, from the moment the benchmark started the process (the
//   page's time origin is a wall-clock time; so is the start).
// bare_first_paint_from_start_ms, first_paint_ratio_to_bare: the engine's own floor on this machine,
//   WebKitGTK's MiniBrowser showing a local document of 50 static rows without script (see BareView),
//   started on the same display, with the same environment and shader cache, in pairs with the
//   window's runs (the order within a pair alternates, so a drift of the machine's load falls on
//   both). A page without script cannot time itself, so its first paint is seen from outside: the
//   benchmark reads one column of the screen every millisecond until the rows' colour (a colour
//   nothing else on the screen has) appears there, i.e. the frame is on the display. Ours is taken
//   in the page as before (the next frame's start after the rows' frame was painted), a step
//   earlier than the display shows it: the bare view's figure holds that step and up to a
//   millisecond of reading more than ours, a few milliseconds in the window's favour.
// floor_first_paint_from_start_ms_median, floor_ratio_to_bare, window_ratio_to_floor: the stack's own
//   floor, the same MiniBrowser on a page of React and Ant Design alone drawing the window's
//   components and fifty rows in the bare page's colour (see write_floor_page), its rows seen on the
//   display as the bare view's, in the same pairs: the lowest ratio the window can reach with its
//   front-end stack, and what the application adds to it.
// react_floor_first_paint_from_start_ms_median, react_floor_ratio_to_bare: the same page drawn by
//   React alone, plain elements in place of Ant Design's components, in the same pairs: what the
//   component library costs over React itself (floor_over_react_floor_ms).
// window_ratio_to_bare (the headline), live_list_from_start_ms_median: the window a person can use
//   (title bar buttons, search box, filter bar and the live list, the page's own first frame) from
//   the process start, against the same bare view's first paint. Target: median ≤ 1.5× the bare
//   view's median. first_paint_ratio_to_bare is the first rows' figure beside it.
// start_*_median, page_origin_from_start_ms_median: where the time goes: the page origin after the
//   process start, then the steps the page marks (ui/src/boot/marks.js), each from the one before:
//   the entry module runs (the preloaded chunks fetched and evaluated), the first frame is on
//   screen, the page module's chunks start evaluating (fetched and compiled until then), they are
//   evaluated (page_chunks_eval_ms: their own code, the rest waits between them), the page is handed
//   to React, its first commit (render, styles, layout effects), the live list's rows painted.
// next_page_ms: while the list is scrolled 20 rows a frame to row 5,000, from the frame that asks
//   for each further page (its drawn rows come within the list's prefetch distance of the end) to
//   the first frame after its rows were added. Target: ≤ 50 ms (p50 and max reported).
// max_frame_gap_ms, frames_over_50ms: the longest time between two animation frames during that
//   scroll, and how many exceeded 50 ms. A frame gap holds the page's main-thread work AND the
//   compositing and rasterisation of the frame in the web process's other threads (under Xvfb with
//   Mesa's software GL, most of it), so it is an upper bound of a main-thread task.
//   idle_frame_gap_ms_*: the same gaps over 60 frames of the list at rest just before, for what the
//   machine and the display take without any work of the page.
// main_thread_ms_max, main_thread_ms_p99, main_thread_over_50ms: the main-thread work of each scroll
//   step, which is what the target (no main-thread task over 50 ms) is about: the dispatch of the
//   scroll event with the list's render (from a capturing listener on the document to the end of the
//   list's own listeners), the style and layout it calls for (forced there by reading a layout
//   value; the per-run line splits style from layout), and the animation-frame callback of the
//   step. Not in it: the recording of the paint after the frame's callbacks and the render of an
//   arriving page in its own task (not observable from the page without changing the application).
// WEBKIT_DISABLE_COMPOSITING_MODE: when the environment does not set it, the bench sets it to 1 for
//   the application. The application turns WebKit's accelerated compositing off itself (under Xvfb
//   WebKit otherwise composites through Mesa's llvmpipe software GL, which costs more than the
//   page's own work per frame: on a loaded 8-core machine, every scroll frame over 50 ms and the
//   next page at ~170 ms p50 with it, about one frame in ten and ~80 ms without), so the variable
//   only matters for builds from before that.
// app_rss_mb, web_rss_mb: VmRSS of the application process and of its WebKit web process after the
//   first page (no target; reported).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench_support.h"
#include "window_bench.h"
#include "core/json.h"
#include "record_pages_data.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::die;
using tova::bench::as_number;
using tova::bench::kPageHelpers;
using tova::bench::percentile;
using tova::bench::remove_scratch;
using tova::bench::replaced;
using tova::bench::make_scratch;
using tova::bench::number_at;
using tova::bench::status_field;
namespace fs = std::filesystem;

// The first run starts with an empty shader cache (see below); the figures are of the others.
// Each run is a pair, the window and the bare view, in turns which of them goes first.
constexpr int kRuns = 6;

// The steps of the start after the page's origin, as counters (start_<name>_median): each from the
// one before (see kFirstPage and ui/src/boot/marks.js).
constexpr const char* kSteps[] = {"1_entry_ms",         "2_first_frame_ms", "3_page_fetch_compile_ms", "4_page_evaluate_ms",
                                  "5_page_mount_ms",    "6_first_commit_ms", "7_live_paint_ms"};

// Waits for the first rows of the History list, then reads the load's figures. The first rows on
// screen are those of the window's first frame (drawn by the entry from its first reads while the
// page module loads) or, when the page drew first, the list's own; `live` is the first frame after
// the list's own rows are in the document, which is also where the scroll below starts.
constexpr const char* kFirstPage = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
const end = performance.now() + 30000;
const liveRows = () => document.querySelectorAll('#browse-panel-history [data-record-id]').length;
let rows = 0;
let pane = -1;
let byFirstFrame = false;
for (;;) {
  if (pane < 0 && document.querySelector('#browse-panel-history [role=listbox]')) pane = performance.now();
  const early = document.querySelectorAll('.first-frame [data-record-id]').length;
  rows = Math.max(early, liveRows());
  byFirstFrame = early > 0;
  if (rows > 0 || performance.now() > end) break;
  await frame();
}
// The rows found in this frame are painted at its end: the next frame starts after that paint.
const painted = await frame();
let live = -1;
for (let found = liveRows() > 0; performance.now() < end; found = liveRows() > 0) {
  if (pane < 0 && document.querySelector('#browse-panel-history [role=listbox]')) pane = performance.now();
  if (found) {
    live = await frame();
    break;
  }
  await frame();
}
const nav = performance.getEntriesByType('navigation')[0];
// The start's steps the page marks (ui/src/boot/marks.js), and the chunks of the page module: the
// first one's evaluation start (before it, they were fetched and compiled) and their evaluation
// time together (each chunk's body, marked by the build at its start and end).
const marks = {};
const chunkStart = {};
let pageChunks = -1;
let pageChunksEval = 0;
for (const m of performance.getEntriesByType('mark')) {
  if (!m.name.startsWith('tovaline:')) continue;
  const name = m.name.slice('tovaline:'.length);
  if (name.startsWith('chunk:')) chunkStart[name.slice(6)] = m.startTime;
  else if (name.startsWith('chunk-end:')) {
    const start = chunkStart[name.slice(10)];
    if (start !== undefined && marks['first-frame'] !== undefined && start >= marks['first-frame']) {
      if (pageChunks < 0) pageChunks = start;
      pageChunksEval += m.startTime - start;
    }
  } else if (marks[name] === undefined) marks[name] = m.startTime;
}
const step = (name) => marks[name] ?? -1;
return { boot: step('boot'), firstReads: step('first-reads'), firstFrame: step('first-frame'), pageChunks, pageChunksEval,
         pageLoaded: step('page-loaded'), render: step('render'), pageDrawn: step('page-drawn'),
         origin: performance.timeOrigin, painted: rows > 0 ? painted : -1, live, rows, byFirstFrame, pane,
         domContentLoaded: nav ? nav.domContentLoadedEventEnd : -1, loadEnd: nav ? nav.loadEventEnd : -1 };
)JS";

// Scrolls the list to row 5,000, 20 rows a frame, noting every frame's time. A page is asked for in
// the frame whose drawn rows first come within 20 rows of the end (the list's own prefetch
// distance); its paint is the first frame after its rows were added. Custom-scheme calls leave no
// resource timing entries, so the request is taken from the drawn rows.
constexpr const char* kScroll = R"JS(
const list = document.querySelector('#browse-panel-history [role=listbox]');
if (!list) return { error: 'no list' };
const inner = list.firstElementChild;
const rowHeight = document.querySelector('#browse-panel-history [data-record-id]').offsetHeight;
const target = 5000 * rowHeight;
const frames = [];
const pages = [];
let rows = Math.round(inner.offsetHeight / rowHeight);
let asked = null;
let added = null;
const lastDrawn = () => {
  let last = -1;
  for (const row of inner.querySelectorAll('[data-record-id]')) {
    const m = /translateY\(([-\d.]+)px\)/.exec(row.style.transform);
    if (m) last = Math.max(last, Math.round(Number(m[1]) / rowHeight));
  }
  return last;
};
// The main-thread work of each scroll step: the scroll event's dispatch (the list renders its rows
// in its own listener) with the style and layout it leaves, then the step's frame callback.
let scrollStart = -1;
let scrollWork = 0;
let layoutWork = 0;
let styleWork = 0;
const onScrollStart = () => { scrollStart = performance.now(); };
const onScrollEnd = () => {
  if (scrollStart < 0) return;
  const rendered = performance.now();
  void getComputedStyle(inner).color;  // the style of the new rows, now rather than before the paint
  const styled = performance.now();
  void inner.offsetHeight;  // and their layout
  const done = performance.now();
  styleWork += styled - rendered;
  scrollWork += done - scrollStart;
  layoutWork += done - rendered;
  scrollStart = -1;
};
document.addEventListener('scroll', onScrollStart, true);
list.addEventListener('scroll', onScrollEnd);
const work = [];
// The frames of the list at rest first: what the page and the display take without any scrolling.
const idle = [];
for (let i = 0, last = await new Promise((r) => requestAnimationFrame(r)); i < 60; i++) {
  const now = await new Promise((r) => requestAnimationFrame(r));
  idle.push(now - last);
  last = now;
}
const deadline = performance.now() + 120000;
await new Promise((resolve) => {
  const step = () => {
    const now = performance.now();
    frames.push([now, rows]);
    if (added !== null) {
      pages.push({ asked: added.asked, added: added.at, painted: now, rows });
      added = null;
    }
    const height = Math.round(inner.offsetHeight / rowHeight);
    if (height !== rows) {
      added = { at: now, asked: asked ?? -1 };
      rows = height;
      asked = null;
    }
    if (asked === null && lastDrawn() >= rows - 20) asked = now;
    if (list.scrollTop + list.clientHeight >= target || now > deadline) {
      resolve();
      return;
    }
    list.scrollTop = Math.min(list.scrollTop + 20 * rowHeight, target);
    work.push([scrollWork + performance.now() - now, rows, layoutWork, styleWork]);
    scrollWork = 0;
    layoutWork = 0;
    styleWork = 0;
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
});
document.removeEventListener('scroll', onScrollStart, true);
list.removeEventListener('scroll', onScrollEnd);
return { idle, frames, work, pages, rows, reached: list.scrollTop + list.clientHeight >= target };
)JS";

double rss_mb(pid_t pid) {
  const std::string v = status_field(pid, "VmRSS");  // "123456 kB"
  return v.empty() ? -1 : std::stod(v) / 1024.0;
}

// The application (our child running the executable) and its WebKit web process (a descendant).
std::pair<pid_t, pid_t> app_and_web_process() {
  pid_t app = -1;
  for (pid_t c : tova::bench::children(getpid()))
    if (status_field(c, "Name") == "tovaline") app = c;
  if (app < 0) return {-1, -1};
  std::vector<pid_t> todo{app};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : tova::bench::children(p)) {
      if (status_field(c, "Name").rfind("WebKitWebProces", 0) == 0) return {app, c};
      todo.push_back(c);
    }
  }
  return {app, -1};
}

using tova::bench::wall_ms;

// One bare view's first paint of `page` from its process start (see the header), in a home of its
// own; stops the benchmark when its rows never show.
double bare_first_paint(const std::string& display, const fs::path& page, const fs::path& cache) {
  const fs::path home = make_scratch("main-window-bare-home");
  double painted = -1;
  {
    const double started = wall_ms();
    tova::bench::BareView bare(home, display, page, cache);
    if (!bare.wait_painted(display)) die("the bare web view painted no rows");
    painted = wall_ms() - started;
  }
  remove_scratch(home);
  return painted;
}

BenchStore& store() {
  return tova::bench::application_store([](BenchStore& s) { tova::bench::seed_record_pages_store(s, "main-window"); });
}

void BM_MainWindowHistory(benchmark::State& state) {
  const std::string display = tova::bench::x_display();
  const fs::path data = store().dir;
  std::vector<double> first_page, live_page, from_start, next_page, gaps, idle_gaps, main_thread, app_rss, web_rss;
  std::vector<double> bare_from_start, floor_from_start, react_floor_from_start, pair_ratio, live_from_start,
      live_pair_ratio, origin_from_start;
  std::map<std::string, std::vector<double>> step_ms;
  double first_page_cold = -1;
  double bare_cold = -1;
  int over_50 = 0;
  int main_over_50 = 0;
  // One shader cache for every run (see start_window).
  const fs::path cache = make_scratch("main-window-cache");
  const fs::path bare_dir = make_scratch("main-window-bare");
  const fs::path bare_page = tova::bench::write_bare_page(bare_dir);
  const fs::path floor_page = tova::bench::write_floor_page(bare_dir, TOVALINE_NODE, TOVALINE_SOURCE_DIR);
  const fs::path react_floor_page = tova::bench::react_floor_page(bare_dir);
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const fs::path home = make_scratch("main-window-home");
      double bare = -1;
      double floor = -1;
      double react_floor = -1;
      const auto bare_run = [&] {
        bare = bare_first_paint(display, bare_page, cache);
        floor = bare_first_paint(display, floor_page, cache);
        react_floor = bare_first_paint(display, react_floor_page, cache);
        std::fprintf(stderr,
                     "run %d: bare web view painted %.1f ms from the process start, the floor page %.1f ms, React's "
                     "own %.1f ms\n",
                     run, bare, floor, react_floor);
      };
      if (run % 2 == 1) bare_run();
      {
        const double started = wall_ms();
        auto bridge = tova::bench::start_window(home, display, data, cache);
        int id = 0;
        auto eval = [&](const char* script) { return tova::bench::eval_in_window(bridge, ++id, script); };
        const json::Value first = eval(kFirstPage);
        if (number_at(first, "painted") < 0 || number_at(first, "live") < 0)
          die("the History list painted no rows: " + json::to_compact(first));
        const auto [app, web] = app_and_web_process();
        const double app_mb = app > 0 ? rss_mb(app) : -1;
        const double web_mb = web > 0 ? rss_mb(web) : -1;
        std::fprintf(stderr,
                     "run %d: first page %.1f ms (%s; DOMContentLoaded %.1f, load %.1f, list drawn %.1f, its rows "
                     "painted %.1f), %g rows, app %.0f MB, web %.0f MB\n",
                     run, number_at(first, "painted"),
                     first.get("byFirstFrame") && first.get("byFirstFrame")->as_bool() ? "the first frame's rows" : "the list's rows",
                     number_at(first, "domContentLoaded"), number_at(first, "loadEnd"), number_at(first, "pane"),
                     number_at(first, "live"), number_at(first, "rows"), app_mb, web_mb);
        const double since_start = number_at(first, "origin") + number_at(first, "painted") - started;
        const double live_since_start = number_at(first, "origin") + number_at(first, "live") - started;
        // Where the time after the page's origin goes (see kFirstPage), each step from the one before.
        const double steps[] = {number_at(first, "boot"),       number_at(first, "firstFrame"), number_at(first, "pageChunks"),
                                number_at(first, "pageLoaded"), number_at(first, "render"),     number_at(first, "pageDrawn"),
                                number_at(first, "live")};
        std::fprintf(stderr,
                     "run %d: from the process start: page origin %.1f ms, first rows %.1f ms, the window with its live "
                     "list %.1f ms\n"
                     "run %d: after the origin: entry runs %.1f; first frame on screen +%.1f; page chunks start "
                     "evaluating +%.1f (fetched and compiled meanwhile); evaluated +%.1f (%.1f of it their own code); "
                     "handed to React +%.1f; first commit +%.1f (render, styles, layout effects); live list painted "
                     "+%.1f\n",
                     run, number_at(first, "origin") - started, since_start, live_since_start, run, steps[0],
                     steps[1] - steps[0], steps[2] - steps[1], steps[3] - steps[2], number_at(first, "pageChunksEval"),
                     steps[4] - steps[3], steps[5] - steps[4], steps[6] - steps[5]);
        if (run == 0) {
          first_page_cold = number_at(first, "painted");
        } else {
          first_page.push_back(number_at(first, "painted"));
          live_page.push_back(number_at(first, "live"));
          from_start.push_back(since_start);
          live_from_start.push_back(live_since_start);
          origin_from_start.push_back(number_at(first, "origin") - started);
          for (std::size_t i = 0; i < std::size(kSteps); ++i)
            step_ms[kSteps[i]].push_back(i == 0 ? steps[0] : steps[i] - steps[i - 1]);
          step_ms["page_chunks_eval_ms"].push_back(number_at(first, "pageChunksEval"));
          app_rss.push_back(app_mb);
          web_rss.push_back(web_mb);
        }

        if (run > 0) {
          const json::Value scroll = eval(kScroll);
          if (scroll.get("error")) die("scroll: " + json::to_compact(scroll));
          const auto& frames = scroll.get("frames")->as_array();
          std::vector<std::string> long_frames;
          for (std::size_t i = 1; i < frames.size(); ++i) {
            const double gap = as_number(frames[i].as_array()[0]) - as_number(frames[i - 1].as_array()[0]);
            gaps.push_back(gap);
            if (gap > 50) {
              ++over_50;
              long_frames.push_back(fmt::format("{:.0f}ms@{:.0f}rows", gap, as_number(frames[i - 1].as_array()[1])));
            }
          }
          for (const auto& g : scroll.get("idle")->as_array()) idle_gaps.push_back(as_number(g));
          std::vector<std::string> long_work;
          double run_work_max = 0;
          std::vector<double> run_work, run_layout, run_style;
          for (const auto& w : scroll.get("work")->as_array()) {
            const double ms = as_number(w.as_array()[0]);
            main_thread.push_back(ms);
            run_work.push_back(ms);
            run_layout.push_back(as_number(w.as_array()[2]));
            run_style.push_back(as_number(w.as_array()[3]));
            run_work_max = std::max(run_work_max, ms);
            if (ms > 50) {
              ++main_over_50;
              long_work.push_back(fmt::format("{:.0f}ms@{:.0f}rows", ms, as_number(w.as_array()[1])));
            }
          }
          std::fprintf(stderr, "run %d: main-thread work per scroll step: p50 %.1f ms (style and layout p50 %.1f ms, of it style %.1f ms), max %.1f ms, over 50 ms: %s\n",
                       run, percentile(run_work, 0.5), percentile(run_layout, 0.5), percentile(run_style, 0.5), run_work_max,
                       fmt::format("{}", fmt::join(long_work, " ")).c_str());
          std::vector<double> run_pages;
          const auto& pages = scroll.get("pages")->as_array();
          for (const auto& p : pages)
            if (number_at(p, "asked") >= 0) run_pages.push_back(number_at(p, "painted") - number_at(p, "asked"));
          next_page.insert(next_page.end(), run_pages.begin(), run_pages.end());
          std::fprintf(stderr,
                       "run %d: scrolled to row %g (%s) in %zu frames; %zu pages timed, p50 %.1f ms, max %.1f ms; "
                       "frames over 50 ms: %s\n",
                       run, number_at(scroll, "rows"), scroll.get("reached")->as_bool() ? "reached" : "NOT reached",
                       frames.size(), run_pages.size(), percentile(run_pages, 0.5), percentile(run_pages, 1.0),
                       fmt::format("{}", fmt::join(long_frames, " ")).c_str());
          if (run_pages.empty()) die("no page was timed while scrolling");
        }
      }
      remove_scratch(home);
      if (run % 2 == 0) bare_run();
      if (run == 0) {
        bare_cold = bare;
      } else {
        bare_from_start.push_back(bare);
        floor_from_start.push_back(floor);
        react_floor_from_start.push_back(react_floor);
        pair_ratio.push_back(from_start.back() / bare);
        live_pair_ratio.push_back(live_from_start.back() / bare);
        std::fprintf(stderr, "run %d: window with its live list / bare view %.2f (first rows %.2f)\n", run,
                     live_pair_ratio.back(), pair_ratio.back());
      }
    }
  }
  remove_scratch(cache);
  remove_scratch(bare_dir);
  const double ours = percentile(from_start, 0.5);
  const double theirs = percentile(bare_from_start, 0.5);
  const double window = percentile(live_from_start, 0.5);
  for (const auto& [name, v] : step_ms) state.counters["start_" + name + "_median"] = percentile(v, 0.5);
  std::fprintf(stderr,
               "after the page origin (medians, ms): entry runs %.1f, first frame +%.1f, page chunks start +%.1f, "
               "evaluated +%.1f (own code %.1f), handed to React +%.1f, first commit +%.1f, live list painted +%.1f; "
               "page origin %.1f ms after the process start\n",
               percentile(step_ms["1_entry_ms"], 0.5), percentile(step_ms["2_first_frame_ms"], 0.5),
               percentile(step_ms["3_page_fetch_compile_ms"], 0.5), percentile(step_ms["4_page_evaluate_ms"], 0.5),
               percentile(step_ms["page_chunks_eval_ms"], 0.5), percentile(step_ms["5_page_mount_ms"], 0.5),
               percentile(step_ms["6_first_commit_ms"], 0.5), percentile(step_ms["7_live_paint_ms"], 0.5),
               percentile(origin_from_start, 0.5));
  std::fprintf(stderr,
               "the window with its live list from the process start, median of %zu pairs: %.1f ms (%.1f-%.1f), bare "
               "view %.1f ms (%.1f-%.1f): %.2fx (pairs %.2f-%.2f, target <= 1.5x); first rows %.1f ms (%.1f-%.1f): "
               "%.2fx (pairs %.2f-%.2f)\n",
               live_from_start.size(), window, percentile(live_from_start, 0), percentile(live_from_start, 1.0), theirs,
               percentile(bare_from_start, 0), percentile(bare_from_start, 1.0), window / theirs,
               percentile(live_pair_ratio, 0), percentile(live_pair_ratio, 1.0), ours, percentile(from_start, 0),
               percentile(from_start, 1.0), ours / theirs, percentile(pair_ratio, 0), percentile(pair_ratio, 1.0));
  const double floor = percentile(floor_from_start, 0.5);
  std::fprintf(stderr,
               "the floor page (React and Ant Design, no code of ours) painted its rows %.1f ms (%.1f-%.1f) from the "
               "process start: %.2fx the bare view; the window with its live list %.2fx the floor\n",
               floor, percentile(floor_from_start, 0), percentile(floor_from_start, 1.0), floor / theirs, window / floor);
  const double react_floor = percentile(react_floor_from_start, 0.5);
  std::fprintf(stderr,
               "the same page drawn by React alone (plain elements, no Ant Design) painted its rows %.1f ms "
               "(%.1f-%.1f): %.2fx the bare view; Ant Design's components %.1f ms over it\n",
               react_floor, percentile(react_floor_from_start, 0), percentile(react_floor_from_start, 1.0),
               react_floor / theirs, floor - react_floor);
  state.counters["window_ratio_to_bare"] = window / theirs;
  state.counters["floor_first_paint_from_start_ms_median"] = floor;
  state.counters["floor_ratio_to_bare"] = floor / theirs;
  state.counters["window_ratio_to_floor"] = window / floor;
  state.counters["react_floor_first_paint_from_start_ms_median"] = react_floor;
  state.counters["react_floor_ratio_to_bare"] = react_floor / theirs;
  state.counters["floor_over_react_floor_ms"] = floor - react_floor;
  state.counters["window_ratio_to_bare_pair_median"] = percentile(live_pair_ratio, 0.5);
  state.counters["live_list_from_start_ms_median"] = window;
  state.counters["page_origin_from_start_ms_median"] = percentile(origin_from_start, 0.5);
  state.counters["bare_first_paint_ms_cold_cache"] = bare_cold;
  state.counters["bare_first_paint_from_start_ms_median"] = theirs;
  state.counters["first_paint_ratio_to_bare"] = ours / theirs;
  state.counters["first_paint_ratio_to_bare_pair_median"] = percentile(pair_ratio, 0.5);
  state.counters["first_page_ms_cold_cache"] = first_page_cold;
  state.counters["first_page_ms_median"] = percentile(first_page, 0.5);
  state.counters["first_page_ms_max"] = percentile(first_page, 1.0);
  state.counters["first_page_from_start_ms_median"] = percentile(from_start, 0.5);
  state.counters["live_list_ms_median"] = percentile(live_page, 0.5);
  state.counters["next_page_ms_p50"] = percentile(next_page, 0.5);
  state.counters["next_page_ms_max"] = percentile(next_page, 1.0);
  state.counters["max_frame_gap_ms"] = percentile(gaps, 1.0);
  state.counters["frame_gap_ms_p99"] = percentile(gaps, 0.99);
  state.counters["frames_over_50ms"] = over_50;
  state.counters["frames_scrolled"] = static_cast<double>(gaps.size());
  state.counters["main_thread_ms_max"] = percentile(main_thread, 1.0);
  state.counters["main_thread_ms_p99"] = percentile(main_thread, 0.99);
  state.counters["main_thread_ms_p50"] = percentile(main_thread, 0.5);
  state.counters["main_thread_over_50ms"] = main_over_50;
  state.counters["idle_frame_gap_ms_p50"] = percentile(idle_gaps, 0.5);
  state.counters["idle_frame_gap_ms_max"] = percentile(idle_gaps, 1.0);
  state.counters["app_rss_mb"] = percentile(app_rss, 0.5);
  state.counters["web_rss_mb"] = percentile(web_rss, 0.5);
}
BENCHMARK(BM_MainWindowHistory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
