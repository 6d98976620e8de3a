#include "model_ocr/service_commands.h"

#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "model_ocr/llama_service.h"
#include "model_ocr/ollama_service.h"
#include "model_ocr/service_failure.h"
#include "model_ocr/service_registry.h"

namespace tova::model_ocr {

namespace {

CommandResult service_commands_pid(Result<std::uint32_t> pid) {
  if (!pid) return err(std::move(pid).error());
  return json::Value(*pid);
}

}  // namespace

void register_model_service_commands(CommandRegistry& registry) {
  registry.bind("start_ollama_service", [](CallContext& ctx) -> CommandResult {
    auto host = ctx.arg<std::string>("host");
    if (!host) return err(std::move(host).error());
    auto overrides = ctx.states().try_get<ModelServiceOverrides>();
    std::vector<std::string> candidates = overrides && overrides->ollama_candidates ? *overrides->ollama_candidates
                                                                                     : default_ollama_candidates();
    return ctx.run_blocking([host = std::move(host).value(), candidates = std::move(candidates)]() -> CommandResult {
      return service_commands_pid(start_ollama_service(host, candidates, service_process_registry()));
    });
  });

  registry.bind("configure_llama_service", [](CallContext& ctx) -> CommandResult {
    auto executable = ctx.arg<std::string>("executable");
    if (!executable) return err(std::move(executable).error());
    auto preset = ctx.arg<std::string>("preset");
    if (!preset) return err(std::move(preset).error());
    auto saved = configure_llama_service(LlamaServiceConfig{std::move(executable).value(), std::move(preset).value()});
    if (!saved) return err(std::move(saved).error());
    return json::Value();
  });

  registry.bind("start_llama_cpp_service", [](CallContext& ctx) -> CommandResult {
    auto host = ctx.arg<std::string>("host");
    if (!host) return err(std::move(host).error());
    return ctx.run_blocking([host = std::move(host).value()]() -> CommandResult {
      return service_commands_pid(start_llama_cpp_service(host, service_process_registry()));
    });
  });

  registry.bind("stop_model_service", [](CallContext& ctx) -> CommandResult {
    auto engine = ctx.arg<std::string>("engine");
    if (!engine) return err(std::move(engine).error());
    auto host = ctx.arg<std::string>("host");
    if (!host) return err(std::move(host).error());
    auto target = resolve_service_target(*engine, *host);
    if (!target) return err(std::move(target).error());
    auto overrides = ctx.states().try_get<ModelServiceOverrides>();
    ServiceStopOptions options = overrides ? overrides->stop : ServiceStopOptions{};
    return ctx.run_blocking([engine = std::move(engine).value(), target = std::move(target).value(),
                             options = std::move(options)]() -> CommandResult {
      try {
        auto stopped = stop_model_service(engine, target, options);
        if (!stopped) return err(std::move(stopped).error());
      } catch (...) {
        return err(task_failure_text("", std::current_exception()));
      }
      return json::Value();
    });
  });

  registry.bind("get_model_service_start_failure", [](CallContext& ctx) -> CommandResult {
    auto engine = ctx.arg<std::string>("engine");
    if (!engine) return err(std::move(engine).error());
    auto host = ctx.arg<std::string>("host");
    if (!host) return err(std::move(host).error());
    auto failure = get_model_service_start_failure(*engine, *host, service_process_registry());
    if (!failure) return err(std::move(failure).error());
    if (!*failure) return json::Value();
    return json::encode(**failure);
  });
}

}  // namespace tova::model_ocr
