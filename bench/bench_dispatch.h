// One command through a dispatcher as the web view sends it, and the store a bench dispatches to,
// for benches that time whole calls.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "bench_support.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "storage/store.h"

namespace tova::bench {

// The answer, or its error's text. A missing command, or one that does not answer within five
// minutes, ends the program.
inline Result<json::Value, std::string> try_command(Dispatcher& dispatcher, const std::string& name,
                                                    const json::Value& args) {
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto answer = done->get_future();
  Invocation inv;
  inv.name = name;
  inv.body = args;
  inv.caller.webview_label = "main";
  inv.reply = [done](CommandResult r) { done->set_value(std::move(r)); };
  if (!dispatcher.dispatch_ipc_command(std::move(inv))) die("unknown command " + name);
  if (answer.wait_for(std::chrono::minutes(5)) != std::future_status::ready) die(name + " did not answer");
  CommandResult r = answer.get();
  if (!r) return err(r.error().text());
  return json::Value(std::move(r).value());
}

// Waits for the answer; an error ends the program too, since a bench that timed a refusal would
// report nonsense. The answer as the compact text the web view receives.
inline std::string call_command(Dispatcher& dispatcher, const std::string& name, const json::Value& args) {
  auto r = try_command(dispatcher, name, args);
  if (!r) die(name + ": " + r.error());
  return json::to_compact(*r);
}

// A bench's store behind a dispatcher of its own, as the window reaches it.
struct DispatchedStore {
  BenchStore store;
  StateRegistry states;
  CommandRegistry commands;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<Dispatcher> dispatcher;

  // Once the store is seeded: its state managed (still owned by `store`), the commands `bind`
  // registers, and the dispatcher over them.
  template <typename Bind>
  void start(Bind&& bind) {
    states.manage<StorageState>(std::shared_ptr<StorageState>(store.state.get(), [](StorageState*) {}));
    bind(commands);
    runtime = std::make_unique<Runtime>(2);
    dispatcher = std::make_unique<Dispatcher>(commands, states, *runtime);
  }
};

}  // namespace tova::bench
