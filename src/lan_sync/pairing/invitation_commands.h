// The invitation commands of the UI: inviting a device found on the network into this device's
// group (hosting one first when none runs), answering an offer another device sent, and withdrawing
// an invitation this device sent. They test and record; the pairing conversations run on their own
// threads and follow the states written here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_registry.h"
#include "core/result.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/transport/local_address.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct DiscoveryState;
struct InvitationTable;
struct PairingSocketRegistry;
struct LanRuntimeContext;

// A device that is not in the discovered-device table or not online.
inline constexpr std::string_view kSyncPeerUnreachable = "SYNC_PEER_UNREACHABLE";

// What the pairing offer of the hosted group carries.
struct InvitationHostContext {
  std::string room_id;     // empty when the invitation text does not read
  std::string invitation;  // carries the group key: never logged
  std::vector<PeerInfo> members;
  std::string name;  // this device's name
  SyncScope scope;   // the running session's
};

// The invited device as copied from the discovered-device table.
struct OutgoingInvitationTarget {
  std::string peer_id;
  std::string device_name;
  std::vector<SyncPeerAddress> addresses;
};
// What an invitation's thread is started with: the runtime's tables, stop flag and context, and
// this device's id as it was when the invitation was made.
struct OutgoingInvitationStart {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<InvitationTable> invitations;
  std::shared_ptr<PairingSocketRegistry> pairing_sockets;
  std::shared_ptr<LanRuntimeContext> context;
  std::shared_ptr<std::atomic<bool>> stop;
  std::array<std::uint8_t, 16> device_id{};
  OutgoingInvitationTarget target;
};

// What inviting a device takes from the initiator: the pairing offer of the hosted group, and the
// start of the invitation's own thread. The commands are bound with the initiator's
// (initiator_invitation_steps(), pairing/initiator.h); tests give theirs.
class InvitationSteps {
 public:
  virtual ~InvitationSteps() = default;
  virtual Result<InvitationHostContext> host_context(LanSyncState& lan) const = 0;
  virtual Status<> start_outgoing(const OutgoingInvitationStart& start) const = 0;
};

// "SYNC_PAIR_DEVICE_BUSY" while the status is "connected" or "hosting".
Status<> check_pairing_device_idle(const LanSyncStatus& status);
// An acceptance must name the sending rule in force: the status' load failure, else
// "SYNC_LOCAL_SENDING_CHANGED" when `local_sending` is absent or differs in any field.
Status<> check_local_sending_unchanged(const LanSyncStatus& status, const std::optional<SelectionRule>& local_sending);
// The table work of an answer to an entry of `direction` (the table pruned first; an entry 60 s old
// is marked expired). Only one incoming invitation may be accepted at a time; an outgoing entry is
// the host's own confirmation of the code.
Status<> answer_pending_invitation(InvitationTable& table, std::string_view id, bool accept, std::uint64_t revision,
                                   std::string_view pairing_code, std::string_view direction = "incoming");

// The command bodies (bound in discovery/invitation_bindings.h); on success the caller answers
// with the discovery status. An answer to an
// outgoing entry needs this device to be hosting ("SYNC_PAIR_HOST_REQUIRED") and reads no
// sending rule: the host's user confirms the same code before the group key leaves.
Status<> cancel_lan_invitation_body(DiscoveryState& discovery, std::string_view id);
Status<> answer_lan_invitation_body(DiscoveryState& discovery, LanSyncState& lan, std::string_view id, bool accept,
                                    std::uint64_t revision, std::string_view pairing_code,
                                    const std::optional<SelectionRule>& local_sending);
Status<> invite_lan_device_body(DiscoveryState& discovery, const std::shared_ptr<LanSyncState>& lan,
                                const std::shared_ptr<StorageState>& storage, std::string_view device_id,
                                std::string_view device_name, const SyncScope& scope, const InvitationSteps& steps);

}  // namespace tova::lan_sync
