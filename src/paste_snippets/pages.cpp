/*
 * Binds the two page queries and the favourite switch of paste items to the registry. A query
 * reads its arguments, then runs its page body inside the shared history wrapper and serialises
 * the result; load_paste_page_item goes along as the callback that turns a row into JSON. The
 * favourite command goes through apply_paste_favorite instead, and both routes render an item with
 * paste_item_json.
 */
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
    // Arguments are read before the history wrapper is entered, so a call with unreadable ones
    // returns here without running the page body.
    TOVA_TRY(ActivePastePageArgs args, read_active_page_args(ctx));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          // The page body takes the read guard itself, after the query checks.
          auto page = query_active_paste_page(state, args, &load_paste_page_item);
          if (!page) return err(std::move(page).error());
          return serialize_history_page(*page);
        });
  });

  // Same steps as the active query, with its own argument type and page body.
  registry.bind("query_favorite_paste_snippets", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(FavoritePastePageArgs args, read_favorite_page_args(ctx));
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
                          // The item is read back after the commit, so an error here can also come
                          // from that read, when the mark is already stored.
                          TOVA_TRY(auto dto, apply_paste_favorite(storage, id, favorite, approved));
                          return paste_item_json(dto);
                        });
}

}  // namespace tova
