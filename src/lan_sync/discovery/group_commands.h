// The commands on the remembered group: forgetting it, the automatic repair and reconnect
// switches, and the rejoin on the user's request, with the remembered-group steps they share.
// Each is a plain operation over the states plus its command binding; each command answers with
// the discovery status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_registry.h"
#include "core/result.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"

namespace tova::lan_sync {

struct DiscoveryState;
struct RecoveryState;
struct LanRuntimeContext;
struct DiscoveredDeviceTable;
struct InvitationTable;

// The forget reset under the recovery lock (poison passed over): no repair error, generation
// raised, worker idle, no connection time, no peer table, and the document without blocked ids or
// room and marked left, in memory at once and then saved. The save's result.
Status<> forget_remembered_group(RecoveryState& state);

// Drops the remembered group, cancels active invitations and stops the LAN session.
// SYNC_STATE_UNAVAILABLE, SYNC_DISCOVERY_FAILED, or the save's or the stop's error.
Status<> forget_lan_group(DiscoveryState& discovery);

// The automatic repair switch (`enabled`) and the automatic connection switch (`startup`).
// Switching off holds in memory even when the save fails. SYNC_STATE_UNAVAILABLE,
// SYNC_DISCOVERY_FAILED, or the save's error.
Status<> set_lan_auto_repair(DiscoveryState& discovery, bool enabled);
Status<> set_lan_auto_connect(DiscoveryState& discovery, bool enabled);

// What the rejoin hands to its network part: the running runtime's shared parts, the device asked
// for (checked), and the remembered room with the generation captured with it.
struct GroupRejoinRequest {
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<DiscoveredDeviceTable> devices;
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<std::string> device_id;
  RememberedRoomCopy remembered;
};
// The network part of a rejoin: finds a host of the remembered group and joins it, under the
// session-change lock (run_group_rejoin_steps, discovery/rejoin_steps.h).
using GroupRejoinSteps = std::function<Status<>(const GroupRejoinRequest& request)>;

// Back into the remembered group through any host of it, or through `device_id` first, with the
// network part `rejoin`. SYNC_STATE_UNAVAILABLE, SYNC_DISCOVERY_FAILED, SYNC_INVALID_PEER,
// SYNC_RECOVERY_NO_GROUP, or the network part's error.
Status<> rejoin_lan_group(DiscoveryState& discovery, const std::optional<std::string>& device_id,
                          const GroupRejoinSteps& rejoin);

// forget_lan_group, set_lan_auto_repair, set_lan_auto_connect, rejoin_lan_group; the rejoin's
// network part is run_group_rejoin_steps, or `rejoin` (tests).
void register_lan_group_commands(CommandRegistry& registry);
void register_lan_group_commands(CommandRegistry& registry, GroupRejoinSteps rejoin);

}  // namespace tova::lan_sync
