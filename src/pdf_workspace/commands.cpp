/*
 * Binds the PDF command names to the functions that do the work. A call is decoded through the
 * record of its argument type, passed to the command's check if it has one, and run on the
 * blocking pool, where run_pdf_command_task turns exceptions into failure texts and records
 * failures. Drawing commands also open a ticket in the shared render requests before their work is
 * queued; pdf_cancel_renders reaches those same requests directly, without the pool. The page
 * text, find and export commands are bound by registration functions of their own, called last.
 */
#include "pdf_workspace/commands.h"

#include <exception>

#include <fmt/format.h>

#include "app_diagnostics/command_failure.h"
#include "pdf_workspace/export_run.h"
#include "pdf_workspace/find.h"
#include "pdf_workspace/open_project.h"
#include "pdf_workspace/outline.h"
#include "pdf_workspace/page_render.h"
#include "pdf_workspace/page_save.h"
#include "pdf_workspace/preprocess_page.h"
#include "pdf_workspace/project_delete.h"
#include "pdf_workspace/project_list.h"
#include "pdf_workspace/render_requests.h"

namespace tova::pdf_workspace {

// With no field described, decoding reads no member and has nothing to refuse. The static is built
// on the first call and handed out by reference from then on, as in the records below.
const json::Record<PdfNoArgs>& describe(json::Tag<PdfNoArgs>) {
  static const auto& r = json::describe_record<PdfNoArgs>("PdfNoArgs", [](auto&) {});
  return r;
}

// Shared by pdf_load_project and pdf_get_bookmarks, so a changed key or a new required field
// affects both commands.
const json::Record<PdfProjectIdArgs>& describe(json::Tag<PdfProjectIdArgs>) {
  static const auto& r = json::describe_record<PdfProjectIdArgs>("PdfProjectIdArgs", [](auto& r) {
    r.field("projectId", &PdfProjectIdArgs::project_id).required();
  });
  return r;
}

const json::Record<PdfDeleteProjectArgs>& describe(json::Tag<PdfDeleteProjectArgs>) {
  static const auto& r = json::describe_record<PdfDeleteProjectArgs>("PdfDeleteProjectArgs", [](auto& r) {
    r.field("projectId", &PdfDeleteProjectArgs::project_id).required();
    // Required, so a call without a revision is refused during decoding and the deletion body
    // never starts.
    r.field("storageRevision", &PdfDeleteProjectArgs::storage_revision).required();
  });
  return r;
}

const json::Record<PdfOpenArgs>& describe(json::Tag<PdfOpenArgs>) {
  static const auto& r = json::describe_record<PdfOpenArgs>("PdfOpenArgs", [](auto& r) {
    r.field("path", &PdfOpenArgs::path).required();
  });
  return r;
}

const json::Record<PdfPageArgs>& describe(json::Tag<PdfPageArgs>) {
  static const auto& r = json::describe_record<PdfPageArgs>("PdfPageArgs", [](auto& r) {
    r.field("projectId", &PdfPageArgs::project_id).required();
    r.field("pageIndex", &PdfPageArgs::page_index).required();
  });
  return r;
}

const json::Record<PdfRenderPageArgs>& describe(json::Tag<PdfRenderPageArgs>) {
  static const auto& r = json::describe_record<PdfRenderPageArgs>("PdfRenderPageArgs", [](auto& r) {
    r.field("projectId", &PdfRenderPageArgs::project_id).required();
    r.field("pageIndex", &PdfRenderPageArgs::page_index).required();
    // Neither dpi nor view is required. Without a dpi the optional stays empty, the check lets it
    // pass and the bound body puts kPdfDefaultDpi in its place.
    r.field("dpi", &PdfRenderPageArgs::dpi);
    r.field("view", &PdfRenderPageArgs::view);
  });
  return r;
}

const json::Record<PdfThumbnailArgs>& describe(json::Tag<PdfThumbnailArgs>) {
  static const auto& r = json::describe_record<PdfThumbnailArgs>("PdfThumbnailArgs", [](auto& r) {
    r.field("projectId", &PdfThumbnailArgs::project_id).required();
    r.field("pageIndex", &PdfThumbnailArgs::page_index).required();
    r.field("view", &PdfThumbnailArgs::view);
  });
  return r;
}

const json::Record<PdfCancelRendersArgs>& describe(json::Tag<PdfCancelRendersArgs>) {
  static const auto& r = json::describe_record<PdfCancelRendersArgs>("PdfCancelRendersArgs", [](auto& r) {
    r.field("projectId", &PdfCancelRendersArgs::project_id).required();
    // An absent view stays an empty optional here and is passed on as such, whereas the drawing
    // commands register an absent view as the empty text.
    r.field("view", &PdfCancelRendersArgs::view);
  });
  return r;
}

namespace {

struct PdfPreprocessArgs {
  std::string project_id;
  std::uint32_t page_index = 0;
  PreprocessOptions options;
  std::optional<std::string> view;
};

// decode_pdf_command_args finds this overload by argument-dependent lookup on its template
// argument, because the header is read before this declaration. It must therefore stay in the same
// namespace as PdfPreprocessArgs.
const json::Record<PdfPreprocessArgs>& describe(json::Tag<PdfPreprocessArgs>) {
  static const auto& r = json::describe_record<PdfPreprocessArgs>("PdfPreprocessArgs", [](auto& r) {
    r.field("projectId", &PdfPreprocessArgs::project_id).required();
    r.field("pageIndex", &PdfPreprocessArgs::page_index).required();
    r.field("options", &PdfPreprocessArgs::options).required();
    r.field("view", &PdfPreprocessArgs::view);
  });
  return r;
}

// Tests the double as it was sent, before the command body narrows it to float. The refusal names
// the key "dpi", so it is answered in the same form as a decoding refusal.
std::optional<PdfArgRefusal> check_pdf_render_dpi(const PdfRenderPageArgs& args) {
  if (!args.dpi) return std::nullopt;
  if (auto checked = check_pdf_dpi(*args.dpi); !checked) return PdfArgRefusal{"dpi", checked.error()};
  return std::nullopt;
}

// Binds a command that draws a page: as bind_pdf_command, but the request is registered with the
// render requests on the dispatching thread, in the order the calls came (a view's newer request
// stops its earlier one), and its body gets the request's stop test. A stopped drawing answers
// kPdfDrawingStopped and records no diagnostics event.
template <typename Args, typename Body>
void bind_pdf_drawing_command(CommandRegistry& registry, std::string_view name, PdfCommandFrame frame, Body body,
                              PdfArgsCheck<Args> check = nullptr) {
  registry.bind(name, [frame, body = std::move(body), check](CallContext& ctx) -> CommandResult {
    // Decoding, the check and the state lookup come before begin(), so a refused call opens no
    // ticket and does not stop the view's earlier drawing.
    TOVA_TRY(auto args, decode_pdf_command_args<Args>(ctx, check));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    // The queued closure shares the ticket, which keeps it alive while the task waits for a pool
    // thread. The ids are read here because args is moved into the closure just below.
    auto ticket = std::make_shared<PdfRenderRequests::Ticket>(
        pdf_render_requests().begin(args.project_id, args.view.value_or(std::string())));
    // Taken before queueing, so a recorded duration includes the wait for a pool thread.
    const auto start = std::chrono::steady_clock::now();
    return ctx.run_blocking([frame, body, state, args = std::move(args), ticket, start]() -> CommandResult {
      // The last argument keeps a failure out of the diagnostics only if the ticket was stopped
      // and the text is kPdfDrawingStopped. A stopped request that failed for another reason is
      // still recorded.
      auto outcome = run_pdf_command_task(
          frame, start,
          [&]() -> PdfTaskOutcome {
            auto result = body(static_cast<const StorageState&>(*state), args, ticket->stop());
            if (!result) return err(std::move(result).error());
            return json::encode(*result);
          },
          [&](const std::string& text) { return !(ticket->stopped() && text == kPdfDrawingStopped); });
      if (!outcome) return err(CommandError(std::move(outcome).error()));
      return Reply(std::move(outcome).value());
    });
  });
}

}  // namespace

PdfTaskOutcome run_pdf_command_task(const PdfCommandFrame& frame, std::chrono::steady_clock::time_point start,
                                    const std::function<PdfTaskOutcome()>& task,
                                    const std::function<bool(const std::string&)>& recorded) {
  // A placeholder: either the task's own result or the catch below replaces it.
  PdfTaskOutcome outcome = err(std::string());
  try {
    outcome = task();
  } catch (...) {
    // Must stay inside the catch block, because std::current_exception() is null once the handler
    // has been left.
    outcome = err(task_failure_text(fmt::format("{}任务异常结束：", frame.label), std::current_exception()));
  }
  // Placed after the try, so a failure made from an exception is recorded like a returned one. An
  // empty `recorded` tests false and lets every failure through.
  if (!outcome && (!recorded || recorded(outcome.error()))) record_command_failure(frame.operation, outcome.error(), start);
  return outcome;
}

void register_pdf_workspace_commands(CommandRegistry& registry) {
  bind_pdf_command<PdfNoArgs>(registry, "pdf_list_projects", kPdfListProjectsFrame,
                              [](const StorageState& state, const PdfNoArgs&) { return list_pdf_projects(state); });
  bind_pdf_command<PdfProjectIdArgs>(
      registry, "pdf_load_project", kPdfLoadProjectFrame,
      [](const StorageState& state, const PdfProjectIdArgs& args) { return load_pdf_project(state, args.project_id); });
  bind_pdf_command<PdfDeleteProjectArgs>(registry, "pdf_delete_project", kPdfDeleteProjectFrame,
                                         [](const StorageState& state, const PdfDeleteProjectArgs& args) {
                                           return delete_pdf_project(state, args.project_id, args.storage_revision);
                                         });
  bind_pdf_command<PdfOpenArgs>(registry, "pdf_open", kPdfOpenFrame, [](const StorageState& state, const PdfOpenArgs& args) {
    return open_pdf_project(state, args.path);
  });
  bind_pdf_command<PdfProjectIdArgs>(
      registry, "pdf_get_bookmarks", kPdfBookmarksFrame,
      [](const StorageState& state, const PdfProjectIdArgs& args) { return read_pdf_bookmarks(state, args.project_id); });
  bind_pdf_drawing_command<PdfRenderPageArgs>(
      registry, "pdf_render_page", kPdfRenderPageFrame,
      [](const StorageState& state, const PdfRenderPageArgs& args, PdfDrawingStop stop) {
        // The narrowing follows check_pdf_render_dpi, which has already refused an unfit value by
        // the time this runs.
        const float dpi = args.dpi ? static_cast<float>(*args.dpi) : kPdfDefaultDpi;
        return render_pdf_page(state, args.project_id, args.page_index, dpi, std::move(stop));
      },
      &check_pdf_render_dpi);
  bind_pdf_drawing_command<PdfThumbnailArgs>(
      registry, "pdf_thumbnail", kPdfThumbnailFrame,
      [](const StorageState& state, const PdfThumbnailArgs& args, PdfDrawingStop stop) {
        return render_pdf_thumbnail(state, args.project_id, args.page_index, std::move(stop));
      });
  bind_pdf_drawing_command<PdfPreprocessArgs>(
      registry, "pdf_preprocess_page", kPdfPreprocessFrame,
      [](const StorageState& state, const PdfPreprocessArgs& args, PdfDrawingStop stop) {
        return preprocess_pdf_page(state, args.project_id, args.page_index, args.options, std::move(stop));
      });
  // Synchronous on the dispatching thread: a stop must never queue behind the drawing it stops.
  registry.bind("pdf_cancel_renders", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto args, decode_pdf_command_args<PdfCancelRendersArgs>(ctx));
    // Takes no storage state and records no event. The answer below is the same whatever was
    // running, so the caller cannot learn from it whether a drawing was stopped.
    pdf_render_requests().cancel(args.project_id, args.view);
    return json::Value();
  });
  register_pdf_page_text_commands(registry);
  register_pdf_find_commands(registry);
  register_pdf_export_commands(registry);
}

}  // namespace tova::pdf_workspace
