#include "commands/command_dispatcher.h"

#include <cstdio>
#include <cstdlib>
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

// Every command of the table is bound at start-up (tests/shell/command_handlers_test.cpp), so a
// call that finds no handler is a fault of the program.
[[noreturn]] void abort_unbound(const CommandSpec& spec) {
  std::fprintf(stderr, "commands: %s has no handler\n", spec.name.c_str());
  std::abort();
}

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
    if (!handler) abort_unbound(spec);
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
