// The PDF workspace's commands and the frame they share. Every PDF command but the export cancel
// decodes its camelCase arguments from one JSON description, notes the start on the monotonic
// clock, runs its body as one task of the blocking pool under its Chinese task label and answers
// the body's JSON; a body that leaves by an exception gives "{label}任务异常结束：{what}". A failure,
// and only a failure of the body, records one application diagnostic event of the command's
// operation with the duration; refused arguments record none.
//
// A new command is one line plus its body:
//   bind_pdf_command<PdfProjectIdArgs>(registry, "pdf_get_bookmarks", {"PDF 书签读取", AppDiagnosticOperation::PdfOpen},
//       [](const StorageState& state, const PdfProjectIdArgs& args) { return read_bookmarks(state, args.project_id); });
// where the body returns Result<T, std::string> for any T the JSON module encodes, and takes the
// storage guard itself (shared for all but the deletion).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_services/error_classification.h"
#include "commands/command_registry.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "storage/store.h"

namespace tova::pdf_workspace {

void register_pdf_workspace_commands(CommandRegistry& registry);

// The label that names a command's background task in its failure text, and its diagnostics
// operation.
struct PdfCommandFrame {
  const char* label;
  AppDiagnosticOperation operation;
};

inline constexpr PdfCommandFrame kPdfListProjectsFrame{"PDF 项目列表", AppDiagnosticOperation::PdfOpen};
inline constexpr PdfCommandFrame kPdfLoadProjectFrame{"PDF 项目读取", AppDiagnosticOperation::PdfOpen};
inline constexpr PdfCommandFrame kPdfDeleteProjectFrame{"PDF 项目删除", AppDiagnosticOperation::PdfSave};
inline constexpr PdfCommandFrame kPdfOpenFrame{"PDF 打开", AppDiagnosticOperation::PdfOpen};
inline constexpr PdfCommandFrame kPdfBookmarksFrame{"PDF 书签读取", AppDiagnosticOperation::PdfOpen};
inline constexpr PdfCommandFrame kPdfRenderPageFrame{"PDF 页面渲染", AppDiagnosticOperation::PdfRender};
inline constexpr PdfCommandFrame kPdfThumbnailFrame{"PDF 缩略图", AppDiagnosticOperation::PdfRender};
inline constexpr PdfCommandFrame kPdfPreprocessFrame{"PDF 页面预处理", AppDiagnosticOperation::PdfRender};

// Argument records of the commands (camelCase keys).
struct PdfNoArgs {};
const json::Record<PdfNoArgs>& describe(json::Tag<PdfNoArgs>);

struct PdfProjectIdArgs {
  std::string project_id;  // "projectId", used exactly as passed
};
const json::Record<PdfProjectIdArgs>& describe(json::Tag<PdfProjectIdArgs>);

struct PdfDeleteProjectArgs {
  std::string project_id;              // "projectId"
  std::uint64_t storage_revision = 0;  // "storageRevision"
};
const json::Record<PdfDeleteProjectArgs>& describe(json::Tag<PdfDeleteProjectArgs>);

struct PdfOpenArgs {
  std::string path;  // "path"
};
const json::Record<PdfOpenArgs>& describe(json::Tag<PdfOpenArgs>);
struct PdfPageArgs {
  std::string project_id;       // "projectId"
  std::uint32_t page_index = 0;  // "pageIndex"
};
const json::Record<PdfPageArgs>& describe(json::Tag<PdfPageArgs>);
struct PdfRenderPageArgs {
  std::string project_id;       // "projectId"
  std::uint32_t page_index = 0;  // "pageIndex"
  std::optional<double> dpi;    // "dpi": absent or null is 300
  std::optional<std::string> view;  // "view": the view that asks (see render_requests.h)
};
const json::Record<PdfRenderPageArgs>& describe(json::Tag<PdfRenderPageArgs>);
struct PdfThumbnailArgs {
  std::string project_id;            // "projectId"
  std::uint32_t page_index = 0;      // "pageIndex"
  std::optional<std::string> view;  // "view"
};
const json::Record<PdfThumbnailArgs>& describe(json::Tag<PdfThumbnailArgs>);
struct PdfCancelRendersArgs {
  std::string project_id;            // "projectId"
  std::optional<std::string> view;  // "view": absent or null, every view's requests of the project
};
const json::Record<PdfCancelRendersArgs>& describe(json::Tag<PdfCancelRendersArgs>);

// A refusal of decoded arguments, answered as a decoding refusal is: the key and the reason.
struct PdfArgRefusal {
  std::string key;
  std::string reason;
};
template <typename Args>
using PdfArgsCheck = std::optional<PdfArgRefusal> (*)(const Args&);

// Reads each described field of Args from the member of its key, as CallContext::arg (a required
// field) and opt_arg (any other) read theirs, with the dispatcher's refusal texts
// ("invalid args `projectId` for command `…`: …"); then `check`, whose refusal names its field.
template <typename Args>
Result<Args> decode_pdf_command_args(CallContext& ctx, PdfArgsCheck<Args> check = nullptr) {
  const json::Record<Args>& record = describe(json::Tag<Args>{});
  Args args = record.start();
  for (const auto& field : record.fields()) {
    auto member = ctx.member(field.key, field.required);
    if (!member) return err(std::move(member).error());
    if (*member == nullptr) {
      if (field.on_missing) field.on_missing(args);
      continue;
    }
    if (auto read = field.read(**member, args); !read) return err(ctx.invalid_args(field.key, read.error()));
  }
  if (check) {
    if (auto refusal = check(args)) return err(ctx.invalid_args(refusal->key, refusal->reason));
  }
  return args;
}

using PdfTaskOutcome = Result<json::Value, std::string>;

// The blocking task of a command started at `start`: the task's outcome, or, when it leaves by an
// exception, "{label}任务异常结束：" and the exception's text. A failure records the one diagnostic
// event of the frame's operation (error kind from the text, duration capped at seven days).
// `recorded`, when given, decides which failure texts are recorded (a stopped drawing is not).
PdfTaskOutcome run_pdf_command_task(const PdfCommandFrame& frame, std::chrono::steady_clock::time_point start,
                                    const std::function<PdfTaskOutcome()>& task,
                                    const std::function<bool(const std::string&)>& recorded = {});

// Binds `name`: decodes Args and runs `check` on them (a refusal is answered at once, without an event), takes the managed
// StorageState, notes the start, and runs body(state, args) in run_pdf_command_task on the
// blocking pool; its value is answered as JSON.
template <typename Args, typename Body>
void bind_pdf_command(CommandRegistry& registry, std::string_view name, PdfCommandFrame frame, Body body,
                      PdfArgsCheck<Args> check = nullptr) {
  registry.bind(name, [frame, body = std::move(body), check](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto args, decode_pdf_command_args<Args>(ctx, check));
    TOVA_TRY(auto state, ctx.state<StorageState>("state"));
    const auto start = std::chrono::steady_clock::now();
    return ctx.run_blocking([frame, body, state, args = std::move(args), start]() -> CommandResult {
      auto outcome = run_pdf_command_task(frame, start, [&]() -> PdfTaskOutcome {
        auto result = body(static_cast<const StorageState&>(*state), args);
        if (!result) return err(std::move(result).error());
        return json::encode(*result);
      });
      if (!outcome) return err(CommandError(std::move(outcome).error()));
      return Reply(std::move(outcome).value());
    });
  });
}

}  // namespace tova::pdf_workspace
