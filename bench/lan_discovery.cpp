// LAN discovery between two `tovaline bridge` processes on real interfaces: each runs in a
// namespace of the LAN rig (tests/support/lan_netns.sh) with its own home folders, never on the
// host's network. Started outside a rig, the program runs itself inside a new one; a machine that
// cannot build the rig skips (exit 77).
//
// BM_LanDiscoveryLatency: A runs LAN networking; B switches it off (A hears the goodbye and shows
//   B offline), then on again. Timed from the moment B is sent set_lan_sync_enabled until A's
//   get_lan_discovery_status lists B online, polled every 10 ms; 10 rounds. Counters: median_s
//   (target <= 3), max_s, rounds.
// BM_LanIdleRuntimeCpu: A with LAN networking on and B listed, left alone for 60 s; A's CPU time
//   (utime + stime of /proc/<pid>/stat) over that time as a share of one core, beside the same
//   process with LAN networking off for 60 s. Counters: lan_on_percent, lan_off_percent and
//   runtime_percent (their difference: the runtime's own share, target < 0.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "lan_bench_bridge.h"
#include "core/json.h"

namespace {

using namespace tova;
using tova::bench::die;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kDiscoveryRounds = 10;
constexpr auto kIdleWindow = std::chrono::seconds(60);

// One `tovaline bridge` started as WHO of the rig, with the discovery questions it is asked.
class DiscoveryBenchBridge : public bench::LanBenchBridge {
 public:
  using LanBenchBridge::LanBenchBridge;

  void set_lan(bool on) { call("set_lan_sync_enabled", on ? R"({"enabled":true})" : R"({"enabled":false})"); }
  std::string device_id() {
    const auto status = call("get_lan_discovery_status");
    const auto* id = status.get("deviceId");
    if (!id || !id->is_string()) die("no device id in the status: " + json::to_compact(status));
    return id->as_string();
  }
  // Whether the discovery status lists `id`, and online.
  std::optional<bool> lists(const std::string& id) {
    const auto status = call("get_lan_discovery_status");
    const auto* devices = status.get("devices");
    if (!devices || !devices->is_array()) return std::nullopt;
    for (const auto& d : devices->as_array()) {
      const auto* did = d.get("id");
      const auto* online = d.get("online");
      if (did && did->is_string() && did->as_string() == id) return online && online->is_bool() && online->as_bool();
    }
    return std::nullopt;
  }
  // Polls every 10 ms until `id` is listed with `online`; stops the benchmark after `limit`.
  void wait_until_listed(const std::string& id, bool online, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (lists(id) != std::optional<bool>(online)) {
      if (Clock::now() >= end) die("the other device was not listed " + std::string(online ? "online" : "offline"));
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

};

// utime + stime of `pid` in clock ticks.
long long discovery_bench_cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces: the fields are counted after its closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // Field 3 (state) is fields[0]; utime and stime are fields 14 and 15.
  if (fields.size() < 13) die("short /proc stat line");
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

double discovery_bench_cpu_percent(pid_t pid, Clock::duration window) {
  const long long before = discovery_bench_cpu_ticks(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long long after = discovery_bench_cpu_ticks(pid);
  return 100.0 * double(after - before) / double(::sysconf(_SC_CLK_TCK)) / seconds;
}

void BM_LanDiscoveryLatency(benchmark::State& state) {
  DiscoveryBenchBridge a("a/A");
  DiscoveryBenchBridge b("b/B");
  a.set_lan(true);
  b.set_lan(true);
  const std::string id_b = b.device_id();
  a.wait_until_listed(id_b, true, milliseconds(20000));
  std::vector<double> seconds;
  for (auto _ : state) {
    seconds.clear();
    for (int round = 0; round < kDiscoveryRounds; ++round) {
      b.set_lan(false);
      a.wait_until_listed(id_b, false, milliseconds(20000));
      const auto t0 = Clock::now();
      b.set_lan(true);
      a.wait_until_listed(id_b, true, milliseconds(20000));
      seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_s"] = seconds[seconds.size() / 2];
  state.counters["max_s"] = seconds.back();
  state.counters["rounds"] = double(seconds.size());
}
BENCHMARK(BM_LanDiscoveryLatency)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LanIdleRuntimeCpu(benchmark::State& state) {
  DiscoveryBenchBridge a("a/A");
  DiscoveryBenchBridge b("b/B");
  a.set_lan(true);
  b.set_lan(true);
  a.wait_until_listed(b.device_id(), true, milliseconds(20000));
  double on = 0;
  double off = 0;
  for (auto _ : state) {
    on = discovery_bench_cpu_percent(a.pid(), kIdleWindow);
    a.set_lan(false);
    off = discovery_bench_cpu_percent(a.pid(), kIdleWindow);
  }
  state.counters["lan_on_percent"] = on;
  state.counters["lan_off_percent"] = off;
  // What the runtime adds to the process's own idle cost.
  state.counters["runtime_percent"] = on - off;
}
BENCHMARK(BM_LanIdleRuntimeCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Into a rig of two namespaces first.
  if (const int status = tova::bench::run_inside_lan_rig(argc, argv, {"--namespaces", "2"}); status >= 0) return status;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
