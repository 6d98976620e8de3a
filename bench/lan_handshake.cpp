// What one LAN request costs on loopback beyond the TCP connection it rides on.
//
// BM_LanHeartbeatVsRaw: 2,000 `heartbeat` round trips (send_sync_request: connect, greeting, key
//   derivation and check, one sealed request, one sealed answer, close) against serve_sync_connection
//   on a thread per accepted connection, interleaved one by one with 2,000 raw exchanges (connect,
//   one byte each way, close) against a server that also runs a thread per accepted connection.
//   Counters: heartbeat_p50_us, heartbeat_p99_us, raw_p50_us, raw_p99_us, p50_ratio (heartbeat /
//   raw, target <= 3), cores.
// BM_LanHandshakeKeys: the key work both ends do on every connection before the first frame (the
//   host derives the keys and tags its greeting; the member checks the greeting and derives them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "lan_bench_support.h"
#include "lan_sync/hub/request_client.h"

namespace {

using namespace tova;
using namespace tova::lan_sync;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;

void BM_LanHeartbeatVsRaw(benchmark::State& state) {
  LanBenchHost host([](Request) { return lan_bench_answer(); });
  const SyncPeerAddress peer = lan_bench_peer(host.port());
  const Request heartbeat{Request::Heartbeat{"0123456789abcdef0123456789abcdef"}};
  LanBenchRawServer raw_server(1, 1);
  std::vector<double> heartbeat_us, raw_us;
  std::uint8_t one = 1, back = 0;
  for (auto _ : state) {
    heartbeat_us.clear();
    raw_us.clear();
    for (int i = 0; i < kRoundTrips; ++i) {
      auto t0 = Clock::now();
      bench::must(send_sync_request(peer, lan_bench_group_key(), heartbeat), "heartbeat");
      heartbeat_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      t0 = Clock::now();
      raw_server.exchange(std::span(&one, 1), std::span(&back, 1));
      raw_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  const double heartbeat_p50 = lan_bench_percentile(heartbeat_us, 0.5);
  const double raw_p50 = lan_bench_percentile(raw_us, 0.5);
  state.counters["heartbeat_p50_us"] = heartbeat_p50;
  state.counters["heartbeat_p99_us"] = lan_bench_percentile(heartbeat_us, 0.99);
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = lan_bench_percentile(raw_us, 0.99);
  state.counters["p50_ratio"] = heartbeat_p50 / raw_p50;
  state.counters["cores"] = lan_bench_cores();
}
BENCHMARK(BM_LanHeartbeatVsRaw)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LanHandshakeKeys(benchmark::State& state) {
  SyncGreetingNonce nonce{};
  nonce.fill(0x17);
  for (auto _ : state) {
    const SyncConnectionKeys host_keys = bench::must(derive_sync_session_keys(lan_bench_group_key(), nonce), "keys");
    const SyncGreeting greeting = bench::must(build_server_greeting(host_keys), "greeting");
    benchmark::DoNotOptimize(bench::must(verify_server_greeting(greeting, lan_bench_group_key()), "check"));
  }
}
BENCHMARK(BM_LanHandshakeKeys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
