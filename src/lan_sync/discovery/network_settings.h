// lan-network-settings.json: the one switch that turns LAN networking on and off. It is read at
// most once per process; a missing file is migrated once from what earlier runs left (a device
// that already trusts someone or remembers a group had LAN switched on).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "lan_sync/runtime_types.h"

namespace tova::lan_sync {

struct RecoveryState;
namespace recovery {
struct Room;
}

inline constexpr std::string_view kNetworkSettingsFileName = "lan-network-settings.json";
// A settings file that reaches one byte more is refused.
inline constexpr std::size_t kNetworkSettingsMaxBytes = 1024;

// The file's exact text for `enabled`: {"version":1,"enabled":true}, no newline.
std::string network_settings_text(bool enabled);

// Strict reading of the file's text: both keys exactly once, nothing else, version 1.
// SYNC_NETWORK_LOAD_FAILED otherwise.
Result<bool> parse_network_settings(std::string_view text);

// The caller holds the `network` lock. Loads the file of `config_dir` once (later calls return at
// once); a missing file runs the migration, which may write the file as on. A failed load leaves
// `settings` not loaded so the next call reads again. SYNC_NETWORK_LOAD_FAILED, or
// SYNC_NETWORK_SAVE_FAILED when the migration could not write its result.
Status<> load_network_settings(NetworkSettings& settings, const std::filesystem::path& config_dir);

// The caller holds the `network` lock. Creates `config_dir`, writes the file through a temporary
// ".tmp" + 6 random letters or digits (0600, synced, renamed over it), then sets `enabled` and
// `loaded`. SYNC_NETWORK_SAVE_FAILED with the old file and `settings` unchanged.
Status<> save_network_settings(NetworkSettings& settings, const std::filesystem::path& config_dir, bool enabled);

// The remembered room without its blocked members, or nothing while the state is not loaded or
// its last load or save failed. Takes the state's mutex (also when poisoned).
std::optional<recovery::Room> remembered_recovery_group(RecoveryState& state);

}  // namespace tova::lan_sync
