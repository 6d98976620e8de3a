// Streamed recognition through the dispatcher against the in-process fake Ollama server (model
// loaded), warm: the connection pool, the state query, the body, the stream driver, the line
// reader and the channel, with the fake server's own time taken off.
//
// BM_StreamOcrCall: 500 `stream_ocr` calls with one 64 KiB inline image and a 20-line answer.
//   Counters: median_ns / p99_ns / max_ns of the call time minus the server's time for its two
//   requests (target: median ≤ 2 ms), connections (accepted by the server over the whole run: one
//   or two when the pool keeps them), cores.
// BM_StreamOcrLines: calls whose answer has 5,000 lines. Counters: per_line_ns (median of the
//   whole call time / lines, target ≤ 10 µs), per_line_client_ns (median of (call − server time)
//   / lines), connections, cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_dispatcher.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/http_client.h"
#include "core/http_client.h"
#include "core/processors.h"
#include "core/runtime.h"
#include "local_ocr/cancellation.h"
#include "support/fake_model_server.h"
#include "model_ocr/stream_commands.h"
#include "percentiles.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::must;
using tova::testing::FakeAnswer;
using tova::testing::FakeModelServer;
using Clock = std::chrono::steady_clock;

// The program's side of a recognition: the shared states, the command and a runtime.
struct StreamBench {
  std::unique_ptr<FakeModelServer> server;
  StateRegistry states;
  CommandRegistry registry;
  Runtime runtime{4};
  std::unique_ptr<Dispatcher> dispatcher;
  std::string image = std::string(64 * 1024, 'A');  // 64 KiB of base64 text

  explicit StreamBench(std::size_t lines) {
    std::string error;
    server = FakeModelServer::start(error);
    if (!server) die("fake server: " + error);
    server->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"vision"}]})"));
    std::vector<std::string> answer;
    for (std::size_t i = 0; i < lines; ++i) {
      answer.push_back(R"({"model":"vision","response":"line )" + std::to_string(i) + R"( of the page\n","done":false})");
    }
    answer.push_back(R"({"model":"vision","response":"","done":true,"done_reason":"stop"})");
    server->set_answer("POST", "/api/generate", FakeAnswer::ndjson_lines(std::move(answer), std::chrono::milliseconds(0)));
    states.manage<OcrHttpClient>(std::make_shared<OcrHttpClient>(OcrHttpClient{must(HttpClient::build(), "HTTP client")}));
    states.manage<OcrCancellationRegistry>(std::make_shared<OcrCancellationRegistry>());
    states.manage<OcrImageRegistry>(std::make_shared<OcrImageRegistry>());
    states.manage<diag::CaptureDiagnostics>(diag::CaptureDiagnostics::create(false, 14));
    model_ocr::register_model_stream_commands(registry);
    dispatcher = std::make_unique<Dispatcher>(registry, states, runtime);
  }

  // One call to its reply; stops the program unless it succeeds.
  void call(std::size_t index) {
    struct Wait {
      std::mutex m;
      std::condition_variable cv;
      std::optional<CommandResult> result;
      std::size_t events = 0;
    };
    auto wait = std::make_shared<Wait>();
    Invocation inv;
    inv.name = "stream_ocr";
    inv.body = json::Value(json::Object{{"requestId", "bench-" + std::to_string(index)},
                                        {"engine", "ollama"},
                                        {"host", server->base_url()},
                                        {"model", "vision"},
                                        {"prompt", "Read the text"},
                                        {"images", json::Array{image}},
                                        {"onEvent", "__CHANNEL__:1"}});
    inv.caller.webview_label = "main";
    inv.reply = [wait](CommandResult r) {
      std::lock_guard lock(wait->m);
      wait->result = std::move(r);
      wait->cv.notify_all();
    };
    inv.channel_sink = [wait](std::uint64_t, const json::Value& message) {
      benchmark::DoNotOptimize(message);
      ++wait->events;  // sent from the one task of the call
    };
    if (!dispatcher->dispatch_ipc_command(std::move(inv))) die("stream_ocr is not bound");
    std::unique_lock lock(wait->m);
    wait->cv.wait(lock, [&] { return wait->result.has_value(); });
    if (!*wait->result) die("stream_ocr failed: " + wait->result->error().text());
  }

  // The server's own time for the requests from `first` on, once it has answered all of them.
  std::chrono::nanoseconds server_time_since(std::size_t first, std::size_t count) const {
    if (!server->wait_for_answers(first + count, std::chrono::seconds(10))) die("the server did not answer");
    std::chrono::nanoseconds total{0};
    for (const auto& time : server->server_times_since(first)) total += time.value_or(std::chrono::nanoseconds{0});
    return total;
  }
};

void run_stream_calls(benchmark::State& state, std::size_t lines, std::size_t calls) {
  StreamBench bench(lines);
  std::size_t next = 0;
  for (int i = 0; i < 5; ++i) bench.call(next++);  // warm: pool, allocator, runtime threads
  std::vector<double> overhead_ns;
  std::vector<double> per_line_ns;
  std::vector<double> per_line_client_ns;
  for (auto _ : state) {
    overhead_ns.clear();
    per_line_ns.clear();
    per_line_client_ns.clear();
    for (std::size_t i = 0; i < calls; ++i) {
      const std::size_t first = bench.server->request_count();
      const auto t0 = Clock::now();
      bench.call(next++);
      const auto elapsed = Clock::now() - t0;
      const auto server = bench.server_time_since(first, 2);
      const double total = std::chrono::duration<double, std::nano>(elapsed).count();
      const double client = std::chrono::duration<double, std::nano>(elapsed - server).count();
      overhead_ns.push_back(client);
      per_line_ns.push_back(total / double(lines));
      per_line_client_ns.push_back(client / double(lines));
    }
  }
  if (lines >= 1000) {
    std::sort(per_line_ns.begin(), per_line_ns.end());
    std::sort(per_line_client_ns.begin(), per_line_client_ns.end());
    state.counters["per_line_ns"] = per_line_ns[per_line_ns.size() / 2];
    state.counters["per_line_client_ns"] = per_line_client_ns[per_line_client_ns.size() / 2];
  } else {
    report_percentiles(state, overhead_ns);
  }
  state.counters["connections"] = double(bench.server->connections_accepted());
  state.counters["cores"] = double(usable_processors());
}

void BM_StreamOcrCall(benchmark::State& state) { run_stream_calls(state, 20, 500); }
BENCHMARK(BM_StreamOcrCall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StreamOcrLines(benchmark::State& state) { run_stream_calls(state, 5000, 30); }
BENCHMARK(BM_StreamOcrLines)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
