/*
 * Binds the local OCR commands and moves their slow work off the calling thread. A recognition
 * command unpacks its input, then recognize_in_frame registers the request id, takes a capture
 * activity guard and runs the given step on the blocking pool. The handle registered there is what
 * cancel_ocr looks up by the same id, so the two commands meet in the registry and not through
 * each other. finish_ocr_request removes the id again once the front end is done with it.
 */
#include "local_ocr/commands.h"

#include <chrono>

#include "app_diagnostics/command_failure.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/sessions.h"
#include "commands/command_registry.h"
#include "core/resource_dir.h"
#include "core/runtime.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/image_registry.h"
#include "local_ocr/recognition.h"
#include "local_ocr/service.h"
#include "storage/store.h"

namespace tova {
namespace {

using SteadyTime = std::chrono::steady_clock;

// The frame the three recognition commands share: register the request, keep the capture session
// alive, run the step on the blocking pool, answer its result.
CommandResult recognize_in_frame(CallContext& ctx, const std::string& request_id, const std::optional<std::string>& capture_id,
                                 std::string_view task_prefix,
                                 std::function<Result<LocalOcrResult, std::string>(LocalOcrRuntimeCell&,
                                                                                   const std::shared_ptr<OcrCancellation>&)>
                                     step) {
  // The states are looked up before the id is registered, so a missing one fails without leaving
  // an entry behind.
  auto state = ctx.state<LocalOcrState>("state");
  if (!state) return err(std::move(state).error());
  auto registry = ctx.state<OcrCancellationRegistry>("registry");
  if (!registry) return err(std::move(registry).error());
  auto capture = ctx.state<diag::CaptureDiagnostics>("capture");
  if (!capture) return err(std::move(capture).error());
  auto runtime = state.value()->runtime;
  // The closure below holds this handle while it is queued and running, so the registry's idle
  // sweep does not drop the entry in that time.
  auto handle = register_ocr_request(*registry.value(), request_id);
  // Shared, because this function and the closure both hold it: the activity ends at the closure's
  // reset, or when this function returns if that is later.
  auto activity = std::make_shared<diag::CaptureActivityGuard>(diag::acquire_capture_activity(capture.value(), capture_id));
  return ctx.run_blocking([runtime, handle, activity, step = std::move(step), timers = ctx.runtime(),
                           prefix = std::string(task_prefix)]() mutable -> CommandResult {
    // Result is built inside the try but read after it, so the optional gives it a place to live.
    std::optional<Result<LocalOcrResult, std::string>> result;
    try {
      result.emplace(step(*runtime, handle));
    } catch (...) {
      activity.reset();
      return err(task_failure_text(prefix, std::current_exception()));
    }
    // The activity ends before the answer is encoded. The extra second in the timer below puts the
    // look just past the idle limit, so the last run's own look does not come a moment too early.
    // The timer is set for a step that returned an error as well.
    activity.reset();
    // The engine's sessions go once it has been idle for a while: every run looks again that much
    // later, and only the look after the last run finds it idle.
    if (timers != nullptr)
      timers->spawn_after(kLocalOcrIdleRelease + std::chrono::seconds(1), [runtime] {
        (void)release_idle_local_ocr(*runtime, SteadyTime::now());
      });
    if (!*result) return err(std::move(*result).error());
    return json::encode(result->value());
  });
}

}  // namespace

void register_local_ocr_commands(CommandRegistry& registry) {
  // Answered directly on the calling thread from the status cell, so it does not queue behind a
  // recognition.
  registry.bind("local_ocr_status", [](CallContext& ctx) -> CommandResult {
    auto state = ctx.state<LocalOcrState>("state");
    if (!state) return err(std::move(state).error());
    return json::encode(local_ocr_status(*state.value()->status));
  });

  registry.bind("initialize_local_ocr", [](CallContext& ctx) -> CommandResult {
    // Created first because it takes the start time of the command. Errors in the arguments or
    // states are answered plainly; from the resource paths on, failures go through fail.
    const CommandFailure fail{AppDiagnosticOperation::OcrInitialize, SteadyTime::now()};
    auto capture_id = ctx.opt_arg<std::string>("captureId");
    if (!capture_id) return err(std::move(capture_id).error());
    auto state = ctx.state<LocalOcrState>("state");
    if (!state) return err(std::move(state).error());
    auto capture = ctx.state<diag::CaptureDiagnostics>("capture");
    if (!capture) return err(std::move(capture).error());
    auto paths = resolve_local_ocr_resources(application_resource_dir());
    if (!paths) return fail(std::move(paths).error());
    auto activity = std::make_shared<diag::CaptureActivityGuard>(
        diag::acquire_capture_activity(capture.value(), capture_id.value()));
    // The closure holds the whole state, so the runtime, the status and the init lock it
    // dereferences stay alive until it has finished.
    return ctx.run_blocking([s = state.value(), paths = std::move(paths).value(), activity, fail]() mutable -> CommandResult {
      std::optional<Result<LocalOcrStatus, std::string>> result;
      try {
        result.emplace(run_local_ocr_initialization(paths, *s->runtime, *s->status, *s->init_lock));
      } catch (...) {
        activity.reset();
        return fail(task_failure_text("local OCR initialization task failed: ", std::current_exception()));
      }
      activity.reset();
      if (!*result) return fail(std::move(*result).error());
      return json::encode(result->value());
    });
  });

  registry.bind("recognize_local_ocr", [](CallContext& ctx) -> CommandResult {
    auto image = ctx.arg<std::string>("imageBase64");
    if (!image) return err(std::move(image).error());
    auto request_id = ctx.arg<std::string>("requestId");
    if (!request_id) return err(std::move(request_id).error());
    auto capture_id = ctx.opt_arg<std::string>("captureId");
    if (!capture_id) return err(std::move(capture_id).error());
    // The step is a std::function, which must be copyable; behind a shared pointer, a copy of it
    // does not copy the image text.
    auto text = std::make_shared<std::string>(std::move(image).value());
    return recognize_in_frame(ctx, request_id.value(), capture_id.value(), "local OCR task failed: ",
                              [text](LocalOcrRuntimeCell& runtime, const std::shared_ptr<OcrCancellation>& handle) {
                                return recognize_base64_image(runtime, *text, handle);
                              });
  });

  // Takes the image as the raw request body, without base64, so the ids travel in headers: the
  // request id is required, the capture id is optional.
  registry.bind("recognize_local_ocr_binary", [](CallContext& ctx) -> CommandResult {
    auto raw = ctx.raw();
    if (!raw) return err(std::move(raw).error());
    auto request_id = raw.value().text_header("x-ocr-request-id");
    if (!request_id) return err(std::move(request_id).error());
    // A capture id that is not plain text is no capture id, not an error.
    std::optional<std::string> capture_id;
    if (raw.value().header("x-capture-id")) {
      if (auto id = raw.value().text_header("x-capture-id")) capture_id = std::move(id).value();
    }
    // Moves the body out of the request, so the headers have to be read before this.
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(raw.value().body));
    return recognize_in_frame(ctx, request_id.value(), capture_id, "local OCR task failed: ",
                              [body](LocalOcrRuntimeCell& runtime, const std::shared_ptr<OcrCancellation>& handle) {
                                // Moves the bytes out of the shared vector, so this step can run
                                // once; a second run would find it empty and be answered with an
                                // error.
                                return run_local_ocr(runtime, std::move(*body), handle);
                              });
  });

