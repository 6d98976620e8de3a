// The statistics drawer of the main window on a store of 100,000 records spread evenly over the
// last three years (image records, snippets and file references in turn), under Xvfb through
// `tovaline bridge --gui`, measured in the page with performance.now() through `eval` (the pattern
// of the main-window and settings-window benchmarks).
//
// open_ms_first: the first opening of each process, from the click on the title bar's statistics
//   button to the first frame after the chart's bars are in the document, for the drawer's default
//   period (30 days by day). The drawer's chunk is fetched on that click (the window has not been
//   idle long enough to have fetched it), so its load is inside.
// open_ms_3y_month, open_ms_30d_day: the later openings, for 3 years by month and 30 days by day in
//   turn, each from the click on the button to the first frame after the bars of the chart the
//   reply of that opening made are in the document (the storage statistics command is inside).
//   Before each opening the drawer was left showing the other period, so the chart that was on
//   screen before can never stand for the one measured.
// shown_ms_first, shown_ms: the part of the first and of the later openings up to the drawer being in
//   the document (the chunk's fetch and evaluation, for the first, and the drawer's own render); the
//   rest, to the bars, is the reply's wait and the chart's render (no targets; what the openings are
//   made of).
// first_chunks_wait_ms_p50, first_chunks_evaluate_ms_p50, first_chunks_done_ms_p50: the first
//   opening's chunks, from the click to the first one running (their fetch and compiling), their
//   bodies, and from the click to the last one's end.
// first_drawn_at_once: the share of first openings whose drawer held its bars in its first commit:
//   the statistics reply (sent by the button on the click) had come before the drawer was drawn, so
//   it did not wait for it.
// command_ms_3y_month, command_ms_30d_day: get_storage_stats alone for the two periods, called from
//   the page as the client calls it (no targets; what the openings are made of, besides the render).
// Each run starts a new process on the same store, with one shader cache for every run (as in the
// main-window benchmark), as a returning user's (see the settings-window benchmark: no introduction
// over the window). WEBKIT_DISABLE_COMPOSITING_MODE is set to 1 unless the environment sets
// it, as in the main-window benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "support/window_flow.h"
#include "window_bench.h"
#include "core/json.h"
#include "storage/db.h"
#include "storage/store.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::add_numbers;
using tova::bench::kPageHelpers;
using tova::bench::member;
using tova::bench::must;
using tova::bench::number_at;
using tova::bench::percentile;
using tova::bench::remove_scratch;
using tova::bench::replaced;
using tova::bench::make_scratch;
namespace fs = std::filesystem;

constexpr int kRecords = 100'000;
// The drawer's "3 years" period.
constexpr std::int64_t kSpanMs = std::int64_t{1095} * 86'400'000;
constexpr int kRuns = 3;
// Openings per process after the first, the two periods in turn.
constexpr int kOpens = 10;

