// Per-process LAN scratch directories: "tovaline-lan-v1-<kind>-<32 hex>" under the user's LAN
// temporary folder, each holding an owner marker that its process keeps open and locked, so a
// later launch can tell an abandoned directory from a running instance's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs_util.h"
#include "core/result.h"

namespace tova::lan_sync {

inline constexpr std::string_view kLanTempDirPrefix = "tovaline-lan-v1-";
inline constexpr std::string_view kLanTempKindFiles = "files";
inline constexpr std::string_view kLanTempKindDrops = "drops";
inline constexpr std::string_view kLanTempOwnerMarker = ".tovaline-lan-owner";
inline constexpr std::size_t kLanTempDirNameLength = 54;
// Markers are read with this bound; a larger one is never ours.
inline constexpr std::size_t kMaxLanTempMarkerBytes = 256;

// The per-user folder the directories live in: $XDG_CACHE_HOME/com.pelkaro.desktop/lan-tmp
// (~/.cache/... when the variable is unset or relative), never /tmp or TMPDIR. With `create`,
// missing levels are made with mode 0700. Before each use the application and lan-tmp levels
// must be directories (no link) of this user without group or other bits, else
// "SYNC_FILE_WRITE_FAILED"; the result is the canonical path. Without `create` a missing level is
// "SYNC_FILE_UNAVAILABLE" (nothing there to use).
Result<std::filesystem::path> lan_temp_root(bool create);

// A handle on one LAN temporary directory. Move-only; its destructor is `release_lan_temp_dir`.
struct LanTempDir {
  std::string path;   // full canonical path of the directory
  UniqueFd marker;    // the owner marker, open and exclusively locked while held (-1: none)
  bool removed = false;

  LanTempDir() = default;
  LanTempDir(std::string dir_path, UniqueFd locked_marker)
      : path(std::move(dir_path)), marker(std::move(locked_marker)) {}
  LanTempDir(LanTempDir&& other) noexcept;
  LanTempDir& operator=(LanTempDir&& other) noexcept;
  LanTempDir(const LanTempDir&) = delete;
  LanTempDir& operator=(const LanTempDir&) = delete;
  ~LanTempDir();
};

// Whether `name` is "tovaline-lan-v1-" + ("files"|"drops") + "-" + 32 lower-case hex digits.
bool is_lan_temp_dir_name(std::string_view name);
// The marker's content for a directory named `dir_name` (three lines, each ended by "\n").
std::string lan_temp_marker_text(std::string_view dir_name);

// A new directory of `kind` ("files" or "drops") in `lan_temp_root(true)`, mode 0700, with its
// marker (create-new, 0600) locked, written and fully synced; the parent folder is synced too.
// "SYNC_FILE_WRITE_FAILED" (any file step, an unknown kind) or "SYNC_CRYPTO_FAILED" (no random
// bytes). A failure leaves nothing behind.
Result<LanTempDir> create_lan_temp_dir(std::string_view kind);

// Removes the directory after proving it is the one the handle created (name pattern, marker a
// regular file whose content matches, read through the handle's own descriptor); entries are
// removed by descriptor without following links. A handle without a marker only removes an
// empty directory. "SYNC_FILE_WRITE_FAILED" on any failure; nothing is removed without the proof.
Status<> remove_lan_temp_dir(LanTempDir& dir);

// Removes the entry `name` of the directory `dir_path` with everything inside, never following a
// link (a link is removed as itself). An entry or directory already gone counts as removed; false
// on any other failure.
bool remove_lan_temp_entry(const std::filesystem::path& dir_path, std::string_view name);

// `remove_lan_temp_dir` with its error dropped, then the marker is closed (lock released).
void release_lan_temp_dir(LanTempDir& dir) noexcept;

// Whether the open marker `fd` is a regular file of at most 256 bytes holding exactly the marker
// text for `dir_name`. Examination and read failures are errors ("SYNC_FILE_UNAVAILABLE").
Result<bool> owner_marker_matches(int fd, std::string_view dir_name);
// Whether `marker_path` (links not followed) is a regular file of at most 256 bytes; an
// examination failure other than "not found" is "SYNC_FILE_UNAVAILABLE".
Result<bool> owner_marker_is_regular(const std::filesystem::path& marker_path);

// The launch pass: removes every LAN temporary directory whose owner marker is not locked by a
// running process. Fails only when the LAN temporary folder exists but cannot be resolved or
// listed (the launch task then writes its retry line); a missing folder has nothing to sweep.
Status<> sweep_stale_lan_temp_dirs();

}  // namespace tova::lan_sync
