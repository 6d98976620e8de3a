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

// A command whose owning subsystem is not in this build still takes its arguments by the common
// rules, so callers see the same argument failures as with the full program.
CommandResult unavailable(const CommandSpec& spec, CallContext& ctx) {
  if (spec.calling_window) {
    auto w = ctx.window();
    if (!w) return err(std::move(w).error());
  }
  if (spec.raw_body) {
    auto r = ctx.raw();
    if (!r) return err(std::move(r).error());
  }
  for (const auto& key : spec.keys) {
    auto m = ctx.member(key.name, !key.optional);
    if (!m) return err(std::move(m).error());
  }
  return err(fmt::format("command {} is not available: the {} subsystem (subsystem {}) is not "
                         "part of this build",
                         spec.name, spec.owner_name, spec.owner));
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
    if (!handler) return unavailable(spec, context);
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
