/*
 * Copies a command's named arguments into plain structs, stopping at the first that fails to
 * decode. Cursors stay undecoded text and limits are passed on as given, without a default or a
 * range check.
 */
#include "records/record_pages/page_args.h"

#include "commands/command_registry.h"

namespace tova {

Result<ActivePageArgs> read_active_page_args(CallContext& ctx) {
  ActivePageArgs args;
  // The order of the reads decides which error is reported: a bad "search" hides a bad "limit".
  TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
  TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
  TOVA_TRY(const auto include_archived, ctx.opt_arg<bool>("includeArchived"));
  TOVA_TRY(const auto only_favorites, ctx.opt_arg<bool>("onlyFavorites"));
  TOVA_TRY(const auto groups_only, ctx.opt_arg<bool>("groupsOnly"));
  TOVA_TRY(const auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
  TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
  TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
  // An absent switch and an explicit false become the same value here.
  args.include_archived = include_archived.value_or(false);
  args.only_favorites = only_favorites.value_or(false);
  args.groups_only = groups_only.value_or(false);
  args.pinned_first = pinned_first.value_or(false);
  return args;
}

// Consults no archive, favourites-only or groups-only switch, so this reader does not reject a
// malformed one.
Result<FavoritePageArgs> read_favorite_page_args(CallContext& ctx) {
  FavoritePageArgs args;
  TOVA_TRY(args.search, ctx.opt_arg<std::string>("search"));
  TOVA_TRY(args.tag_ids, ctx.opt_arg<std::vector<std::string>>("tagIds"));
  TOVA_TRY(const auto pinned_first, ctx.opt_arg<bool>("pinnedFirst"));
  TOVA_TRY(args.cursor, ctx.opt_arg<std::string>("cursor"));
  TOVA_TRY(args.limit, ctx.opt_arg<std::uint32_t>("limit"));
  args.pinned_first = pinned_first.value_or(false);
  return args;
}

}  // namespace tova
