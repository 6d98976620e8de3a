#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_registry.h"
#include "paste_snippets/commands.h"
#include "paste_snippets/favorites.h"
#include "records/history/frame.h"
#include "records/history/record_services.h"
#include "records/paste_snippets/items.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/paste_pages.h"

namespace tova {

namespace {

// The paste items' own view, handed to the page bodies.
Result<json::Value, StorageError> load_paste_page_item(Storage& storage, PasteItemRow row) {
  TOVA_TRY(auto dto, load_paste_items(storage, std::move(row)));
  return paste_item_json(dto);
}

}  // namespace

void register_paste_page_commands(CommandRegistry& registry) {
  registry.bind("query_active_paste_snippets", [](CallContext& ctx) -> CommandResult {
    ActivePastePageArgs args;
    TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
    TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(auto include_archived, ctx.opt_arg<bool>("includeArchived"));
    TOVA_TRY(auto only_favorites, ctx.opt_arg<bool>("onlyFavorites"));
    TOVA_TRY(auto groups_only, ctx.opt_arg<bool>("groupsOnly"));
    TOVA_TRY(auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
    TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
    TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
    args.include_archived = include_archived.value_or(false);
    args.only_favorites = only_favorites.value_or(false);
    args.groups_only = groups_only.value_or(false);
    args.pinned_first = pinned_first.value_or(false);
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          // The page body takes the read guard itself, after the query checks.
          auto page = query_active_paste_page(state, args, &load_paste_page_item);
          if (!page) return err(std::move(page).error());
          return serialize_history_page(*page);
        });
  });

  registry.bind("query_favorite_paste_snippets", [](CallContext& ctx) -> CommandResult {
    FavoritePastePageArgs args;
    TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
    TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
    TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
    TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
    args.pinned_first = pinned_first.value_or(false);
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          auto page = query_favorite_paste_page(state, args, &load_paste_page_item);
          if (!page) return err(std::move(page).error());
          return serialize_history_page(*page);
        });
  });

  bind_favorite_command(registry, "set_paste_favorite",
                        [](Storage& storage, const std::string& id, bool favorite,
                           const std::vector<std::string>& approved) -> Result<json::Value, StorageError> {
                          TOVA_TRY(auto dto, apply_paste_favorite(storage, id, favorite, approved));
                          return paste_item_json(dto);
                        });
}

}  // namespace tova
