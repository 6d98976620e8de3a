// What the benchmarks of the real window share: the store seeded once for the application, the
// application started under Xvfb through `tovaline bridge --gui`, a script run in its page, the
// page-side helpers of those scripts, reading the figures of a reply, percentiles over a run, and
// filling a script's constants.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "support/x_root.h"
#include "support/xvfb.h"

namespace tova::bench {

// Put in front of a script's body: `frame()` (the next animation frame's time), `found(test)` (a
// promise settled once `test()` holds after a change of the page) and `within(promise, ms, what)`.
inline constexpr const char* kPageHelpers = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
const found = (test) => new Promise((resolve) => {
  if (test()) return resolve();
  const o = new MutationObserver(() => { if (test()) { o.disconnect(); resolve(); } });
  o.observe(document.body, { childList: true, subtree: true, attributes: true });
});
const within = (promise, ms, what) => Promise.race([promise,
  new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms))]);
// The chunks evaluated after `since` (the build marks each chunk's body, "tovaline:chunk:<name>"
// and "tovaline:chunk-end:<name>"): `wait`, from `since` to the first one's start (their fetch and
// compiling, which module loading finishes for the whole graph before it runs any), `evaluate`,
// their bodies together, `done`, from `since` to the last one's end (-1 each when none ran), and
// their names with each body's time.
const chunksSince = (since) => {
  const starts = {};
  let first = -1, last = -1, evaluate = 0;
  const names = [];
  for (const m of performance.getEntriesByType('mark')) {
    if (m.startTime < since) continue;
    if (m.name.startsWith('tovaline:chunk:')) starts[m.name.slice(15)] = m.startTime;
    else if (m.name.startsWith('tovaline:chunk-end:')) {
      const name = m.name.slice(19);
      const start = starts[name];
      if (start === undefined) continue;
      if (first < 0) first = start;
      last = m.startTime;
      evaluate += m.startTime - start;
      names.push(`${name} ${(m.startTime - start).toFixed(1)}`);
    }
  }
  return { wait: first < 0 ? -1 : first - since, evaluate: first < 0 ? -1 : evaluate,
           done: last < 0 ? -1 : last - since, names: names.join(', ') };
};
)JS";

// The store `seed` fills on first use (see seed_bench_store), closed again: the application under
// test opens it itself. One store a `seed` type, so one a benchmark program.
template <typename Seed>
BenchStore& application_store(Seed seed) {
  static BenchStore s;
  static const bool seeded = [&] {
    seed(s);
    s.state.reset();
    s.storage = nullptr;
    return true;
  }();
  (void)seeded;
  return s;
}

// The name of the program's Xvfb display; stops the benchmark when there is none.
inline std::string x_display() {
  const auto& display = testing::shared_x_display();
  if (!display.error.empty()) die("Xvfb: " + display.error);
  return display.name;
}

// `tovaline bridge --gui` on the store in `data`, as a desktop session in `home` on `display`. With a
// `cache`, the user's cache folder is that one: under Xvfb the web process draws with Mesa's software
// renderer, which compiles its shaders on the first start and keeps them there, so one cache for
// every run is a user's machine after the first start. WEBKIT_DISABLE_COMPOSITING_MODE is 1 unless
// the environment sets it (software GL under Xvfb costs more than the page's own work per frame; the
// application turns compositing off itself, so this only matters for builds from before that).
inline testing::BridgeSession start_window(const std::filesystem::path& home, const std::string& display,
                                           const std::filesystem::path& data, const std::filesystem::path& cache = {}) {
  auto env = testing::desktop_env(home, display);
  if (!cache.empty()) env["XDG_CACHE_HOME"] = cache.string();
  const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = compositing != nullptr ? compositing : "1";
  return testing::BridgeSession(env, {"--data-dir", data.string(), "bridge", "--gui"});
}

// The bare web view the window is weighed against: WebKitGTK's own MiniBrowser (the package the
// application's engine comes from) showing a local document of 50 static rows and no script.
inline constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// The rows' background: a colour nothing else on the screen has, so its first pixel on the display
// is the list's first paint.
inline constexpr std::array<std::uint8_t, 3> kBareRowColor{0x2b, 0x7a, 0xb1};

// The bare document, written into `dir`; its path.
inline std::filesystem::path write_bare_page(const std::filesystem::path& dir) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Rows</title><style>"
      "body{margin:0;font:14px sans-serif;background:#fff}ul{list-style:none;margin:0;padding:0}"
      "li{height:36px;line-height:36px;padding:0 12px;border-bottom:1px solid #fff;background:#2b7ab1;color:#fff}"
      "</style></head><body><ul>";
  for (int i = 1; i <= 50; ++i)
    html += "<li>Row " + std::to_string(i) + ": a line of plain text, as a list shows one</li>";
  html += "</ul></body></html>";
  const auto path = dir / "bare.html";
  std::ofstream(path, std::ios::binary) << html;
  return path;
}

