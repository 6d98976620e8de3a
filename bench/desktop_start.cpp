// The desktop start under Xvfb: from process start to the first finished load of "main", against a
// bare web view of the GUI module loading the same index.html from the same asset table in a
// process of its own (no lock, no store, no setup). Target: at most 2 times the bare view.
// Counters: median_ns of the application (tovaline bridge --gui, until a script in "main" answers,
// which runs once the first load has finished) and of the bare view, and their ratio.
//
// Run without arguments; "--bare" is the child that shows the bare view.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_config/app_context.h"
#include "app_config/web_assets.h"
#include "bench_support.h"
#include "platform/gui_loader.h"
#include "platform/ipc_requests.h"
#include "platform/platform.h"
#include "support/xvfb.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::make_scratch;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 9;

// The bare view: the module's window host, the main window's definition, the same asset table.
int run_bare() {
  static AppContext context = build_app_context(embedded_web_assets());
  GuiHostOptions options;
  auto loaded = load_gui_host(options);
  if (!loaded) die("bare view: " + loaded.error());
  GuiWindowHost& host = **loaded;
  host.set_asset_server([](const std::string& path) {
    return asset_reply(serve_asset(context.web_assets, context.config.security, path));
  });
  host.set_page_load_handler([&host](const std::string&, bool finished) {
    if (!finished) return;
    std::puts("loaded");
    std::fflush(stdout);
    host.quit();
  });
  const auto request = main_window_request(context);
  if (!request) die("bare view: no main window is defined");
  if (auto opened = host.open_window(*request); !opened) die("bare view: " + opened.error());
  if (auto ran = host.run(); !ran) die("bare view: " + ran.error());
  return 0;
}

// Starts `args`, writes `input` to it, and gives the time until its standard output holds a line
// beginning with `marker`.
double time_until_line(const std::vector<std::string>& args, const std::string& input, const std::string& marker,
                       const std::string& home) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe");
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(in[1]);
    close(out[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) die("write");
  std::FILE* from = fdopen(out[0], "r");
  std::string line;
  double seconds = -1;
  for (int c; (c = std::fgetc(from)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (line.rfind(marker, 0) == 0) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    line.clear();
  }
  close(in[1]);  // the bridge ends with its input
  std::fclose(from);
  int status = 0;
  waitpid(pid, &status, 0);
  if (seconds < 0) die("no " + marker + " line from " + args[0]);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) die("readlink /proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

void BM_DesktopStart(benchmark::State& state) {
  const auto& display = testing::shared_x_display();
  if (!display.error.empty()) die("Xvfb: " + display.error);
  const std::string eval = R"({"id":1,"eval":"return 1","window":"main"})" "\n";
  std::vector<double> app, bare;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      // A fresh home each time: the first start of a user, with its store created.
      const auto home = make_scratch("desktop-start");
      app.push_back(time_until_line({TOVALINE_EXE, "bridge", "--gui"}, eval, R"({"id":1,"ok")", home.string()));
      bare.push_back(time_until_line({self_path(), "--bare"}, "", "loaded", home.string()));
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    }
  }
  state.counters["app_median_ns"] = median(app) * 1e9;
  state.counters["bare_median_ns"] = median(bare) * 1e9;
  state.counters["ratio"] = median(app) / median(bare);
}
BENCHMARK(BM_DesktopStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return run_bare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
