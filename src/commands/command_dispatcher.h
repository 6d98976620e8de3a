// Routes one command call from a web view (or the headless bridge) to its handler.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "commands/command_registry.h"

namespace tova {

class Runtime;

struct Invocation {
  std::string name;
  CallBody body;
  Headers headers;
  CallerInfo caller;
  // Receives exactly one reply: the value, or the error text. A handler that takes its reply
  // (CallContext::take_reply, run_blocking) makes it arrive later, on another thread.
  std::function<void(CommandResult)> reply;
  // Receives the messages a command streams over a channel before its reply.
  std::function<void(std::uint64_t, const json::Value&)> channel_sink;
};

class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, StateRegistry& states, Runtime& runtime)
      : registry_(registry), states_(states), runtime_(runtime) {}

  // True when the name is a command: its launcher has taken the invocation and replies (for a
  // synchronous command, before this returns). False for an unknown name; nothing was done.
  bool dispatch_ipc_command(Invocation invocation);

 private:
  const CommandRegistry& registry_;
  StateRegistry& states_;
  Runtime& runtime_;
};

// The text the shell replies with for a name that is not a command.
std::string command_not_found_text(std::string_view name);

// Told of an exception that escaped a command handler (the application error log records it as a
// panic at the command boundary). Set once at start-up.
void set_command_panic_reporter(std::function<void(std::exception_ptr)> reporter);

// Runs `body`; an exception escaping it becomes the error text "command {name} failed
// unexpectedly: ..." and is reported as a panic.
CommandResult run_guarded(const CommandSpec& spec, const std::function<CommandResult()>& body);

// Runs one call to its end on the current thread: argument checks, the handler, and any escaping
// exception turned into an error text. A command without a handler aborts: start-up binds every
// command of the table.
CommandResult run_command(const CommandSpec& spec, const CommandHandler* handler,
                          CallContext& context);

}  // namespace tova