// MiniBrowser on `page`, in the same desktop session, display, cache folder and compositing setting
// as start_window gives the application; ended (with its web and network processes, which leave when
// it does) when this goes.
class BareView {
 public:
  BareView(const std::filesystem::path& home, const std::string& display, const std::filesystem::path& page,
           const std::filesystem::path& cache = {}) {
    auto env = testing::desktop_env(home, display);
    if (!cache.empty()) env["XDG_CACHE_HOME"] = cache.string();
    const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = compositing != nullptr ? compositing : "1";
    const std::string url = "file://" + page.string();
    pid_ = fork();
    if (pid_ == 0) {
      if (auto bus = testing::test_session_bus_address()) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execl(kMiniBrowser, kMiniBrowser, url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) die("fork");
  }
  ~BareView() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  BareView(const BareView&) = delete;
  BareView& operator=(const BareView&) = delete;
  pid_t pid() const { return pid_; }
  // Whether the rows showed on the display within `timeout_ms`: the screen's column 100 (inside both
  // windows, which open at the top left without a window manager) read every millisecond.
  bool wait_painted(const std::string& display, int timeout_ms = 30000) const {
    return testing::wait_for_root_color(display, 100, 0, 1024, kBareRowColor, 2, 1, timeout_ms);
  }

 private:
  pid_t pid_ = -1;
};

// The floor page: the same MiniBrowser on a page bundled from the front end's own packages, React
// and Ant Design drawing the components the main window shows and fifty rows in the bare page's
// colour, and nothing of the application (bench/fixtures/library_floor), bundled into `dir` with
// the front end's esbuild by `node`; its path. React's own floor is written beside it (see
// react_floor_page).
inline std::filesystem::path write_floor_page(const std::filesystem::path& dir, const std::string& node,
                                              const std::string& source_dir) {
  const auto run = testing::run_process(node, {source_dir + "/bench/fixtures/library_floor/build.mjs", dir.string()}, {});
  if (run.exit_code != 0) die("could not bundle the floor page: " + run.err);
  return dir / "floor.html";
}

// The same page drawn by React alone with plain elements in place of Ant Design's, as
// write_floor_page wrote it into `dir`.
inline std::filesystem::path react_floor_page(const std::filesystem::path& dir) { return dir / "react_floor.html"; }

// Milliseconds since the epoch, the clock of a page's time origin.
inline double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Removes a scratch folder of a run; what cannot be removed is left behind.
inline void remove_scratch(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The reply's "ok" value into `out` and "", or what went wrong.
inline std::string bridge_answer(const std::vector<std::string>& lines, json::Value* out) {
  if (lines.empty()) return "no reply";
  auto v = json::parse(lines.back());
  if (!v) return "unreadable reply";
  if (const json::Value* ok = v->get("ok")) {
    *out = *ok;
    return "";
  }
  if (const json::Value* e = v->get("error")) return json::to_compact(*e);
  return "no answer";
}

// What `script` returned in the main window's page (request `id` of the bridge); stops the benchmark
// when the bridge gives no answer.
inline json::Value eval_in_window(testing::BridgeSession& bridge, int id, const std::string& script) {
  json::Object request{{"id", json::Value(id)}, {"eval", json::Value(script)}, {"window", json::Value("main")}};
  json::Value out;
  const std::string error = bridge_answer(bridge.send(json::Value(std::move(request))), &out);
  if (!error.empty()) die("eval: " + error);
  return out;
}

// The same for a script that returns { error } when the page is not as it expects: stops with
// `what` and that error.
inline json::Value page_figures(testing::BridgeSession& bridge, int id, const std::string& script, const std::string& what) {
  json::Value out = eval_in_window(bridge, id, script);
  if (const json::Value* e = out.get("error")) die(what + ": " + json::to_compact(*e));
  return out;
}

// A JSON number as a double; -1 for anything else.
inline double as_number(const json::Value& v) {
  if (v.is_uint()) return static_cast<double>(v.as_uint());
  if (v.is_neg_int()) return static_cast<double>(v.as_neg_int());
  return v.is_float() ? v.as_float() : -1;
}

// The member `key` of the object `v`; stops the benchmark when it has none.
inline const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  if (m == nullptr) die("no \"" + std::string(key) + "\" in " + json::to_compact(v));
  return *m;
}

// The number `key` of the object `v`; -1 when it has none.
inline double number_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m ? as_number(*m) : -1;
}

// The numbers of the array `key` of the object `v`, added to `out`; stops the benchmark when `v`
// has no such array.
inline void add_numbers(const json::Value& v, std::string_view key, std::vector<double>& out) {
  const json::Value& a = member(v, key);
  if (!a.is_array()) die("\"" + std::string(key) + "\" is no array in " + json::to_compact(v));
  for (const auto& n : a.as_array()) out.push_back(as_number(n));
}

// The nearest-rank percentile `p` (0 to 1) of `v`; -1 when empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// `text` with every `name` replaced by `value`.
inline std::string replaced(std::string text, const std::string& name, int value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
    text.replace(at, name.size(), std::to_string(value));
  return text;
}

// The pids whose parent is `parent`.
inline std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stol(line.substr(5)) == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

// The value of the line `field:` of /proc/PID/status, without the blanks before it; "" when absent.
inline std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) {
      auto v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "";
}

}  // namespace tova::bench
