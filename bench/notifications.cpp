// What posting one system notification costs the page, end to end: `send_system_notification`
// through the dispatcher and its blocking worker to python3-dbusmock's notification_daemon on a
// private session bus of this program's own (never the user's bus), with the default session bus
// center: each call connects anew, finds the service, reads the settings, asks for the
// capabilities and posts.
//
//   build/bench_notifications
//
// BM_Notifications/send: 300 sends; BM_Notifications/permission: 300 `get_notification_permission`
// (connect, find the service, read the settings). Each call is timed on its own; counters p50_ns,
// p90_ns, p99_ns, max_ns. The bus and the server are ended by their pid when each benchmark ends.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app_service_commands/commands.h"
#include "bench_support.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "platform/notification_center.h"
#include "support/dispatch.h"
#include "support/notification_bus.h"

namespace {

using namespace tova;
using tova::bench::die;
using tova::bench::make_scratch;

void run(benchmark::State& state, const std::string& command, const std::string& args, const std::string& expect,
         std::size_t count) {
  const auto folder = make_scratch("notifications");
  tova::testing::PrivateNotificationBus bus(folder / "bus");
  if (!bus.started()) die("the private bus did not start: " + bus.error());
  if (!bus.start_mock_server()) die("the mock server did not start: " + bus.error());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  set_notification_center(nullptr);  // the session bus center, as every run mode has it

  CommandRegistry commands;
  app_service_commands::register_notification_commands(commands);
  StateRegistry states;
  Runtime runtime(2);
  Dispatcher dispatcher(commands, states, runtime);
  const json::Value body = *json::parse(args);

  std::vector<double> ns;
  for (auto _ : state) {
    ns.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = tova::testing::call_and_wait(dispatcher, command, body);
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      if (!reply) die(command + " failed: " + reply.error().text());
      if (json::to_compact(*reply) != expect) die(command + " answered " + json::to_compact(*reply));
    }
  }
  runtime.shutdown();
  if (!ns.empty()) {
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p90_ns"] = ns[ns.size() * 90 / 100];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
    state.counters["max_ns"] = ns.back();
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void BM_Notifications_send(benchmark::State& state) {
  run(state, "send_system_notification", R"({"title":"Saved","body":"3 items & 1 <image>"})", "true", 300);
}
void BM_Notifications_permission(benchmark::State& state) {
  run(state, "get_notification_permission", "{}", R"({"permission":"granted","alertsEnabled":true})", 300);
}

}  // namespace

BENCHMARK(BM_Notifications_send)->Name("BM_Notifications/send")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Notifications_permission)
    ->Name("BM_Notifications/permission")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
