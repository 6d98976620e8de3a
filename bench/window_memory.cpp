// The memory of the desktop run: `tovaline bridge --gui` under Xvfb (see start_window), its
// proportional set size (PSS) per process, the application and every process below it (WebKit's web
// and network processes), read from /proc/PID/smaps_rollup and /proc/PID/smaps, in three states:
//
// empty: an empty store, the page loaded (the History list drawn, empty). Target: all processes
//   together ≤ 250 MB PSS; the application's own anonymous memory (heap included) ≤ 40 MB.
// first_page: 100,000 records (the record-pages benchmark's data), after the History list's first
//   rows were drawn. Target: ≤ 300 MB.
// hidden: the same run after the main window was hidden to the tray (the close button's request)
//   and TOVALINE_BENCH_HIDDEN_SECONDS (60 unless set) went by. Target: ≤ 150 MB.
//
// bare: WebKitGTK's MiniBrowser on a local document of 50 static rows without script (see BareView
//   in window_bench.h), on the same display with the same environment, read the same way after its
//   rows showed on the screen, all its processes together. Each of TOVALINE_BENCH_PAIRS (3 unless
//   set) pairs reads the bare view and the three states above, the bare view first in one pair and
//   last in the next; the counters are the medians over the pairs. Targets: empty ≤ 1.3× bare,
//   first_page ≤ 1.4× bare (*_ratio_to_bare per pair, *_over_bare_medians of the medians), hidden
//   no more than first_page (hidden_ratio_to_shown ≤ 1).
//
// floor: the same MiniBrowser on a page bundled from the front end's own packages, React and Ant
//   Design, and nothing of the application (bench/fixtures/library_floor: the components the main
//   window draws on an empty store and fifty rows with a tag each). It is what the window's stack
//   needs before any code, store or data of ours: floor_ratio_to_bare is the lowest ratio the
//   targets above can reach with it, and *_ratio_to_floor what the application adds.
//
// Each state is read TOVALINE_BENCH_SETTLE_SECONDS (3 unless set) after it was reached, so the
// startup's passing work is over. Per process: PSS, its anonymous and file-backed parts, the heap
// ([heap]) and the mapped libraries grouped (LLVM, Mesa, WebKit, JavaScriptCore, GTK and the rest).
// The file-backed part of PSS (the libraries) is shared with every other process mapping the same
// files, so it falls when other WebKit programs run beside the benchmark; the anonymous totals
// (*_anon_mb, and their ratios *_anon_ratio_to_*) do not depend on them. The page's JavaScript heap cannot be read: WebKit has no performance.memory, and the JavaScript
// engine's heap is anonymous memory of the web process like any other allocation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "record_pages_data.h"
#include "window_bench.h"

namespace {

using namespace tova;
using tova::bench::BenchStore;
using tova::bench::die;
using tova::bench::make_scratch;
using tova::bench::number_at;
using tova::bench::remove_scratch;
using tova::bench::status_field;
namespace fs = std::filesystem;

// Waits for the History list (with rows when `rows` is true), then a frame after it.
constexpr const char* kListDrawn = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
const end = performance.now() + 30000;
for (;;) {
  const list = document.querySelector('#browse-panel-history [role=listbox]');
  const rows = document.querySelectorAll('#browse-panel-history [data-record-id]').length;
  if (list && (!WANT_ROWS || rows > 0)) break;
  if (performance.now() > end) return { error: 'no list', rows };
  await frame();
}
return { painted: await frame(), rows: document.querySelectorAll('#browse-panel-history [data-record-id]').length };
)JS";