// "YYYY-MM" of a UTC time in milliseconds.
std::string month_of(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

// Record i of the store: its kind is i % 3, its time evenly spaced over the three years up to
// `now_ms`; every tenth is archived in its own month.
Result<Unit, StorageError> populate(const db::Connection& conn, int first, int count, std::int64_t file_pk,
                                    std::int64_t now_ms) {
  TOVA_TRY(auto img, conn.prepare("INSERT INTO ocr_records(id, timestamp_ms, result, archived_month, sort_key, "
                                  "unknown_json, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, '{}', ?2, ?2)"));
  TOVA_TRY(auto paste, conn.prepare("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, "
                                    "byte_size, line_count, modified_at_ms, archived_month, unknown_json) "
                                    "VALUES (?1, 'text', ?2, ?3, ?4, 64, 1, ?5, ?6, '{}')"));
  TOVA_TRY(auto path, conn.prepare("INSERT INTO path_references(id, original_path, filename, byte_size, "
                                   "created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, 10, ?4, ?5, '{}')"));
  const std::int64_t start = now_ms - kSpanMs;
  for (int i = first; i < first + count; ++i) {
    const std::int64_t t = start + (std::int64_t{i} * 2 + 1) * kSpanMs / (std::int64_t{kRecords} * 2);
    const std::optional<std::string> month = i % 10 == 0 ? std::optional<std::string>(month_of(t)) : std::nullopt;
    switch (i % 3) {
      case 0:
        img.reset();
        TOVA_CHECK(img.bind(1, fmt::format("img-{:06d}", i)));
        TOVA_CHECK(img.bind(2, t));
        TOVA_CHECK(img.bind(3, fmt::format("recognised text of image {} with a few more words", i)));
        TOVA_CHECK(img.bind(4, month));
        TOVA_CHECK(img.bind(5, std::int64_t{i} + 1));
        TOVA_CHECK(img.run());
        break;
      case 1:
        paste.reset();
        TOVA_CHECK(paste.bind(1, fmt::format("paste-{:06d}", i)));
        TOVA_CHECK(paste.bind(2, fmt::format("pasted snippet {} and some more text", i)));
        TOVA_CHECK(paste.bind(3, file_pk));
        TOVA_CHECK(paste.bind(4, fmt::format("snippet-{}.txt", i)));
        TOVA_CHECK(paste.bind(5, t));
        TOVA_CHECK(paste.bind(6, month));
        TOVA_CHECK(paste.run());
        break;
      default:
        path.reset();
        TOVA_CHECK(path.bind(1, fmt::format("path-{:06d}", i)));
        TOVA_CHECK(path.bind(2, fmt::format("/home/user/projects/dir{}/file-{}.txt", i % 100, i)));
        TOVA_CHECK(path.bind(3, fmt::format("file-{}.txt", i)));
        TOVA_CHECK(path.bind(4, t));
        TOVA_CHECK(path.bind(5, month));
        TOVA_CHECK(path.run());
        break;
    }
  }
  return Unit{};
}

BenchStore& store() {
  return tova::bench::application_store([](BenchStore& s) {
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    tova::bench::seed_bench_store(s, "stats-drawer", [now_ms](Storage& st, std::int64_t file_pk) {
      for (int first = 0; first < kRecords; first += 10'000)
        must(run_write_transaction(st, [&](db::Connection& conn) { return populate(conn, first, 10'000, file_pk, now_ms); }),
             "populate");
    });
  });
}

// Waits for the window, takes the first opening, then OPENS openings of the two periods in turn.
// Before each, the drawer is switched to the period to be measured and closed as soon as it shows
// that period loading, before its reply can be drawn: the drawer keeps the period for its next
// opening while the chart it holds is still the other period's.
constexpr const char* kScript = R"JS(
const end = performance.now() + 30000;
const button = () => document.querySelector('.app-titlebar-tools button[aria-label="统计"], .app-titlebar-tools button[aria-label="Statistics"]');
while (!button() || document.querySelectorAll('#browse-panel-history [data-record-id]').length === 0) {
  if (performance.now() > end) return { error: 'no statistics button or no history rows' };
  await frame();
}
const PERIODS = {
  month: { range: ['3 年', '3 years'], titles: ['每月记录数', 'Records per month'] },
  day: { range: ['30 天', '30 days'], titles: ['每日记录数', 'Records per day'] },
};
const drawer = () => document.querySelector('.stats-drawer');
const chart = (period, busy) => [...document.querySelectorAll(`.stats-drawer section[aria-busy="${busy}"]`)]
  .find((s) => PERIODS[period].titles.includes(s.getAttribute('aria-label')));
// The bars of the chart of `period` drawn from a reply (not loading).
const bars = (period) => chart(period, false)?.querySelectorAll('.stats-bar').length ?? 0;
const open = async (period) => {
  await frame();
  const start = performance.now();
  button().click();
  let shown = -1;
  // Whether the drawer's first commit already held the bars (the reply had come before it).
  let atOnce = false;
  const seen = found(() => drawer() !== null).then(() => { shown = performance.now() - start; atOnce = bars(period) > 0; });
  await within(found(() => bars(period) > 0), 20000, `the ${period} chart was not drawn`);
  await seen;
  return [(await frame()) - start, bars(period), shown, start, atOnce];
};
const close = async () => {
  drawer().closest('.ant-drawer').querySelector('.ant-drawer-close').click();
  await within(found(() => drawer() === null), 10000, 'the drawer did not close');
  await frame();
};
const [first, firstBars, firstShown, firstStart, firstAtOnce] = await open('day');
if (document.querySelector('.onboarding-dialog .ant-modal')) return { error: 'the introduction opened over the window' };
const firstParts = chunksSince(firstStart);
const opens = { month: [], day: [] };
const shown = [];
const barCounts = { month: firstBars, day: firstBars };
for (let i = 0; i < OPENS; i++) {
  const period = i % 2 === 0 ? 'month' : 'day';
  const item = [...drawer().querySelectorAll('.ant-segmented-item')].find((el) => PERIODS[period].range.includes(el.textContent.trim()));
  if (!item) return { error: `no ${period} period` };
  item.click();
  // Loading: the drawer has taken the period (and told the button), the other period's chart is
  // still the one it holds.
  await within(found(() => chart(i % 2 === 0 ? 'day' : 'month', true) !== undefined), 10000, `${period} did not start loading`);
  await close();
  const [ms, count, shownMs] = await open(period);
  opens[period].push(ms);
  shown.push(shownMs);
  barCounts[period] = count;
}
// The command alone, called as the client calls it.
const origin = window.__TOVALINE_INTERNALS__?.origin || 'tovaline://localhost';
const command = async (granularity, rangeDays) => {
  const start = performance.now();
  const reply = await fetch(`${origin}/ipc/get_storage_stats`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ granularity, rangeDays, timezoneOffsetMinutes: new Date().getTimezoneOffset() }) });
  const value = await reply.json();
  if (!reply.ok) throw new Error(`get_storage_stats: ${JSON.stringify(value)}`);
  return performance.now() - start;
};
const commands = { month: [], day: [] };
for (let i = 0; i < OPENS; i++) {
  commands.month.push(await command('month', 1095));
  commands.day.push(await command('day', 30));
}
return { first, firstShown, firstParts, firstAtOnce: firstAtOnce ? 1 : 0, shown, opens, barCounts, commands };
)JS";

void BM_StatsDrawer(benchmark::State& state) {
  const std::string display = tova::bench::x_display();
  const fs::path data = store().dir;
  tova::testing::returning_user(data);
  const std::string script = replaced(std::string(kPageHelpers) + kScript, "OPENS", kOpens);
  std::vector<double> first, month, day, month_command, day_command, first_shown, shown;
  std::vector<double> first_wait, first_evaluate, first_done, first_at_once;
  const fs::path cache = make_scratch("stats-drawer-cache");
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const fs::path home = make_scratch("stats-drawer-home");
      {
        auto bridge = tova::bench::start_window(home, display, data, cache);
        const json::Value out = tova::bench::page_figures(bridge, 1, script, "stats drawer");
        std::vector<double> run_month, run_day;
        add_numbers(member(out, "opens"), "month", run_month);
        add_numbers(member(out, "opens"), "day", run_day);
        add_numbers(member(out, "commands"), "month", month_command);
        add_numbers(member(out, "commands"), "day", day_command);
        const double run_first = number_at(out, "first");
        const double run_first_shown = number_at(out, "firstShown");
        add_numbers(out, "shown", shown);
        const json::Value& counts = member(out, "barCounts");
        const json::Value& parts = member(out, "firstParts");
        std::fprintf(stderr, "run %d: first opening's chunks waited for %.1f ms, evaluated in %.1f ms, done at %.1f ms (%s)\n", run,
                     number_at(parts, "wait"), number_at(parts, "evaluate"), number_at(parts, "done"),
                     parts.get("names") ? parts.get("names")->as_string().c_str() : "");
        first_wait.push_back(number_at(parts, "wait"));
        first_evaluate.push_back(number_at(parts, "evaluate"));
        first_done.push_back(number_at(parts, "done"));
        first_at_once.push_back(number_at(out, "firstAtOnce"));
        std::fprintf(stderr, "run %d: first opening's drawer %s\n", run,
                     first_at_once.back() > 0 ? "drawn with its bars in its first commit" : "drawn loading first");
        std::fprintf(stderr,
                     "run %d: first opening %.1f ms (drawer shown at %.1f ms); 3 years by month p50 %.1f ms, max %.1f ms (%g bars); "
                     "30 days by day p50 %.1f ms, max %.1f ms (%g bars)\n",
                     run, run_first, run_first_shown, percentile(run_month, 0.5), percentile(run_month, 1.0),
                     number_at(counts, "month"), percentile(run_day, 0.5), percentile(run_day, 1.0),
                     number_at(counts, "day"));
        first.push_back(run_first);
        first_shown.push_back(run_first_shown);
        month.insert(month.end(), run_month.begin(), run_month.end());
        day.insert(day.end(), run_day.begin(), run_day.end());
      }
      remove_scratch(home);
    }
  }
  remove_scratch(cache);
  std::fprintf(stderr,
               "first opening: p50 %.1f ms, max %.1f ms; 3 years by month: p50 %.1f ms, max %.1f ms; "
               "30 days by day: p50 %.1f ms, max %.1f ms; the command alone p50 %.1f ms (3 years by month), "
               "%.1f ms (30 days by day); the drawer shown p50 %.1f ms (first opening), %.1f ms (later ones)\n",
               percentile(first, 0.5), percentile(first, 1.0), percentile(month, 0.5), percentile(month, 1.0),
               percentile(day, 0.5), percentile(day, 1.0), percentile(month_command, 0.5), percentile(day_command, 0.5),
               percentile(first_shown, 0.5), percentile(shown, 0.5));
  state.counters["open_ms_first_p50"] = percentile(first, 0.5);
  state.counters["open_ms_first_max"] = percentile(first, 1.0);
  state.counters["open_ms_3y_month_p50"] = percentile(month, 0.5);
  state.counters["open_ms_3y_month_max"] = percentile(month, 1.0);
  state.counters["open_ms_30d_day_p50"] = percentile(day, 0.5);
  state.counters["open_ms_30d_day_max"] = percentile(day, 1.0);
  state.counters["shown_ms_first_p50"] = percentile(first_shown, 0.5);
  state.counters["first_chunks_wait_ms_p50"] = percentile(first_wait, 0.5);
  state.counters["first_chunks_evaluate_ms_p50"] = percentile(first_evaluate, 0.5);
  state.counters["first_chunks_done_ms_p50"] = percentile(first_done, 0.5);
  double at_once = 0;
  for (double v : first_at_once) at_once += v;
  state.counters["first_drawn_at_once"] = first_at_once.empty() ? 0 : at_once / static_cast<double>(first_at_once.size());
  state.counters["shown_ms_p50"] = percentile(shown, 0.5);
  state.counters["command_ms_3y_month_p50"] = percentile(month_command, 0.5);
  state.counters["command_ms_30d_day_p50"] = percentile(day_command, 0.5);
}
BENCHMARK(BM_StatsDrawer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
