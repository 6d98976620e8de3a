// One command through a dispatcher as the web view sends it, for benches that time whole calls.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "bench_support.h"
#include "commands/command_dispatcher.h"
#include "core/json.h"

namespace tova::bench {

// Waits for the answer; a missing command or an error ends the program, since a bench that timed
// a refusal would report nonsense. The answer as the compact text the web view receives.
inline std::string call_command(Dispatcher& dispatcher, const std::string& name, const json::Value& args) {
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto answer = done->get_future();
  Invocation inv;
  inv.name = name;
  inv.body = args;
  inv.caller.webview_label = "main";
  inv.reply = [done](CommandResult r) { done->set_value(std::move(r)); };
  if (!dispatcher.dispatch_ipc_command(std::move(inv))) die("unknown command " + name);
  CommandResult r = answer.get();
  if (!r) die(name + ": " + r.error().text());
  return json::to_compact(*r);
}

}  // namespace tova::bench