int env_seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Where a mapping's PSS is counted.
std::string category(const std::string& path) {
  if (path == "[heap]") return "heap";
  if (path.empty() || path.rfind("[anon", 0) == 0) return "anon";
  if (path.rfind("[stack", 0) == 0) return "stack";
  if (path.find("libLLVM") != std::string::npos) return "llvm";
  if (path.find("/dri/") != std::string::npos || path.find("libgallium") != std::string::npos ||
      path.find("swrast") != std::string::npos || path.find("libGL") != std::string::npos ||
      path.find("libEGL") != std::string::npos || path.find("libgbm") != std::string::npos ||
      path.find("libglapi") != std::string::npos)
    return "mesa";
  if (path.find("libwebkit") != std::string::npos) return "webkit";
  if (path.find("libjavascriptcore") != std::string::npos) return "jsc";
  if (path.find("libgtk") != std::string::npos || path.find("libgdk") != std::string::npos) return "gtk";
  if (path.find(".so") != std::string::npos) return "other_libs";
  if (path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/", 0) == 0) return "shared_mem";
  if (path.rfind("/", 0) == 0 && path.find("tovaline") != std::string::npos &&
      path.find(".so") == std::string::npos && path.find("/bin/") == std::string::npos)
    return "app_files";
  return "other_files";
}

// A process's memory in MB: the smaps_rollup totals and the PSS of each category.
struct ProcessMemory {
  pid_t pid = -1;
  std::string name;
  std::map<std::string, double> mb;
};

double kb_value(const std::string& line) {
  std::istringstream in(line.substr(line.find(':') + 1));
  double kb = 0;
  in >> kb;
  return kb / 1024.0;
}

ProcessMemory read_memory(pid_t pid) {
  ProcessMemory m;
  m.pid = pid;
  m.name = status_field(pid, "Name");
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream rollup(proc + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    for (const char* key : {"Rss", "Pss", "Pss_Anon", "Pss_File", "Pss_Shmem", "Anonymous", "Swap"})
      if (line.rfind(std::string(key) + ":", 0) == 0) m.mb[key] = kb_value(line);
  }
  std::ifstream smaps(proc + "/smaps");
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    if (line.empty()) continue;
    // A mapping's header starts with its address range ("7f12-7f34 r-xp ..."); fields start with a name.
    const auto colon = line.find(':');
    const auto space = line.find(' ');
    if (colon == std::string::npos || (space != std::string::npos && space < colon)) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode, path;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in, path);
      path.erase(0, path.find_first_not_of(' '));
      current = category(path);
    } else if (line.rfind("Pss:", 0) == 0) {
      m.mb["pss_" + current] += kb_value(line);
    }
  }
  return m;
}

// The process `root` and every process below it.
std::vector<ProcessMemory> tree_memory(pid_t root) {
  std::vector<ProcessMemory> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.front();
    todo.erase(todo.begin());
    out.push_back(read_memory(p));
    for (pid_t c : tova::bench::children(p)) todo.push_back(c);
  }
  return out;
}

// The application (our child running the executable) and every process below it.
std::vector<ProcessMemory> run_memory() {
  pid_t app = -1;
  for (pid_t c : tova::bench::children(getpid()))
    if (status_field(c, "Name") == "tovaline") app = c;
  if (app < 0) die("the application process is gone");
  return tree_memory(app);
}

// The sum of `key` over the processes.
double total_of(const std::vector<ProcessMemory>& processes, const std::string& key) {
  double sum = 0;
  for (const auto& p : processes)
    if (auto it = p.mb.find(key); it != p.mb.end()) sum += it->second;
  return sum;
}

// Prints a state's table and returns the PSS of all its processes together.
double report(const std::string& state, const std::vector<ProcessMemory>& processes) {
  static const std::vector<std::string> columns = {
      "Pss", "Pss_Anon", "Pss_File", "Anonymous", "Rss", "pss_heap", "pss_anon", "pss_stack", "pss_llvm", "pss_mesa",
      "pss_webkit", "pss_jsc", "pss_gtk", "pss_other_libs", "pss_shared_mem", "pss_app_files", "pss_other_files"};
  std::fprintf(stderr, "%s:\n  %-22s", state.c_str(), "process");
  for (const auto& c : columns) std::fprintf(stderr, " %9s", c.c_str());
  std::fprintf(stderr, "\n");
  for (const auto& p : processes) {
    std::fprintf(stderr, "  %-22s", (p.name + "(" + std::to_string(p.pid) + ")").c_str());
    for (const auto& c : columns) {
      auto it = p.mb.find(c);
      std::fprintf(stderr, " %9.1f", it == p.mb.end() ? 0.0 : it->second);
    }
    std::fprintf(stderr, "\n");
  }
  const double total = total_of(processes, "Pss");
  std::fprintf(stderr, "  total PSS %.1f MB (anonymous %.1f MB)\n", total, total_of(processes, "Pss_Anon"));
  return total;
}

double value(const std::vector<ProcessMemory>& processes, std::size_t index, const std::string& key) {
  if (index >= processes.size()) return -1;
  auto it = processes[index].mb.find(key);
  return it == processes[index].mb.end() ? 0 : it->second;
}

// The PSS of the processes named `prefix…` together.
double pss_of(const std::vector<ProcessMemory>& processes, const std::string& prefix) {
  double sum = 0;
  for (const auto& p : processes)
    if (p.name.rfind(prefix, 0) == 0) sum += p.mb.count("Pss") ? p.mb.at("Pss") : 0;
  return sum;
}

void settle() { std::this_thread::sleep_for(std::chrono::seconds(env_seconds("TOVALINE_BENCH_SETTLE_SECONDS", 3))); }

json::Value wait_for_list(testing::BridgeSession& bridge, int id, bool rows) {
  return tova::bench::page_figures(bridge, id, tova::bench::replaced(kListDrawn, "WANT_ROWS", rows ? 1 : 0),
                                   "the History list");
}

