/*
 * Registers the history commands for the favourite mark, the pinned favourites, the paged lists
 * and the display indices. Handlers decode their arguments first, so a bad argument returns before
 * a blocking task is started, and then move the decoded values into a lambda that the frame runs.
 * Lambdas that take a Storage run under a read guard the frame already holds, while those that
 * take a StorageState leave the guard to the code they call, after the query checks. Storage
 * errors become display text on the way out, and results leave as JSON.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/history/commands.h"
#include "records/history/favorites.h"
#include "records/history/frame.h"
#include "records/history/history_dto.h"
#include "records/record_pages/active_history.h"
#include "records/record_pages/display_indices.h"
#include "records/record_pages/favorite_history.h"
#include "records/record_pages/page_helpers.h"
#include "records/record_pages/page_query.h"
#include "records/record_pages/statements.h"

namespace tova {

namespace {

// The history records' own item builders, handed to the list bodies.
HistoryItemLoaders history_item_loaders() {
  // The first builder takes a Storage and does its own reads for a row. The second combines a row
  // with tags, versions and annotation state that were already read, and leaves the image path
  // empty.
  return HistoryItemLoaders{&hydrate_history_record_item, &history_record_dto_item};
}

// Owns its values, so the task body can be moved away from the handler without referring to the
// handler's locals. A missing flag ends up false, while a missing search or tag list stays nullopt
// and is passed on that way.
struct DisplayIndicesArgs {
  std::vector<std::string> record_ids;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool include_archived = false;
  bool only_favorites = false;
  bool groups_only = false;
};

}  // namespace

void register_history_favorite_commands(CommandRegistry& registry) {
  // The setter may return a StorageError as it is, because bind_favorite_command decodes the
  // arguments and turns the error into text. The bodies below are handed to the frame directly and
  // have to do that conversion themselves.
  bind_favorite_command(registry, "set_history_favorite",
                        [](Storage& storage, const std::string& id, bool favorite,
                           const std::vector<std::string>& approved) -> Result<json::Value, StorageError> {
                          TOVA_TRY(auto dto, set_history_favorite_tx(storage, id, favorite, approved));
                          return serialize_history_record_dto(dto);
                        });

  registry.bind("query_pinned_favorite_history", [](CallContext& ctx) -> CommandResult {
    // Takes no arguments, so nothing can be refused before the task starts. The operation value
    // decides under which heading a failure is recorded.
    return run_history_command(ctx, AppDiagnosticOperation::HistoryLoad,
                               [](Storage& storage) -> Result<json::Value, std::string> {
                                 auto list = load_pinned_favorite_history(storage);
                                 if (!list) return err(list.error().display());
                                 return serialize_history_record_list(*list);
                               });
  });

  registry.bind("reorder_favorite_history_pins", [](CallContext& ctx) -> CommandResult {
    // The list is required and runs from the top pin down. An empty list decodes and is accepted
    // just when nothing is pinned, because the reorder compares it with the current pinned set.
    TOVA_TRY(auto record_ids, ctx.arg<std::vector<std::string>>("recordIds"));
    return run_history_command(
        ctx, AppDiagnosticOperation::HistoryWrite,
        [record_ids = std::move(record_ids)](Storage& storage) -> Result<json::Value, std::string> {
          auto list = reorder_favorite_pins_tx(storage, record_ids);
          if (!list) return err(list.error().display());
          return serialize_history_record_list(*list);
        });
  });

  registry.bind("query_favorite_history", [](CallContext& ctx) -> CommandResult {
    // These optional values go into args as decoded, so the page builder still sees which ones
    // were absent. Nothing is defaulted here.
    FavoriteHistoryArgs args;
    TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
    TOVA_TRY(args.start_timestamp, ctx.opt_arg<std::int64_t>("startTimestamp"));
    TOVA_TRY(args.end_timestamp, ctx.opt_arg<std::int64_t>("endTimestamp"));
    TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
    TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
    TOVA_TRY(args.include_versions, ctx.opt_arg<bool>("includeVersions"));
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          // The query checks run before the guard is taken.
          auto page = build_favorite_history_page(state, args, history_item_loaders().hydrate);
          // The page builder's error is already text, so it is moved out without the display()
          // call that a StorageError needs.
          if (!page) return err(std::move(page).error());
          return serialize_history_page(*page);
        });
  });

  registry.bind("query_active_history", [](CallContext& ctx) -> CommandResult {
    ActiveHistoryArgs args;
    TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
    TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
    // The flags are decoded into optional locals because the fields of args are plain bools. They
    // are resolved with value_or below, so a missing flag and an explicit false give the same
    // query.
    TOVA_TRY(auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
    TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
    TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
    TOVA_TRY(args.include_versions, ctx.opt_arg<bool>("includeVersions"));
    TOVA_TRY(auto include_archived, ctx.opt_arg<bool>("includeArchived"));
    TOVA_TRY(auto only_favorites, ctx.opt_arg<bool>("onlyFavorites"));
    TOVA_TRY(auto groups_only, ctx.opt_arg<bool>("groupsOnly"));
    args.pinned_first = pinned_first.value_or(false);
    args.include_archived = include_archived.value_or(false);
    args.only_favorites = only_favorites.value_or(false);
    args.groups_only = groups_only.value_or(false);
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          // Both item builders are passed here, while the favourites page receives just the
          // hydrating one.
          auto page = query_active_history_page(state, args, history_item_loaders());
          if (!page) return err(std::move(page).error());
          return serialize_history_page(*page);
        });
  });

  registry.bind("query_history_display_indices", [](CallContext& ctx) -> CommandResult {
    DisplayIndicesArgs args;
    // Unlike the filters after it, recordIds is required: without it the command fails while
    // decoding.
    TOVA_TRY(args.record_ids, ctx.arg<std::vector<std::string>>("recordIds"));
    TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
    TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
    TOVA_TRY(auto include_archived, ctx.opt_arg<bool>("includeArchived"));
    TOVA_TRY(auto only_favorites, ctx.opt_arg<bool>("onlyFavorites"));
    TOVA_TRY(auto groups_only, ctx.opt_arg<bool>("groupsOnly"));
    args.include_archived = include_archived.value_or(false);
    args.only_favorites = only_favorites.value_or(false);
    args.groups_only = groups_only.value_or(false);
    return run_history_command_with_state(
        ctx, AppDiagnosticOperation::HistoryLoad,
        [args = std::move(args)](const StorageState& state) -> Result<json::Value, std::string> {
          // Prepared before the guard: its refusals come first and never wait for a writer.
          const std::string_view kind = args.include_archived ? page_kind::kOcrAll : page_kind::kOcr;
          auto query = prepare_history_page_query(kind, args.search, args.tag_ids, args.only_favorites,
                                                  args.groups_only, std::nullopt, std::nullopt);
          if (!query) return err(query.error().display());
          // The captures by reference hold because the guard helper calls this lambda before it
          // returns, while query and args are still alive.
          return with_storage_read_guard(state, [&](Storage& storage) -> Result<json::Value, std::string> {
            // The filter comes from the same prepared query that is passed on below, so the two
            // have to stay in step: indices counted under another filter would not match the list.
            auto filter = ocr_page_sql(*query, PageStatementMode::HistoryCount);
            if (!filter) return err(filter.error().display());
            auto indices =
                list_display_indices(storage, *query, "history", *filter, "r.sort_key", args.record_ids);
            if (!indices) return err(indices.error().display());
            // The answer is an object from record id to index, such as {"a": 3}. It has entries
            // just for the ids in the returned map, so a caller has to expect requested ids that
            // are absent.
            json::Object out;
            // The map's byte order is the ascending key order of the answer.
            for (const auto& [id, index] : *indices) out.append(id, json::Value(static_cast<long long>(index)));
            return json::Value(std::move(out));
          });
        });
  });
}

}  // namespace tova
