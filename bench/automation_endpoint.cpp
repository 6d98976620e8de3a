// What one request costs an AI client on the automation endpoint, end to end over loopback HTTP:
// the endpoint runs in this process (start_automation_server over a scratch store and settings,
// the application's own runtime), and one keep-alive connection sends request after request.
//
// BM_Endpoint/tools_call: 2,000 `tools/call` of a permitted read tool whose executor (installed
//   here) answers a 1 KiB value: admission, both settings re-checks, the audit row begun and
//   finished, the reply. Target: median ≤ 5 ms.
// BM_Endpoint/ping, BM_Endpoint/tools_list: 2,000 `ping`, 500 `tools/list` (the 34-tool catalogue).
// Each request is timed on its own; counters median_ns, p99_ns, max_ns.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "support/http_probe.h"
#include "automation/endpoint/server.h"
#include "automation/protocol/mcp.h"
#include "automation/state/lock.h"
#include "automation/state/save.h"
#include "bench_support.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "percentiles.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/loopback.h"

namespace {

using namespace tova;
using namespace tova::automation;
using tova::bench::die;
using tova::bench::make_scratch;
using tova::bench::must;

const std::string kEndpointToken(64, 'b');

// One endpoint for the whole program: scratch data folder, settings with AI access on at a free
// port, the store, the runtime and the running server's handle in AutomationState.
struct EndpointRig {
  StateRegistry states;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2);
  std::shared_ptr<AutomationState> automation = std::make_shared<AutomationState>();
  std::uint16_t port = 0;

  EndpointRig() {
    const std::filesystem::path home = make_scratch("automation-endpoint");
    ::setenv("HOME", home.c_str(), 1);
    const std::filesystem::path dir = home / ".pelkaro";
    std::filesystem::create_directories(dir);
    set_config_dir_override(dir);
    states.manage<StorageState>(std::make_shared<StorageState>(must(open_storage(dir), "open the store")));
    states.manage<AutomationState>(automation);

    port = tova::testing::unused_loopback_port();
    Config config;
    config.ai_enabled = true;
    config.port = port;
    config.token = kEndpointToken;
    if (!save_automation_settings(config, dir)) die("could not save the settings");

    // The test executor: every call answers the same 1 KiB object.
    const json::Value answer(json::Object{{"status", "ok"}, {"text", std::string(1000, 'x')}});
    set_call_automation_tool_hook(
        [answer](const AppHandle&, std::string_view, const json::Value&) -> Result<json::Value> { return answer; });

    auto locked = must(lock_automation_state(*automation), "lock the automation state");
    locked.fields().server = must(start_automation_server(AppHandle{&states, runtime.get()}, config), "start the endpoint");
  }
};

EndpointRig& rig() {
  static auto* r = new EndpointRig();  // kept to the end: the endpoint's tasks may still hold it
  return *r;
}

// Times `count` POSTs of `body`; each reply must be a 200 holding `expect`.
void run(benchmark::State& state, const std::string& body, std::string_view expect, std::size_t count) {
  EndpointRig& r = rig();
  probe::RawConnection connection(r.port);
  if (!connection.connected()) die("could not connect to the endpoint");
  const std::string request = probe::render_request(probe::mcp_post(r.port, kEndpointToken, body));
  time_each_call(state, count, [&](std::size_t) {
    if (!connection.send(request)) die("the connection closed");
    const probe::HttpReply reply = connection.read_reply(std::chrono::seconds(10));
    if (reply.status != 200 || reply.body.find(expect) == std::string::npos)
      die("a request answered " + std::to_string(reply.status) + ": " + reply.body.substr(0, 200));
    benchmark::DoNotOptimize(reply.body.data());
  });
}

void BM_Endpoint_tools_call(benchmark::State& state) {
  run(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_ai_access","arguments":{}}})",
      R"("isError":false})", 2000);
}
void BM_Endpoint_ping(benchmark::State& state) { run(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"("result":{})", 2000); }
void BM_Endpoint_tools_list(benchmark::State& state) {
  run(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", R"("name":"cancel_transfer")", 500);
}

BENCHMARK(BM_Endpoint_tools_call)->Name("BM_Endpoint/tools_call")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Endpoint_ping)->Name("BM_Endpoint/ping")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Endpoint_tools_list)->Name("BM_Endpoint/tools_list")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