// MiniBrowser on `page` (see BareView) after its rows showed and the same settling time: its processes.
std::vector<ProcessMemory> bare_memory(const std::string& display, const fs::path& page, const fs::path& cache) {
  const fs::path home = make_scratch("window-memory-bare-home");
  std::vector<ProcessMemory> out;
  {
    tova::bench::BareView bare(home, display, page, cache);
    if (!bare.wait_painted(display)) die("the bare web view painted no rows");
    settle();
    out = tree_memory(bare.pid());
  }
  remove_scratch(home);
  return out;
}

// The median of `v`; -1 when empty.
double median(const std::vector<double>& v) { return tova::bench::percentile(v, 0.5); }

BenchStore& store() {
  return tova::bench::application_store([](BenchStore& s) { tova::bench::seed_record_pages_store(s, "window-memory"); });
}

void BM_WindowMemory(benchmark::State& state) {
  const std::string display = tova::bench::x_display();
  const fs::path cache = make_scratch("window-memory-cache");
  const fs::path bare_dir = make_scratch("window-memory-bare");
  const fs::path bare_page = tova::bench::write_bare_page(bare_dir);
  const fs::path floor_page = tova::bench::write_floor_page(bare_dir, TOVALINE_NODE, TOVALINE_SOURCE_DIR);
  // Every figure a pair gives; the counters are their medians.
  std::map<std::string, std::vector<double>> samples;
  const int pairs = std::max(1, env_seconds("TOVALINE_BENCH_PAIRS", 3));
  for (auto _ : state) {
    for (int pair = 0; pair < pairs; ++pair) {
      std::map<std::string, double> counters;
      // The bare view and the floor page first in one pair, last in the next, so a drift of the
      // machine falls on both sides.
      const auto references_run = [&] {
        const auto processes = bare_memory(display, bare_page, cache);
        counters["bare_pss_mb"] = report("bare web view, rows shown (pair " + std::to_string(pair) + ")", processes);
        counters["bare_anon_mb"] = total_of(processes, "Pss_Anon");
        const auto floor = bare_memory(display, floor_page, cache);
        counters["floor_pss_mb"] = report("the stack's floor page, rows shown (pair " + std::to_string(pair) + ")", floor);
        counters["floor_anon_mb"] = total_of(floor, "Pss_Anon");
        counters["floor_web_pss_mb"] = pss_of(floor, "WebKitWebProces");
      };
      if (pair % 2 == 0) references_run();
      // An empty store, the page loaded.
      {
        const fs::path home = make_scratch("window-memory-home");
        const fs::path data = make_scratch("window-memory-empty");
        {
          auto bridge = tova::bench::start_window(home, display, data, cache);
          wait_for_list(bridge, 1, false);
          settle();
          const auto processes = run_memory();
          counters["empty_pss_mb"] = report("empty store, page loaded (pair " + std::to_string(pair) + ")", processes);
          counters["empty_anon_mb"] = total_of(processes, "Pss_Anon");
          counters["empty_app_pss_mb"] = value(processes, 0, "Pss");
          counters["empty_app_anon_mb"] = value(processes, 0, "Pss_Anon");
          counters["empty_app_heap_mb"] = value(processes, 0, "pss_heap");
          counters["empty_web_pss_mb"] = pss_of(processes, "WebKitWebProces");
          counters["empty_network_pss_mb"] = pss_of(processes, "WebKitNetworkPr");
        }
        remove_scratch(home);
        remove_scratch(data);
      }
      // 100,000 records after the first page, then hidden to the tray.
      {
        const fs::path home = make_scratch("window-memory-home");
        {
          auto bridge = tova::bench::start_window(home, display, store().dir, cache);
          const json::Value first = wait_for_list(bridge, 1, true);
          if (number_at(first, "rows") <= 0) die("the History list drew no rows");
          settle();
          const auto shown = run_memory();
          counters["first_page_pss_mb"] = report("100,000 records, first page (pair " + std::to_string(pair) + ")", shown);
          counters["first_page_anon_mb"] = total_of(shown, "Pss_Anon");
          counters["first_page_app_pss_mb"] = value(shown, 0, "Pss");
          counters["first_page_app_anon_mb"] = value(shown, 0, "Pss_Anon");
          counters["first_page_web_pss_mb"] = pss_of(shown, "WebKitWebProces");

          // The window manager's close button: the main window goes to the tray.
          json::Object close{{"id", json::Value(2)}, {"close", json::Value("main")}};
          json::Value answer;
          const std::string error = tova::bench::bridge_answer(bridge.send(json::Value(std::move(close))), &answer);
          if (!error.empty()) die("close: " + error);
          const int hidden_seconds = env_seconds("TOVALINE_BENCH_HIDDEN_SECONDS", 60);
          std::this_thread::sleep_for(std::chrono::seconds(hidden_seconds));
          const auto hidden = run_memory();
          counters["hidden_pss_mb"] = report("hidden to the tray for " + std::to_string(hidden_seconds) + " s", hidden);
          counters["hidden_anon_mb"] = total_of(hidden, "Pss_Anon");
          counters["hidden_app_pss_mb"] = value(hidden, 0, "Pss");
          counters["hidden_web_pss_mb"] = pss_of(hidden, "WebKitWebProces");
        }
        remove_scratch(home);
      }
      if (pair % 2 == 1) references_run();
      counters["empty_ratio_to_bare"] = counters["empty_pss_mb"] / counters["bare_pss_mb"];
      counters["first_page_ratio_to_bare"] = counters["first_page_pss_mb"] / counters["bare_pss_mb"];
      counters["hidden_ratio_to_shown"] = counters["hidden_pss_mb"] / counters["first_page_pss_mb"];
      counters["floor_ratio_to_bare"] = counters["floor_pss_mb"] / counters["bare_pss_mb"];
      counters["empty_ratio_to_floor"] = counters["empty_pss_mb"] / counters["floor_pss_mb"];
      counters["first_page_ratio_to_floor"] = counters["first_page_pss_mb"] / counters["floor_pss_mb"];
      counters["floor_anon_ratio_to_bare"] = counters["floor_anon_mb"] / counters["bare_anon_mb"];
      // The same ratios of the anonymous totals, which other WebKit programs on the machine do not move.
      counters["empty_anon_ratio_to_bare"] = counters["empty_anon_mb"] / counters["bare_anon_mb"];
      counters["first_page_anon_ratio_to_bare"] = counters["first_page_anon_mb"] / counters["bare_anon_mb"];
      counters["hidden_anon_ratio_to_shown"] = counters["hidden_anon_mb"] / counters["first_page_anon_mb"];
      std::fprintf(stderr,
                   "pair %d: PSS bare view %.1f MB, empty store %.1f MB (%.2fx), 100,000 records %.1f MB (%.2fx), "
                   "hidden %.1f MB (%.2fx shown); anonymous bare %.1f MB, empty %.1f MB (%.2fx), 100,000 records "
                   "%.1f MB (%.2fx), hidden %.1f MB (%.2fx shown); floor page %.1f MB (%.2fx bare, anonymous "
                   "%.1f MB)\n",
                   pair, counters["bare_pss_mb"], counters["empty_pss_mb"], counters["empty_ratio_to_bare"],
                   counters["first_page_pss_mb"], counters["first_page_ratio_to_bare"], counters["hidden_pss_mb"],
                   counters["hidden_ratio_to_shown"], counters["bare_anon_mb"], counters["empty_anon_mb"],
                   counters["empty_anon_ratio_to_bare"], counters["first_page_anon_mb"],
                   counters["first_page_anon_ratio_to_bare"], counters["hidden_anon_mb"],
                   counters["hidden_anon_ratio_to_shown"], counters["floor_pss_mb"], counters["floor_ratio_to_bare"],
                   counters["floor_anon_mb"]);
      for (const auto& [name, v] : counters) samples[name].push_back(v);
    }
  }
  remove_scratch(cache);
  remove_scratch(bare_dir);
  for (const auto& [name, v] : samples) state.counters[name] = median(v);
  // The ratios of the medians, beside the medians of each pair's ratio.
  const double bare = median(samples["bare_pss_mb"]);
  state.counters["empty_pss_over_bare_medians"] = median(samples["empty_pss_mb"]) / bare;
  state.counters["first_page_pss_over_bare_medians"] = median(samples["first_page_pss_mb"]) / bare;
  state.counters["floor_pss_over_bare_medians"] = median(samples["floor_pss_mb"]) / bare;
  std::fprintf(stderr,
               "medians of %d pairs: bare view %.1f MB; empty store %.1f MB, %.2fx (target <= 1.3x); 100,000 records "
               "%.1f MB, %.2fx (target <= 1.4x); hidden %.1f MB against %.1f MB shown (target: no more); the stack's "
               "floor page %.1f MB, %.2fx\n",
               pairs, bare, median(samples["empty_pss_mb"]), median(samples["empty_pss_mb"]) / bare,
               median(samples["first_page_pss_mb"]), median(samples["first_page_pss_mb"]) / bare,
               median(samples["hidden_pss_mb"]), median(samples["first_page_pss_mb"]), median(samples["floor_pss_mb"]),
               median(samples["floor_pss_mb"]) / bare);
}
BENCHMARK(BM_WindowMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
