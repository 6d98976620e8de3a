// The commands on this device's identity and the devices it knows: dismissing an offline device
// from the discovery table, a new device id, forgetting one trusted device or all of them. Each is
// a plain operation over the states plus its command binding; each command answers with the
// discovery status.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "core/hook_slot.h"
#include "core/result.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct DiscoveryState;
struct DeviceTrustState;
struct LanRuntimeContext;

// Called by both forget commands once their own steps are done, with the device forgotten (none:
// every device) and whether it (for all: any device) was trusted when the command began. Default:
// the hub's revoke_device_trust (only a host re-keys its group); tests put their own in its place.
using TrustRevocationHook =
    std::function<void(LanRuntimeContext& context, const std::optional<std::string>& device_id, bool was_trusted)>;
void set_trust_revocation_hook(TrustRevocationHook hook);  // empty restores the default
TrustRevocationHook trust_revocation_hook();

// Removes an offline device from the discovery table. SYNC_STATE_UNAVAILABLE,
// SYNC_DISCOVERY_FAILED, SYNC_INVALID_PEER, SYNC_DISCOVERY_DEVICE_ONLINE, SYNC_PAIR_ALREADY_PENDING,
// SYNC_PAIR_DEVICE_BUSY. An id the table does not hold changes nothing and succeeds.
Status<> dismiss_lan_device(DiscoveryState& discovery, std::string_view device_id);

// A new identity file (new id, no peers) in `config_dir` and the trust state for it.
// SYNC_RANDOM_FAILED, SYNC_TRUST_SAVE_FAILED.
Result<std::shared_ptr<DeviceTrustState>> create_fresh_device_identity(const std::filesystem::path& config_dir);

// New device id, no trusted devices, a fresh remembered-group file; the runtime stopped and, when
// the setting is on, started again (a failed start lands in the last error).
Status<> reset_lan_device_identity(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                   const std::shared_ptr<StorageState>& storage);

// Blocks the device in the remembered group and stops trusting it. This device's own id is refused
// (SYNC_INVALID_PEER) before anything is changed.
Status<> forget_lan_device(DiscoveryState& discovery, std::string_view device_id);

// Leaves the remembered group (kept, marked left) and stops trusting every device.
Status<> forget_lan_devices(DiscoveryState& discovery);

// dismiss_lan_device, reset_lan_device_identity, forget_lan_device, forget_lan_devices.
void register_lan_identity_commands(CommandRegistry& registry);

}  // namespace tova::lan_sync
