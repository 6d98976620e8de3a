// What stopping a local model server costs among many processes of the same user: 1,000 idle
// `sleep` children run for the whole program. Three cases, 20 runs each, medians reported:
//   BM_ListenerLookup  the /proc lookup of the target's listeners and their owners (find_port_listeners)
//   BM_BareProcRead    a bare read of /proc/net/tcp and of every process's descriptor links, the
//                      floor any such lookup pays (target: the lookup at most 2x this, same run)
//   BM_StopFakeServer  a whole stop of a stand-in server (started before each run, not timed):
//                      lookup, checks, SIGTERM, and the watch until the port is free (1 ms pauses)
// The processor count the run could use is reported with each case.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/fs_util.h"
#include "model_ocr/service_stop.h"
#include "platform/process_launch.h"
#include "support/loopback.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kIdleProcesses = 1000;
constexpr int kRuns = 20;

std::vector<pid_t> g_idle;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  state.counters["median_us"] = median_of(us);
  state.counters["cores"] = CPU_COUNT(&set);
  state.counters["processes"] = kIdleProcesses;
}

// The stand-in server, listening on 127.0.0.1:port once this returns.
pid_t start_fake_server(const fs::path& folder, std::uint16_t port) {
  const fs::path source = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tests/model_ocr/fake_service_program.py";
  const fs::path program = folder / "ollama";
  if (!fs::exists(program)) {
    fs::copy_file(source, program);
    fs::permissions(program, fs::perms::owner_all);
  }
  fs::remove(program.string() + ".record.json");
  tova::UniqueFd log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  tova::ServerLaunch launch;
  launch.program = program.string();
  launch.args = {"serve"};
  launch.environment = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}};
  launch.output_fd = log.get();
  auto pid = tova::launch_server(launch);
  if (!pid) std::abort();
  for (int i = 0; i < 2000 && !fs::exists(program.string() + ".record.json"); ++i) std::this_thread::sleep_for(5ms);
  return *pid;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_ListenerLookup(benchmark::State& state) {
  tova::testing::ScratchDir dir;
  const std::uint16_t port = tova::testing::unused_loopback_port();
  const pid_t server = start_fake_server(dir.path(), port);
  const tova::model_ocr::ServiceTarget target{"127.0.0.1", port};
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Steady::now();
    auto listeners = tova::model_ocr::find_port_listeners(target);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    if (!listeners || listeners->pids != std::vector<pid_t>{server}) std::abort();
  }
  end_child(server);
  report(state, us);
}

void BM_BareProcRead(benchmark::State& state) {
  std::vector<double> us;
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    const auto start = Steady::now();
    std::size_t bytes = 0;
    const int tcp = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(tcp, buf.data(), buf.size())) > 0;) bytes += static_cast<std::size_t>(n);
    ::close(tcp);
    DIR* proc = ::opendir("/proc");
    while (const dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      DIR* fds = ::opendir((std::string("/proc/") + e->d_name + "/fd").c_str());
      if (!fds) continue;
      while (const dirent* f = ::readdir(fds)) {
        char link[64];
        if (f->d_name[0] != '.') bytes += static_cast<std::size_t>(std::max<ssize_t>(0, ::readlinkat(::dirfd(fds), f->d_name, link, sizeof link)));
      }
      ::closedir(fds);
    }
    ::closedir(proc);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    benchmark::DoNotOptimize(bytes);
  }
  report(state, us);
}

void BM_StopFakeServer(benchmark::State& state) {
  tova::testing::ScratchDir dir;
  tova::model_ocr::ServiceStopOptions options;
  options.pause = 1ms;
  options.checks = 5000;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint16_t port = tova::testing::unused_loopback_port();
    const pid_t server = start_fake_server(dir.path(), port);
    state.ResumeTiming();
    const auto start = Steady::now();
    auto stopped = tova::model_ocr::stop_model_service("ollama", {"127.0.0.1", port}, options);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    if (!stopped) std::abort();
    state.PauseTiming();
    end_child(server);
    state.ResumeTiming();
  }
  report(state, us);
}

BENCHMARK(BM_BareProcRead)->Iterations(kRuns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListenerLookup)->Iterations(kRuns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StopFakeServer)->Iterations(kRuns)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  tova::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (int i = 0; i < kIdleProcesses; ++i) {
    tova::ServerLaunch launch;
    launch.program = "/bin/sleep";
    launch.args = {"600"};
    launch.output_fd = null.get();
    auto pid = tova::launch_server(launch);
    if (!pid) break;
    g_idle.push_back(*pid);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (pid_t pid : g_idle) end_child(pid);
  return g_idle.size() == kIdleProcesses ? 0 : 1;
}
