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
#include "core/json.h"

namespace {

using namespace tova;
using tova::bench::die;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kDiscoveryRounds = 10;
constexpr auto kIdleWindow = std::chrono::seconds(60);

// One `tovaline bridge` started as WHO of the rig, driven one request at a time.
class DiscoveryBenchBridge {
 public:
  explicit DiscoveryBenchBridge(const std::string& who) {
    const char* rig = std::getenv("LAN_RIG_SCRIPT");
    if (rig == nullptr) die("not inside a LAN rig");
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("LANG", "C.UTF-8", 1);
      // The rig's exec replaces itself with the bridge: the pid stays the bridge's.
      ::execl("/bin/bash", "bash", rig, "exec", who.c_str(), "--", TOVALINE_EXE, "bridge", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~DiscoveryBenchBridge() {
    if (to_ >= 0) ::close(to_);
    int status = 0;
    // Its input closed, the bridge ends on its own; one that hangs is not waited for forever.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(from_);
  }
  DiscoveryBenchBridge(const DiscoveryBenchBridge&) = delete;
  DiscoveryBenchBridge& operator=(const DiscoveryBenchBridge&) = delete;

  pid_t pid() const { return pid_; }

  // The "ok" value of the reply; stops the benchmark on an error or when no reply comes in 30 s.
  json::Value call(const std::string& cmd, const std::string& args = "{}") {
    const int id = next_id_++;
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("cannot write to the bridge");
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        auto reply = json::parse(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!reply || !reply->is_object()) continue;
        const auto* rid = reply->get("id");
        if (!rid || !rid->is_uint() || rid->as_uint() != static_cast<unsigned>(id)) continue;
        if (const auto* e = reply->get("error")) die(cmd + " failed: " + json::to_compact(*e));
        const auto* ok = reply->get("ok");
        return ok ? *ok : json::Value();
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) die("no reply to " + cmd);
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[8192];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) die("the bridge ended during " + cmd);
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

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

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 1;
  std::string buffer_;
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
  if (std::getenv("LAN_RIG_ROOT") == nullptr) {
    // Into a rig of two namespaces, then this program again with the same arguments.
    const std::string rig = std::string(TOVALINE_SOURCE_DIR) + "/tests/support/lan_netns.sh";
    std::vector<char*> args{const_cast<char*>("bash"), const_cast<char*>(rig.c_str()), const_cast<char*>("--namespaces"),
                            const_cast<char*>("2"), const_cast<char*>("--")};
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("cannot find this program");
    self[n] = '\0';
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/bin/bash", args.data());
    die("cannot start the LAN rig");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
