// The settings window of the main window, under Xvfb through `tovaline bridge --gui`, measured in
// the page with performance.now() through `eval` (the pattern of the main-window benchmark).
//
// open_ms: from the click on the title bar's gear to the first frame after the settings' controls
//   are in the document (the dialog loads the record when it opens, so the load is inside).
//   Target: ≤ 150 ms. The first opening of a process is reported on its own (open_ms_first), with
//   what it is made of: first_chunks_wait_ms, from the click to the first of the dialog's chunks
//   running (their fetch and compiling), first_chunks_evaluate_ms (their bodies),
//   first_chunks_done_ms (the click to the last one's end) and first_in_document_ms (to the controls
//   in the document, before the frame that paints them).
// save_ms: from the click on Save, with one switch changed, to the first frame after "saved" is
//   shown: the save_settings round trip, the load of the stored record that follows it, and the
//   render. Target: ≤ 50 ms.
// load_command_ms, save_command_ms: load_settings and save_settings alone, called from the page as
//   the client calls them, and save_in_document_ms: the save up to "saved" being in the document,
//   before the frame that paints it (no targets; what save_ms is made of).
// The application starts as a returning user's: on a first start the introduction opens over the
// window just after its first paint, and a click on the gear then would compete with its opening
// and its animation, which a person cannot do (its mask covers the gear).
// WEBKIT_DISABLE_COMPOSITING_MODE is set to 1 unless the environment sets it, as in the
// main-window benchmark (software GL under Xvfb costs more than the page's own work per frame).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/window_flow.h"
#include "window_bench.h"
#include "core/json.h"

namespace {

using namespace tova;
using tova::bench::add_numbers;
using tova::bench::as_number;
using tova::bench::kPageHelpers;
using tova::bench::member;
using tova::bench::number_at;
using tova::bench::percentile;
using tova::bench::remove_scratch;
using tova::bench::replaced;
using tova::bench::make_scratch;
namespace fs = std::filesystem;

constexpr int kOpens = 12;
constexpr int kSaves = 20;

// Opens and closes the settings `opens` times, then saves `saves` times with the tooltips switch
// flipped before each save.
constexpr const char* kScript = R"JS(
const end = performance.now() + 30000;
const gear = () => document.querySelector('.app-titlebar-tools button[aria-label="设置"], .app-titlebar-tools button[aria-label="Settings"]');
while (!gear()) {
  if (performance.now() > end) return { error: 'no settings button' };
  await frame();
}
const controls = () => document.querySelector('.settings-panel [data-setting="show_tooltips"] [role=switch]');
const opens = [];
let first = null;
for (let i = 0; i < OPENS; i++) {
  await frame();
  const start = performance.now();
  gear().click();
  await within(found(() => controls() !== null), 10000, 'the settings did not open');
  const inDocument = performance.now() - start;
  opens.push((await frame()) - start);
  if (i === 0) {
    if (document.querySelector('.onboarding-dialog .ant-modal')) return { error: 'the introduction opened over the window' };
    first = { ...chunksSince(start), inDocument };
  }
  document.querySelector('.settings-panel .settings-cancel').click();
  await within(found(() => controls() === null), 10000, 'the settings did not close');
  // The dialog's closing animation.
  await new Promise((r) => setTimeout(r, 400));
}
gear().click();
await within(found(() => controls() !== null), 10000, 'the settings did not open');
const saves = [];
const savesInDocument = [];
for (let i = 0; i < SAVES; i++) {
  controls().click();
  await within(found(() => document.querySelector('.settings-panel .settings-saved') === null
    && !document.querySelector('.settings-panel .settings-save').disabled), 10000, 'the change was not taken');
  await frame();
  const start = performance.now();
  document.querySelector('.settings-panel .settings-save').click();
  await within(found(() => document.querySelector('.settings-panel .settings-saved') !== null), 10000, 'the save did not end');
  savesInDocument.push(performance.now() - start);
  saves.push((await frame()) - start);
}
// The two commands alone, called as the client calls them, for what the save's figure is made of.
const origin = window.__TOVALINE_INTERNALS__?.origin || 'tovaline://localhost';
const ipc = async (command, args) => {
  const start = performance.now();
  const reply = await fetch(`${origin}/ipc/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  const value = await reply.json();
  if (!reply.ok) throw new Error(`${command}: ${JSON.stringify(value)}`);
  return [performance.now() - start, value];
};
const loads = [];
const calls = [];
for (let i = 0; i < SAVES; i++) {
  const [loadMs, record] = await ipc('load_settings', {});
  loads.push(loadMs);
  record.show_tooltips = !record.show_tooltips;
  calls.push((await ipc('save_settings', { settingsData: record }))[0]);
}
return { opens, first, saves, savesInDocument, loads, calls };
)JS";

void BM_SettingsWindow(benchmark::State& state) {
  const std::string display = tova::bench::x_display();
  const std::string script = replaced(replaced(std::string(kPageHelpers) + kScript, "OPENS", kOpens), "SAVES", kSaves);
  std::vector<double> opens, saves, saves_in_document, loads, calls;
  double first_open = -1;
  json::Value first_parts;
  for (auto _ : state) {
    const fs::path home = make_scratch("settings-window-home");
    const fs::path data = make_scratch("settings-window-data");
    {
      tova::testing::returning_user(data);
      auto bridge = tova::bench::start_window(home, display, data);
      const json::Value out = tova::bench::page_figures(bridge, 1, script, "settings");
      const auto& o = member(out, "opens").as_array();
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i == 0) first_open = as_number(o[i]);
        else opens.push_back(as_number(o[i]));
      }
      first_parts = member(out, "first");
      add_numbers(out, "saves", saves);
      add_numbers(out, "loads", loads);
      add_numbers(out, "savesInDocument", saves_in_document);
      add_numbers(out, "calls", calls);
    }
    remove_scratch(home);
    remove_scratch(data);
  }
  std::fprintf(stderr, "opens: first %.1f ms, p50 %.1f ms, max %.1f ms; saves: p50 %.1f ms, max %.1f ms\n", first_open,
               percentile(opens, 0.5), percentile(opens, 1.0), percentile(saves, 0.5), percentile(saves, 1.0));
  std::fprintf(stderr, "first opening: chunks waited for %.1f ms, evaluated in %.1f ms, done at %.1f ms, controls in the document at %.1f ms (%s)\n",
               number_at(first_parts, "wait"), number_at(first_parts, "evaluate"), number_at(first_parts, "done"),
               number_at(first_parts, "inDocument"), first_parts.get("names") ? first_parts.get("names")->as_string().c_str() : "");
  state.counters["open_ms_first"] = first_open;
  state.counters["first_chunks_wait_ms"] = number_at(first_parts, "wait");
  state.counters["first_chunks_evaluate_ms"] = number_at(first_parts, "evaluate");
  state.counters["first_chunks_done_ms"] = number_at(first_parts, "done");
  state.counters["first_in_document_ms"] = number_at(first_parts, "inDocument");
  state.counters["open_ms_p50"] = percentile(opens, 0.5);
  state.counters["open_ms_max"] = percentile(opens, 1.0);
  state.counters["save_ms_p50"] = percentile(saves, 0.5);
  state.counters["save_ms_max"] = percentile(saves, 1.0);
  state.counters["save_in_document_ms_p50"] = percentile(saves_in_document, 0.5);
  state.counters["load_command_ms_p50"] = percentile(loads, 0.5);
  state.counters["save_command_ms_p50"] = percentile(calls, 0.5);
  state.counters["save_command_ms_max"] = percentile(calls, 1.0);
}
BENCHMARK(BM_SettingsWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
