#include "pdf_workspace/commands.h"

#include <exception>

#include <fmt/format.h>

#include "app_diagnostics/command_failure.h"
#include "pdf_workspace/project_delete.h"
#include "pdf_workspace/project_list.h"

namespace tova::pdf_workspace {

const json::Record<PdfNoArgs>& describe(json::Tag<PdfNoArgs>) {
  static const auto& r = json::describe_record<PdfNoArgs>("PdfNoArgs", [](auto&) {});
  return r;
}

const json::Record<PdfProjectIdArgs>& describe(json::Tag<PdfProjectIdArgs>) {
  static const auto& r = json::describe_record<PdfProjectIdArgs>("PdfProjectIdArgs", [](auto& r) {
    r.field("projectId", &PdfProjectIdArgs::project_id).required();
  });
  return r;
}

const json::Record<PdfDeleteProjectArgs>& describe(json::Tag<PdfDeleteProjectArgs>) {
  static const auto& r = json::describe_record<PdfDeleteProjectArgs>("PdfDeleteProjectArgs", [](auto& r) {
    r.field("projectId", &PdfDeleteProjectArgs::project_id).required();
    r.field("storageRevision", &PdfDeleteProjectArgs::storage_revision).required();
  });
  return r;
}

PdfTaskOutcome run_pdf_command_task(const PdfCommandFrame& frame, std::chrono::steady_clock::time_point start,
                                    const std::function<PdfTaskOutcome()>& task) {
  PdfTaskOutcome outcome = err(std::string());
  try {
    outcome = task();
  } catch (...) {
    outcome = err(task_failure_text(fmt::format("{}任务异常结束：", frame.label), std::current_exception()));
  }
  if (!outcome) record_command_failure(frame.operation, outcome.error(), start);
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
}

}  // namespace tova::pdf_workspace
