// Conflicts: files in the output folder that someone else changed. The mirror never overwrites
// them; the preview lists them with a token each, and a resolution accepts the mirror's version for
// chosen entries by moving the changed files to the trash (after checking everything first) and
// running a forced pass. Keeping the user's edit means leaving the conflict open; the person looks
// at the file in their own editor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/state.h"
#include "storage/record_kind.h"

namespace tova::markdown_mirror {

inline constexpr std::size_t kMaxConflictPreviews = 50;
inline constexpr std::size_t kMaxResolutions = 50;

// One element of the preview: {"day","kind","id","token","files"} (files never empty, byte order).
struct ConflictPreview {
  std::optional<std::string> day;
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::string token;
  std::vector<std::string> files;
  bool operator==(const ConflictPreview&) const = default;
};
const json::Record<ConflictPreview>& describe(json::Tag<ConflictPreview>);

// One chosen conflict, sent back from the preview: {"day"?, "kind", "id", "token", "files"?};
// kind, id and token required; unknown and repeated keys refused by the argument decoding; `files`
// accepted and not used (the token covers them).
struct Resolution {
  std::optional<std::string> day;
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::string token;
  std::vector<std::string> files;
};
const json::Record<Resolution>& describe(json::Tag<Resolution>);
// mirror_day_key of the day when given, else mirror_item_key of kind and id.
std::string resolution_key(const Resolution& selection);

// The preview's work under the request guard: no output folder → "mirror_disabled" (enabled is not
// looked at); the state folder listed in its order; each ".json" read, named by its key
// ("mirror_invalid_state" otherwise), projected; the first 50 entries with conflicting files.
Result<std::vector<ConflictPreview>> collect_conflict_previews(const std::filesystem::path& data_folder,
                                                               const MirrorConfig& config,
                                                               std::string_view revision);

// Under the pass lock and the store's read lock: 1 to 50 selections (else
// "mirror_settings_changed"); folder and identity ("mirror_disabled"); the check phase for every
// selection (day a calendar date, key not repeated, entry present and named by its key, token equal
// and files left) before the apply phase moves any file: an entry's `pending` with a trash slot
// settled by recover_pending_entry, then retire_mirror_file with each file's current digest from
// the projection. The first error ends it; moves before it stay done.
Status<> resolve_mirror_conflicts(const std::filesystem::path& data_folder, const MirrorConfig& config,
                                  const std::vector<Resolution>& selections);

// The resolve command's body on a blocking worker: pass lock tried, read lock, configuration,
// guards and enabled ("mirror_settings_changed"), resolve_mirror_conflicts, locks released,
// refresh_mirror_settings, the forced pass, the view.
Result<MirrorView> resolve_markdown_mirror_conflicts_work(const StorageState& state, Runtime& runtime,
                                                          std::string_view revision, std::uint64_t storage_revision,
                                                          const std::vector<Resolution>& selections);

}  // namespace tova::markdown_mirror
