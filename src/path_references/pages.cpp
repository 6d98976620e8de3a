#include "path_references/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "records/history/frame.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/path_ref_pages.h"
#include "storage/ai_write_context.h"

namespace tova {

namespace {

Result<json::Value, std::string> page_answer(Result<HistoryPage, std::string> page) {
  if (!page) return err(std::move(page).error());
  return serialize_history_page(*page);
}

}  // namespace

void register_path_reference_page_commands(CommandRegistry& registry) {
  registry.bind("query_active_path_references", [](CallContext& ctx) -> CommandResult {
    ActivePathReferencePageArgs args;
    TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
    TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(const auto include_archived, ctx.opt_arg<bool>("includeArchived"));
    TOVA_TRY(const auto only_favorites, ctx.opt_arg<bool>("onlyFavorites"));
    TOVA_TRY(const auto groups_only, ctx.opt_arg<bool>("groupsOnly"));
    TOVA_TRY(const auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
    TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
    TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
    args.include_archived = include_archived.value_or(false);
    args.only_favorites = only_favorites.value_or(false);
    args.groups_only = groups_only.value_or(false);
    args.pinned_first = pinned_first.value_or(false);
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          // The default write context: none left on a reused worker thread applies here.
          AiWriteContextGuard write_context{AiWriteContext{}};
          return page_answer(query_active_path_reference_page(state, args, path_reference_items_loader()));
        });
  });

  registry.bind("query_favorite_path_references", [](CallContext& ctx) -> CommandResult {
    FavoritePathReferencePageArgs args;
    TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
    TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(const auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
    TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
    TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
    args.pinned_first = pinned_first.value_or(false);
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          AiWriteContextGuard write_context{AiWriteContext{}};
          return page_answer(query_favorite_path_reference_page(state, args, path_reference_items_loader()));
        });
  });
}

}  // namespace tova
