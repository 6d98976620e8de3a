// Daily notes: one "daily/<day>.md" per local day, listing that day's records in time order. A
// note is a mirrored file like any other (journalled, never overwriting a user's edit, a replaced
// version trashed), kept small by a projection stored in the day's entry and the seen cache, and
// refused above 32 MiB.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/state.h"
#include "markdown_mirror/status.h"

namespace tova::markdown_mirror {

inline constexpr std::uint64_t kMaxDailyNoteBytes = 33'554'432;
inline constexpr std::string_view kMirrorDailyTooLarge = "mirror_daily_too_large";
inline constexpr std::string_view kDailyFolderPrefix = "daily/";

// One record of a day, sorted by time, then key (byte order).
struct DayItem {
  std::int64_t ms = 0;
  std::string key;
  bool operator==(const DayItem&) const = default;
};

// "daily/" + day + ".md".
std::string daily_note_path(std::string_view day);

// SHA-256 of the compact array [2, render text, configuration revision, day, [[key, fingerprint]…]].
std::string daily_note_projection(const PassContext& pass, std::string_view day, const std::vector<DayItem>& items);

// Groups the entry map by local day ("mirror_invalid_date" ends it before anything is written),
// writes each day in date order (stop request checked before each), then retires the notes of the
// days left in `day_states` (issues without unclean; their keys not visited). A failing day is an
// issue and the loop goes on.
Status<> run_daily_notes(PassContext& pass, std::map<std::string, Entry> day_states, MirrorStatus& progress);

// One day: recovery; projection P; the skip test (not verifying, no pending, projection == P,
// check_seen_entry); the writer connection held while every item is read fresh and its block
// appended ("## HH:MM · label", body at level 3, "mirror_daily_too_large" past 32 MiB); the related
// line; retirement when no record is left, else the commit, the replaced version's slot remembered
// and the older ones deleted when intact; projection and seen entry only when consistent. An
// erasing day (pass.erase_days) disposes of replaced and retired versions with DisposeMode::Erase
// and erases its remembered versions.
Status<> write_daily_note(PassContext& pass, std::string_view day, const std::vector<DayItem>& items, Entry& entry,
                          MirrorStatus& progress);

// The embed of a record's image in a day note: the first "attachments/" path of its entry (longer
// than 11 bytes) as "![[" + path + "]]" or "![](../" + path + ")"; none without an image.
std::optional<std::string> daily_image_embed(const MirrorRecord& record, const Entry& record_entry, bool obsidian_links);

}  // namespace tova::markdown_mirror
