// The two folders of one mirror identity and the proof that the output folder is the mirror's own:
// "Tovaline-" + mirrorId inside the chosen folder, claimed by a marker file when found empty, and
// "markdown-mirror-state/" + mirrorId in the data folder. A folder holding anything without the
// marker, or another mirror's marker, is refused untouched, so a mirror never writes into a folder
// that belongs to someone else (or to a copy of this database).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "markdown_mirror/config.h"

namespace tova::markdown_mirror {

inline constexpr std::string_view kMarkerFileName = ".tovaline-mirror.json";
inline constexpr std::string_view kOutputFolderPrefix = "Tovaline-";
inline constexpr std::string_view kStateRootName = "markdown-mirror-state";
inline constexpr std::string_view kMirrorForeignDirectory = "mirror_foreign_directory";

// {"schemaVersion":1,"mirrorId":…,"source":…}, written compactly, create-only, once.
struct MirrorMarker {
  std::uint32_t schema_version = 1;
  std::string mirror_id;
  std::string source;
};
const json::Record<MirrorMarker>& describe(json::Tag<MirrorMarker>);
std::string mirror_marker_text(const MirrorMarker& marker);
// A marker on disk matches when its parsed value equals the expected object as a JSON value: same
// key set, same values and types (order free; 1.0 or "1" differ).
bool mirror_marker_matches(const json::Value& on_disk, const MirrorMarker& expected);

// directory/"Tovaline-"+mirrorId, or none when either is empty; no look at the disk.
std::optional<std::filesystem::path> mirror_output_folder(const MirrorConfig& config);
// data folder/"markdown-mirror-state"/mirrorId; a plain join.
std::filesystem::path mirror_state_folder(const std::filesystem::path& data_folder, const MirrorConfig& config);

struct MirrorFolders {
  std::filesystem::path output;  // the claimed output folder
  std::filesystem::path state;   // the state folder (entries, "cache", "trash")
  // The marker was missing from a folder that held only what this mirror wrote (a deletion that
  // was cut short) and was written again: the files on disk must all be looked at anew.
  bool reclaimed = false;
};

// Resolves and claims both folders: `directory` canonical and equal to its text by components
// (else "mirror_unsafe_path"; a missing one the OS text); the output folder made
// (ensure_mirror_directory); the marker looked at without following links: missing → the folder
// must list nothing at all, hidden files included (else "mirror_foreign_directory"), then the
// marker written create-only; not a regular file or over 4 MiB or not JSON →
// "mirror_invalid_state"; another marker → "mirror_foreign_directory". A folder without the
// marker that holds nothing but this mirror's own files (those its state records, its trash, its
// temporary files; folders, but no link) is claimed again. Then the state root and the state
// folder made. Called by every pass and by the cleanup commands before the output folder is
// touched.
Result<MirrorFolders> open_mirror_output(const std::filesystem::path& data_folder, const MirrorConfig& config);

// The output folder still carries its marker (checked before each write into it, so that a folder
// deleted during a pass is never made again as a folder without one): the OS text of a missing
// file when the marker is gone, as when the whole folder was moved away; "mirror_invalid_state"
// when something else stands at its name.
Status<> check_output_claimed(const std::filesystem::path& output_folder);

}  // namespace tova::markdown_mirror
