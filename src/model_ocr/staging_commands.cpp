/*
 * Binds the command that stages one image: the handler gathers the shared state, the request id
 * and the raw body, registers the request, then leaves the insert to a blocking job that answers
 * with the image id.
 */
#include "model_ocr/staging_commands.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/staging.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

void register_model_staging_commands(CommandRegistry& registry) {
  registry.bind("stage_ocr_image", [](CallContext& ctx) -> CommandResult {
    auto images = ctx.state<OcrImageRegistry>("images");
    if (!images) return err(std::move(images).error());
    auto cancellations = ctx.state<OcrCancellationRegistry>("cancellations");
    if (!cancellations) return err(std::move(cancellations).error());
    // The header is checked before the body is taken.
    auto request_id = RawRequest{{}, ctx.headers()}.text_header(kRequestIdHeader);
    if (!request_id) return err(std::move(request_id).error());
    auto raw = ctx.raw();
    if (!raw) return err(std::move(raw).error());

    auto handle = register_ocr_request(*cancellations.value(), request_id.value());
    // A request already cancelled is turned away before a job is started; a later cancel is caught
    // by the flag read after the insert.
    if (handle->cancelled()) return err(std::string(kCancelled));

    // Inside the non-mutable lambda only the pointer is const, not the vector, so the job can
    // still move the bytes out.
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(raw.value().body));
    return ctx.run_blocking([images = std::move(images).value(), handle = std::move(handle),
                             request_id = std::move(request_id).value(), body]() -> CommandResult {
      auto staged = stage_image_for_request(*images, *handle, request_id, std::move(*body));
      if (!staged) return err(std::move(staged).error());
      return json::Value(std::move(staged).value());
    });
  });
}

}  // namespace tova::model_ocr
