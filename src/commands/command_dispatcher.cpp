/*
 * Carries one command call from its name to its answer. The command table says whether the name
 * exists and whether it runs on the calling thread or as a runtime task, and the registry supplies
 * the handler. Both paths build a CallContext, give it the reply and the runtime, and end in
 * finish, which answers unless the handler took the reply. An exception from a handler becomes an
 * error result before finish sees it.
 */
#include "commands/command_dispatcher.h"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "commands/command_table.h"
#include "core/runtime.h"

namespace tova {

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

namespace {

// The application binds every command of the table at start-up
// (tests/shell/command_handlers_test.cpp); a host that binds only some of them (a test's, a
// bench's) answers the others with this error rather than ending.
CommandResult unbound(const CommandSpec& spec) { return err(fmt::format("command {} has no handler", spec.name)); }

// Starts empty, so nothing is reported until one is set. It is read without a lock, so set it
// before calls run on other threads.
std::function<void(std::exception_ptr)>& panic_reporter() {
  static std::function<void(std::exception_ptr)> reporter;
  return reporter;
}

}  // namespace

void set_command_panic_reporter(std::function<void(std::exception_ptr)> reporter) {
  panic_reporter() = std::move(reporter);
}

CommandResult run_guarded(const CommandSpec& spec, const std::function<CommandResult()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // Reported inside the catch block, since std::current_exception returns null once the
    // exception is no longer being handled.
    if (panic_reporter()) panic_reporter()(std::current_exception());
    return err(fmt::format("command {} failed unexpectedly: {}", spec.name, e.what()));
  } catch (...) {
    if (panic_reporter()) panic_reporter()(std::current_exception());
    return err(fmt::format("command {} failed unexpectedly", spec.name));
  }
}

CommandResult run_command(const CommandSpec& spec, const CommandHandler* handler,
                          CallContext& context) {
  return run_guarded(spec, [&]() -> CommandResult {
    if (!handler) return unbound(spec);
    return (*handler)(context);
  });
}

bool Dispatcher::dispatch_ipc_command(Invocation invocation) {
  const CommandSpec* spec = find_command(invocation.name);
  if (!spec) return false;
  const CommandHandler* handler = registry_.find(spec->name);
  Runtime* runtime = &runtime_;
  if (spec->runs == CommandRuns::Sync) {
    CallContext ctx(*spec, std::move(invocation.body), std::move(invocation.headers),
                    std::move(invocation.caller), states_, invocation.channel_sink);
    ctx.set_reply(std::move(invocation.reply));
    ctx.set_runtime(runtime);
    ctx.finish(run_command(*spec, handler, ctx));
    return true;
  }
  // Shared ownership keeps the closure copyable and lets its body, whose captures are const, still
  // move the fields out. That works for one run only: a second would find them moved from.
  auto inv = std::make_shared<Invocation>(std::move(invocation));
  StateRegistry* states = &states_;
  runtime_.spawn([spec, handler, inv, states, runtime] {
    CallContext ctx(*spec, std::move(inv->body), std::move(inv->headers), std::move(inv->caller),
                    *states, inv->channel_sink);
    ctx.set_reply(std::move(inv->reply));
    ctx.set_runtime(runtime);
    ctx.finish(run_command(*spec, handler, ctx));
  });
  return true;
}

}  // namespace tova