  registry.bind("recognize_local_ocr_file", [](CallContext& ctx) -> CommandResult {
    auto request = ctx.arg<LocalOcrFileRequest>("request");
    if (!request) return err(std::move(request).error());
    // May be null without failing the command here: read_local_ocr_file is given the null and
    // decides by the kind of request.
    auto storage = ctx.states().try_get<StorageState>();
    auto req = std::make_shared<LocalOcrFileRequest>(std::move(request).value());
    return recognize_in_frame(ctx, req->request_id, req->capture_id, "local OCR file task failed: ",
                              [storage, req](LocalOcrRuntimeCell& runtime,
                                             const std::shared_ptr<OcrCancellation>& handle) -> Result<LocalOcrResult, std::string> {
                                // The file is read inside the step, so disk access also happens on
                                // the blocking pool.
                                auto bytes = read_local_ocr_file(storage.get(), *req);
                                if (!bytes) return err(std::move(bytes).error());
                                return run_local_ocr(runtime, std::move(bytes).value(), handle);
                              });
  });

  registry.bind("cancel_ocr", [](CallContext& ctx) -> CommandResult {
    auto request_id = ctx.arg<std::string>("requestId");
    if (!request_id) return err(std::move(request_id).error());
    if (auto registry = ctx.states().try_get<OcrCancellationRegistry>()) {
      // Registering instead of just looking up lets a cancel arrive first. If cancel_ocr for an id
      // runs before its recognition, it leaves a cancelled handle in the registry; the recognition
      // then gets that same handle and is answered as cancelled without running the model.
      auto handle = register_ocr_request(*registry, request_id.value());
      cancel_local_ocr_run(*handle);
    }
    // Staged images are discarded even when the registry of handles is absent. An id that staged
    // none is no error.
    if (auto images = ctx.states().try_get<OcrImageRegistry>()) unregister_ocr_request(*images, request_id.value());
    return json::Value();
  });

  registry.bind("finish_ocr_request", [](CallContext& ctx) -> CommandResult {
    auto request_id = ctx.arg<std::string>("requestId");
    if (!request_id) return err(std::move(request_id).error());
    // Drops the handle without cancelling it. If the front end uses the same id again, it gets a
    // fresh handle, even when the old one had been cancelled.
    if (auto registry = ctx.states().try_get<OcrCancellationRegistry>()) forget_ocr_request(*registry, request_id.value());
    if (auto images = ctx.states().try_get<OcrImageRegistry>()) unregister_ocr_request(*images, request_id.value());
    return json::Value();
  });
}

}  // namespace tova
