/*
 * Binds the streamed recognition command: the handler reads the arguments, the channel and the
 * shared services, so a failure there is answered before a job starts. A blocking job then runs
 * the recognition, sending text pieces over the channel and returning the whole text as the
 * command's result.
 */
#include "model_ocr/stream_commands.h"

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_registry.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/http_client.h"
#include "model_ocr/stream_ocr.h"

namespace tova::model_ocr {

void register_model_stream_commands(CommandRegistry& registry, std::size_t output_limit) {
  // The limit is captured by value because the handler is called after this function has returned.
  registry.bind("stream_ocr", [output_limit](CallContext& ctx) -> CommandResult {
    StreamOcrArgs args;
    TOVA_TRY(args.request_id, ctx.arg<std::string>("requestId"));
    TOVA_TRY(args.capture_id, ctx.opt_arg<std::string>("captureId"));
    TOVA_TRY(args.engine, ctx.arg<std::string>("engine"));
    TOVA_TRY(args.host, ctx.arg<std::string>("host"));
    TOVA_TRY(args.model, ctx.arg<std::string>("model"));
    TOVA_TRY(args.prompt, ctx.arg<std::string>("prompt"));
    TOVA_TRY(args.images, ctx.arg<std::vector<std::string>>("images"));
    TOVA_TRY(std::optional<std::vector<std::string>> image_ids, ctx.opt_arg<std::vector<std::string>>("imageIds"));
    TOVA_TRY(std::optional<std::uint32_t> num_ctx, ctx.opt_arg<std::uint32_t>("numCtx"));
    TOVA_TRY(args.ocr_profile, ctx.opt_arg<std::string>("ocrProfile"));
    TOVA_TRY(ChannelSender channel, ctx.channel("onEvent"));
    // An absent id list becomes an empty one, which the recognition treats as having no staged
    // images to take.
    args.image_ids = std::move(image_ids).value_or(std::vector<std::string>{});
    // An absent numCtx and an explicit 0 are the same from here on.
    args.num_ctx = num_ctx.value_or(0);

    StreamOcrServices services;
    TOVA_TRY(auto http, ctx.state<OcrHttpClient>("client"));
    services.client = http->client;
    TOVA_TRY(services.cancellations, ctx.state<OcrCancellationRegistry>("cancellations"));
    TOVA_TRY(services.images, ctx.state<OcrImageRegistry>("images"));
    TOVA_TRY(services.capture, ctx.state<diag::CaptureDiagnostics>("capture"));
    // Every step that waits (staged images, the state query, the stream) runs on the blocking pool.
    return ctx.run_blocking([services = std::move(services), args = std::move(args), channel = std::move(channel),
                             output_limit]() mutable -> CommandResult {
      TOVA_TRY(std::string text, stream_ocr(services, std::move(args), channel, output_limit));
      return json::Value(std::move(text));
    });
  });
}

}  // namespace tova::model_ocr
