// Emptying the mirror's trash safely: only files that are old enough and still exactly as the
// mirror left them are listed, summarised as a `Review` with a token, and deleted only when a fresh
// listing at the review's cutoff gives the same token. The same listing serves the preview, the
// purge command and the pass's retention, so all three delete the same 50 oldest items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "markdown_mirror/state.h"

namespace tova::markdown_mirror {

inline constexpr std::size_t kMaxTrashListed = 50;
inline constexpr std::int64_t kDayMs = 86'400'000;

// The preview's result and the purge's `review` argument: {"token","count","bytes","cutoff"}, all
// required; unknown and repeated keys refused; count and bytes unsigned.
struct Review {
  std::string token;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::int64_t cutoff = 0;
  bool operator==(const Review&) const = default;
};
const json::Record<Review>& describe(json::Tag<Review>);

// The eligible receipts: empty when any entry has a pending operation or there is no "trash"
// folder; a misnamed receipt or one whose path does not begin ".trash/" is "mirror_invalid_state";
// created after the cutoff, or a trashed file missing or changed, passes over it. Sorted by
// created, then path (byte order), the 50 oldest.
Result<std::vector<Receipt>> list_trash_candidates(const std::filesystem::path& output_folder,
                                                   const std::filesystem::path& state_folder, std::int64_t cutoff);

// The compact [{"path","digest","created"}…] text ("[]" when empty) and its SHA-256.
std::string trash_review_text(const std::vector<Receipt>& items);
std::string trash_review_token(const std::vector<Receipt>& items);

// The listing with its byte total (each file's size read now) and token.
Result<Review> preview_trash_cleanup(const std::filesystem::path& output_folder,
                                     const std::filesystem::path& state_folder, std::int64_t cutoff);
// Lists again at review.cutoff; another token is "mirror_settings_changed" and deletes nothing;
// then delete_trash_item in order, the first error returned. The number deleted.
Result<std::uint64_t> purge_trash_cleanup(const std::filesystem::path& output_folder,
                                          const std::filesystem::path& state_folder, const Review& review);

// One receipt: digest checked ("mirror_conflict"); moved to a private slot ".trash/<token>/deleting";
// digest checked again; unlinked with its receipt; a changed file is linked back when its place is
// free and "mirror_conflict" returned, the receipt kept.
Status<> delete_trash_item(const std::filesystem::path& output_folder, const std::filesystem::path& state_folder,
                           const Receipt& receipt);

// The receipts whose slot is ".trash/<token>/" + one of `relative_paths` (a private record's
// earlier versions), each deleted with delete_trash_item; ignores none of the errors.
Status<> delete_trash_for_paths(const std::filesystem::path& output_folder, const std::filesystem::path& state_folder,
                                const std::vector<std::string>& relative_paths);

}  // namespace tova::markdown_mirror
