/*
 * Binds four commands that share one path: decode the arguments, take the HTTP client from the
 * call's state, and hand the server work to ctx.run_blocking. Three of them also parse the engine
 * and resolve the host to a base before that hand-over, so a bad engine or host is answered
 * without starting any blocking work. The work captures only values it owns, and its outcome goes
 * through model_control_reply, which makes it JSON or an error.
 */
#include "model_ocr/control_commands.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_registry.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "model_ocr/hosts.h"
#include "model_ocr/http_client.h"
#include "model_ocr/model_state.h"

namespace tova::model_ocr {
namespace {

// The arguments every control command takes, decoded before anything else is looked at.
struct ModelControlCall {
  std::string engine;
  std::string host;
  std::string model;
};

// The first argument that fails to decode ends the call with its error, in the order engine, host,
// model. Without `with_model` the model is never read and stays an empty string.
Result<ModelControlCall> model_control_args(CallContext& ctx, bool with_model) {
  ModelControlCall call;
  TOVA_TRY(call.engine, ctx.arg<std::string>("engine"));
  TOVA_TRY(call.host, ctx.arg<std::string>("host"));
  if (with_model) {
    TOVA_TRY(call.model, ctx.arg<std::string>("model"));
  }
  return call;
}

// Hands out a share of the client, so a closure that holds it keeps the client alive for as long
// as the blocking work runs.
Result<std::shared_ptr<HttpClient>> model_control_client(CallContext& ctx) {
  TOVA_TRY(std::shared_ptr<OcrHttpClient> state, ctx.state<OcrHttpClient>("client"));
  return state->client;
}

// A step's outcome as the command's reply: its JSON, or its error text.
template <typename T>
CommandResult model_control_reply(Result<T> result) {
  if (!result) return err(std::move(result).error());
  return json::encode(result.value());
}
// A Status<> has no value to encode, so success is answered with a default json::Value.
CommandResult model_control_reply(Status<> result) {
  if (!result) return err(std::move(result).error());
  return json::Value();
}

}  // namespace

void register_model_control_commands(CommandRegistry& registry, const ModelWaitTimings& timings,
                                     const ServerCheckLimits& check_limits) {
  registry.bind("get_ocr_model_state", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(ModelControlCall call, model_control_args(ctx, true));
    TOVA_TRY(RemoteBackend backend, parse_remote_backend(call.engine));
    TOVA_TRY(std::shared_ptr<HttpClient> client, model_control_client(ctx));
    TOVA_TRY(std::string base, resolve_backend_base(call.host, backend));
    return ctx.run_blocking([client, backend, base = std::move(base), model = std::move(call.model)] {
      return model_control_reply(query_model_state(*client, backend, base, model));
    });
  });

  // The timings are captured by copy: with the default argument the reference points to a
  // temporary that is gone once registration returns, while the handler runs later.
  registry.bind("load_ocr_model", [timings](CallContext& ctx) -> CommandResult {
    TOVA_TRY(ModelControlCall call, model_control_args(ctx, true));
    TOVA_TRY(std::optional<std::uint32_t> num_ctx, ctx.opt_arg<std::uint32_t>("numCtx"));
    TOVA_TRY(RemoteBackend backend, parse_remote_backend(call.engine));
    TOVA_TRY(std::shared_ptr<HttpClient> client, model_control_client(ctx));
    TOVA_TRY(std::string base, resolve_backend_base(call.host, backend));
    return ctx.run_blocking([client, backend, base = std::move(base), model = std::move(call.model), num_ctx, timings] {
      return model_control_reply(load_model(*client, backend, base, model, num_ctx, timings));
    });
  });

  registry.bind("release_ocr_model", [timings](CallContext& ctx) -> CommandResult {
    TOVA_TRY(ModelControlCall call, model_control_args(ctx, true));
    TOVA_TRY(RemoteBackend backend, parse_remote_backend(call.engine));
    TOVA_TRY(std::string base, resolve_backend_base(call.host, backend));
    TOVA_TRY(std::shared_ptr<HttpClient> client, model_control_client(ctx));
    return ctx.run_blocking([client, backend, base = std::move(base), model = std::move(call.model), timings] {
      return model_control_reply(release_model(*client, backend, base, model, timings));
    });
  });

  registry.bind("check_model_server", [check_limits](CallContext& ctx) -> CommandResult {
    TOVA_TRY(ModelControlCall call, model_control_args(ctx, false));
    TOVA_TRY(std::shared_ptr<HttpClient> client, model_control_client(ctx));
    // Engine and host go on as the text of the call, so an unknown engine is not turned away
    // before the blocking work starts, unlike in the other three commands.
    return ctx.run_blocking([client, call = std::move(call), check_limits] {
      return model_control_reply(probe_model_server(*client, call.engine, call.host, check_limits));
    });
  });
}

}  // namespace tova::model_ocr
