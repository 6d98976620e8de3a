// The seven page commands: their argument records, task labels and diagnostics operations.
#include <optional>
#include <string>

#include "core/json_record.h"
#include "pdf_workspace/commands.h"
#include "pdf_workspace/page_reads.h"
#include "pdf_workspace/page_save.h"

namespace tova::pdf_workspace {

namespace {

// Each frame pairs a task label with the diagnostics operation for its command. The three commands
// that read are filed under PdfOpen.
constexpr PdfCommandFrame kPdfPagesStateFrame{"PDF 页面状态读取", AppDiagnosticOperation::PdfOpen};
constexpr PdfCommandFrame kPdfLoadPageTextFrame{"PDF 页面文本读取", AppDiagnosticOperation::PdfOpen};
constexpr PdfCommandFrame kPdfPageVersionsFrame{"PDF 页面版本读取", AppDiagnosticOperation::PdfOpen};
// Restoring a version changes the page, so it is filed with the saves under PdfSave although it
// starts from stored history.
constexpr PdfCommandFrame kPdfRestorePageVersionFrame{"PDF 页面版本恢复", AppDiagnosticOperation::PdfSave};
constexpr PdfCommandFrame kPdfSavePageTextFrame{"PDF 页面保存", AppDiagnosticOperation::PdfSave};
constexpr PdfCommandFrame kPdfSetPageTextFrame{"PDF 页面文本更新", AppDiagnosticOperation::PdfSave};
constexpr PdfCommandFrame kPdfSetPageVerifiedFrame{"PDF 页面校验状态更新", AppDiagnosticOperation::PdfSave};

// Arguments for a restore: the version is named by its string id, and the project and page are
// passed along with it.
struct PdfRestorePageVersionArgs {
  std::string project_id;
  std::uint32_t page_index = 0;
  std::string version_id;
};

// The JSON keys are camelCase while the members are snake_case, so this table is the place where
// the two spellings meet. Renaming a key changes what callers must send; renaming a member does
// not. The static reference means the record is described once, on the first call.
const json::Record<PdfRestorePageVersionArgs>& describe(json::Tag<PdfRestorePageVersionArgs>) {
  static const auto& r = json::describe_record<PdfRestorePageVersionArgs>("PdfRestorePageVersionArgs", [](auto& r) {
    r.field("projectId", &PdfRestorePageVersionArgs::project_id).required();
    r.field("pageIndex", &PdfRestorePageVersionArgs::page_index).required();
    r.field("versionId", &PdfRestorePageVersionArgs::version_id).required();
  });
  return r;
}

// Arguments for a save. The status travels as plain text and is handed on unchanged, so no check
// of its value happens at this level.
struct PdfSavePageTextArgs {
  std::string project_id;
  std::uint32_t page_index = 0;
  std::string text;
  std::string status;
  std::optional<std::string> prompt_name;  // null and missing both mean none
};

const json::Record<PdfSavePageTextArgs>& describe(json::Tag<PdfSavePageTextArgs>) {
  static const auto& r = json::describe_record<PdfSavePageTextArgs>("PdfSavePageTextArgs", [](auto& r) {
    r.field("projectId", &PdfSavePageTextArgs::project_id).required();
    r.field("pageIndex", &PdfSavePageTextArgs::page_index).required();
    r.field("text", &PdfSavePageTextArgs::text).required();
    r.field("status", &PdfSavePageTextArgs::status).required();
    // The one key here without required(), matching the optional member: a save that used no
    // prompt can leave it out.
    r.field("promptName", &PdfSavePageTextArgs::prompt_name);
  });
  return r;
}

// Has the same shape as the save arguments except that the fourth value is a source, not a status.
// The two records stay separate because their JSON keys differ.
struct PdfSetPageTextArgs {
  std::string project_id;
  std::uint32_t page_index = 0;
  std::string text;
  std::string source;
  std::optional<std::string> prompt_name;
};

const json::Record<PdfSetPageTextArgs>& describe(json::Tag<PdfSetPageTextArgs>) {
  static const auto& r = json::describe_record<PdfSetPageTextArgs>("PdfSetPageTextArgs", [](auto& r) {
    r.field("projectId", &PdfSetPageTextArgs::project_id).required();
    r.field("pageIndex", &PdfSetPageTextArgs::page_index).required();
    r.field("text", &PdfSetPageTextArgs::text).required();
    r.field("source", &PdfSetPageTextArgs::source).required();
    // Optional as in the save record, so text that came from no prompt needs no placeholder name.
    r.field("promptName", &PdfSetPageTextArgs::prompt_name);
  });
  return r;
}

// Carries the wanted state rather than a toggle, so sending the same request twice asks for the
// same result.
struct PdfSetPageVerifiedArgs {
  std::string project_id;
  std::uint32_t page_index = 0;
  bool verified = false;
};

const json::Record<PdfSetPageVerifiedArgs>& describe(json::Tag<PdfSetPageVerifiedArgs>) {
  static const auto& r = json::describe_record<PdfSetPageVerifiedArgs>("PdfSetPageVerifiedArgs", [](auto& r) {
    r.field("projectId", &PdfSetPageVerifiedArgs::project_id).required();
    r.field("pageIndex", &PdfSetPageVerifiedArgs::page_index).required();
    // Required, so a request that leaves the flag out is not quietly read as false, the member's
    // default.
    r.field("verified", &PdfSetPageVerifiedArgs::verified).required();
  });
  return r;
}

}  // namespace

// Binds each command name to its argument record, its frame and a small function that unpacks the
// record into a plain call. The name strings are what callers use, so they are part of the
// interface. The functions capture nothing: state and arguments arrive with each call, and results
// and errors are returned as the called function gives them.
void register_pdf_page_text_commands(CommandRegistry& registry) {
  // The whole-project read needs just the project id, so it uses the shared id record instead of
  // one declared here.
  bind_pdf_command<PdfProjectIdArgs>(registry, "pdf_get_pages_state", kPdfPagesStateFrame,
                                     [](const StorageState& state, const PdfProjectIdArgs& args) {
                                       return read_pdf_pages_state(state, args.project_id);
                                     });
  // This command and the version list below address a single page and share PdfPageArgs, so a
  // change to that record affects both.
  bind_pdf_command<PdfPageArgs>(registry, "pdf_load_page_text", kPdfLoadPageTextFrame,
                                [](const StorageState& state, const PdfPageArgs& args) {
                                  return load_pdf_page_text(state, args.project_id, args.page_index);
                                });
  bind_pdf_command<PdfPageArgs>(registry, "pdf_get_page_versions", kPdfPageVersionsFrame,
                                [](const StorageState& state, const PdfPageArgs& args) {
                                  return read_pdf_page_version_list(state, args.project_id, args.page_index);
                                });
  // The version id goes last, after the project and page that locate it.
  bind_pdf_command<PdfRestorePageVersionArgs>(
      registry, "pdf_restore_page_version", kPdfRestorePageVersionFrame,
      [](const StorageState& state, const PdfRestorePageVersionArgs& args) {
        return restore_pdf_page_version(state, args.project_id, args.page_index, args.version_id);
      });
  // Text and status are both strings, so swapping them would still compile. The order here has to
  // follow the parameters of save_pdf_page_text.
  bind_pdf_command<PdfSavePageTextArgs>(registry, "pdf_save_page_text", kPdfSavePageTextFrame,
                                        [](const StorageState& state, const PdfSavePageTextArgs& args) {
                                          return save_pdf_page_text(state, args.project_id, args.page_index,
                                                                    args.text, args.status, args.prompt_name);
                                        });
  // The argument types match those of the save call exactly, with source standing where status
  // stands there, so the compiler would not notice the two functions being exchanged.
  bind_pdf_command<PdfSetPageTextArgs>(registry, "pdf_set_page_text", kPdfSetPageTextFrame,
                                       [](const StorageState& state, const PdfSetPageTextArgs& args) {
                                         return set_pdf_page_text(state, args.project_id, args.page_index, args.text,
                                                                  args.source, args.prompt_name);
                                       });
  // The flag is passed as given, so the same command both sets and clears the verified state.
  bind_pdf_command<PdfSetPageVerifiedArgs>(registry, "pdf_set_page_verified", kPdfSetPageVerifiedFrame,
                                           [](const StorageState& state, const PdfSetPageVerifiedArgs& args) {
                                             return set_pdf_page_verified(state, args.project_id, args.page_index,
                                                                          args.verified);
                                           });
}

}  // namespace tova::pdf_workspace
