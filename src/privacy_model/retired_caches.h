// Folders that earlier generations of the privacy model left in the user's cache. Nothing reads
// them any more; the UI lists them with their sizes and lets the user open or delete one. Removal
// needs the token of a listing, so a folder that changed since the user saw it is never deleted.
//
// Every walk and deletion goes by directory descriptors and never follows a link inside a folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/poison.h"
#include "core/result.h"

namespace tova::privacy_model {

inline constexpr std::string_view kCleanupUnavailable = "privacy_cleanup_unavailable";
inline constexpr std::string_view kCleanupChanged = "privacy_cleanup_changed";
inline constexpr std::string_view kCleanupInvalid = "privacy_cleanup_invalid";
inline constexpr std::string_view kCleanupFailed = "privacy_cleanup_failed";
inline constexpr std::string_view kCleanupOpenFailed = "privacy_cleanup_open_failed";

struct RetiredCacheFolder {
  std::string_view id;
  std::string_view folder;  // under the cache root
};

// The only retired caches, in listing order.
inline constexpr std::array<RetiredCacheFolder, 2> RETIRED_MODEL_CACHES{{
    {"gguf", "privacy-filter-gguf-v1"},
    {"legacy", "privacy-filter-v1"},
}};

// One entry of the listing.
struct RetiredModelCache {
  std::string id;
  std::uint64_t bytes = 0;  // regular files only; links and folders count 0
  std::string token;        // 64 lower-case hex digits fingerprinting the tree
  bool operator==(const RetiredModelCache&) const = default;
};
const json::Record<RetiredModelCache>& describe(json::Tag<RetiredModelCache>);

// Held by the listing and the removal for their whole run; opening does not take it.
inline PoisonMutex RETIRED_CACHE_LOCK;

// <cache root>/Tovaline, or "privacy_cleanup_unavailable" without a home folder.
Result<std::filesystem::path> retired_cache_root();

// The folder of an id under the root: "privacy_cleanup_invalid" for an unknown id,
// "privacy_cleanup_unavailable" for a relative root or one reached through a link (a link owned by
// root, such as a moved /home, excepted).
Result<std::filesystem::path> retired_cache_path(const std::filesystem::path& root, std::string_view id);

// The cache's size and token; nothing when its folder does not exist. Error codes as above, plus
// "privacy_cleanup_changed" when an entry vanishes during the walk.
Result<std::optional<RetiredModelCache>> describe_retired_cache(const std::filesystem::path& root,
                                                                std::string_view id);

// The blocking bodies of the three commands.
Result<std::vector<RetiredModelCache>> list_retired_caches();
Result<std::filesystem::path> resolve_retired_cache_for_open(std::string_view id);
Status<> remove_retired_cache(std::string_view id, std::string_view token);

namespace retired_caches_internal {
// How far one description may walk.
struct WalkLimits {
  std::uint64_t entries = 200'000;  // the folder itself included
  std::uint32_t levels = 64;        // below the folder, which is level 0
};
Result<std::optional<RetiredModelCache>> describe_retired_cache(const std::filesystem::path& root,
                                                                std::string_view id, const WalkLimits& limits);
}  // namespace retired_caches_internal

}  // namespace tova::privacy_model
