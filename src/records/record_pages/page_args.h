// The arguments of the active and the favourite page queries, which the paste items and the path
// references take alike, and their one reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tova {

class CallContext;

// "search", "tagIds", "includeArchived", "onlyFavorites", "groupsOnly", "pinnedFirst", "cursor",
// "limit"; an absent switch is off.
struct ActivePageArgs {
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool include_archived = false;
  bool only_favorites = false;
  bool groups_only = false;
  bool pinned_first = false;
  std::optional<std::string> cursor;  // a PinnedCursor when pinned_first, else an ActiveCursor
  std::optional<std::uint32_t> limit;
};

// "search", "tagIds", "pinnedFirst", "cursor", "limit".
struct FavoritePageArgs {
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> tag_ids;
  bool pinned_first = false;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};

// The command's arguments, or the first one's "invalid args" text.
Result<ActivePageArgs> read_active_page_args(CallContext& ctx);
Result<FavoritePageArgs> read_favorite_page_args(CallContext& ctx);

}  // namespace tova
