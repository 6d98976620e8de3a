// The find and replace commands. A search for the empty text answers the empty list while its
// arguments are decoded, before any task starts or the storage is touched: that answer does not
// depend on the project.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf_workspace/commands.h"
#include "pdf_workspace/find.h"
#include "pdf_workspace/replace.h"

namespace tova::pdf_workspace {

namespace {

// Both searches carry PdfOpen, so only the label tells their frames apart; the replace has an
// operation of its own, PdfSave.
constexpr PdfCommandFrame kPdfFindAllFrame{"PDF 全文搜索", AppDiagnosticOperation::PdfOpen};
constexpr PdfCommandFrame kPdfFindWithContextFrame{"PDF 上下文搜索", AppDiagnosticOperation::PdfOpen};
constexpr PdfCommandFrame kPdfReplaceAllFrame{"PDF 批量替换", AppDiagnosticOperation::PdfSave};

struct PdfFindArgs {
  std::string project_id;  // "projectId"
  std::string query;       // "query", taken literally
};

// The Tag parameter only picks the overload for this type. The static reference makes
// describe_record run on the first call alone, and later calls return the same record.
const json::Record<PdfFindArgs>& describe(json::Tag<PdfFindArgs>) {
  static const auto& r = json::describe_record<PdfFindArgs>("PdfFindArgs", [](auto& r) {
    r.field("projectId", &PdfFindArgs::project_id).required();
    r.field("query", &PdfFindArgs::query).required();
  });
  return r;
}

struct PdfFindWithContextArgs {
  std::string project_id;                  // "projectId"
  std::string query;                       // "query"
  // An explicit 0 is kept and does not become the default: matching pages then come back with
  // their total_count and an empty list of lines.
  std::optional<std::uint32_t> max_lines;  // "maxLines": absent or null is 5
};

const json::Record<PdfFindWithContextArgs>& describe(json::Tag<PdfFindWithContextArgs>) {
  static const auto& r = json::describe_record<PdfFindWithContextArgs>("PdfFindWithContextArgs", [](auto& r) {
    r.field("projectId", &PdfFindWithContextArgs::project_id).required();
    r.field("query", &PdfFindWithContextArgs::query).required();
    // Not required, unlike the two fields above: without it max_lines stays empty, and
    // pdf_find_with_context puts in kPdfDefaultContextLines.
    r.field("maxLines", &PdfFindWithContextArgs::max_lines);
  });
  return r;
}

struct PdfReplaceAllArgs {
  std::string project_id;                                // "projectId"
  std::string find;                                      // "find"
  std::string replace;                                   // "replace"
  // The optional keeps an absent list apart from an empty one, and both reach pdf_replace_all as
  // they are.
  std::optional<std::vector<std::uint32_t>> page_indices;  // "pageIndices": absent or null is every page
};

const json::Record<PdfReplaceAllArgs>& describe(json::Tag<PdfReplaceAllArgs>) {
  static const auto& r = json::describe_record<PdfReplaceAllArgs>("PdfReplaceAllArgs", [](auto& r) {
    r.field("projectId", &PdfReplaceAllArgs::project_id).required();
    r.field("find", &PdfReplaceAllArgs::find).required();
    r.field("replace", &PdfReplaceAllArgs::replace).required();
    r.field("pageIndices", &PdfReplaceAllArgs::page_indices);
  });
  return r;
}

// The framed command of bind_pdf_command behind the early answer to an empty query.
template <typename Args, typename Body>
void bind_pdf_find_command(CommandRegistry& registry, std::string_view name, PdfCommandFrame frame, Body body) {
  // A registry used only within this call: the framed command is bound here first, so that its
  // handler can be taken out and wrapped before the name is bound in the real one.
  CommandRegistry framed;
  bind_pdf_command<Args>(framed, name, frame, std::move(body));
  // The handler is captured by value because `framed` is destroyed when this function returns; a
  // pointer into it would dangle by the time a command is called.
  registry.bind(name, [framed_handler = *framed.find(name)](CallContext& ctx) -> CommandResult {
    // Decoding comes before the test for an empty query, so a call with arguments that cannot be
    // decoded fails even if its query is empty. Args must have a member `query`.
    TOVA_TRY(const Args args, decode_pdf_command_args<Args>(ctx));
    if (args.query.empty()) return Reply(json::Value(json::Array{}));
    // The framed handler receives the call context, not the arguments decoded above.
    return framed_handler(ctx);
  });
}

}  // namespace

void register_pdf_find_commands(CommandRegistry& registry) {
  bind_pdf_find_command<PdfFindArgs>(registry, "pdf_find_all", kPdfFindAllFrame,
                                     [](const StorageState& state, const PdfFindArgs& args) {
                                       return pdf_find_all(state, args.project_id, args.query);
                                     });
  bind_pdf_find_command<PdfFindWithContextArgs>(
      registry, "pdf_find_with_context", kPdfFindWithContextFrame,
      [](const StorageState& state, const PdfFindWithContextArgs& args) {
        return pdf_find_with_context(state, args.project_id, args.query, args.max_lines);
      });
  // Bound without the early answer: an empty `find` is left to pdf_replace_all.
  bind_pdf_command<PdfReplaceAllArgs>(registry, "pdf_replace_all", kPdfReplaceAllFrame,
                                      [](const StorageState& state, const PdfReplaceAllArgs& args) {
                                        return pdf_replace_all(state, args.project_id, args.find, args.replace,
                                                               args.page_indices);
                                      });
}

}  // namespace tova::pdf_workspace
