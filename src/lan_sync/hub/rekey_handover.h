// What a host does after it stopped trusting a device: it gives its group a new key and hands
// the new room over to the members that stay. The old room stops serving data at once; for a
// hand-over window its port answers a kept member's requests with the new room's invitation,
// sealed for that member's device, and every other request with "SYNC_SESSION_EXPIRED". The new
// room is hosted at once under the same host peer id, scope and interval, with the kept members
// remembered so that their `resume_join` is admitted. A member or an idle device only drops its
// local trust.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/transport/keys.h"

namespace tova {
struct LanSyncState;
class UniqueFd;
}  // namespace tova

namespace tova::lan_sync {

struct LanRuntimeContext;
struct LanSyncStatus;
struct SharedHubRoom;
struct HostStartRequest;

// What decides whether a forget re-keys the group.
struct RevocationFacts {
  bool hosting = false;      // this device hosts a room
  bool forgot_all = false;   // every device was forgotten
  bool was_trusted = false;  // the forgotten device was trusted when the command began
  bool room_member = false;  // the forgotten device is a member of the hosted or remembered room
};
// Only a host re-keys: when the device was trusted, is a room member, or all were forgotten.
bool revocation_needs_rekey(const RevocationFacts& facts);

// One member the old room hands over: its peer id (the same in both rooms), its device and the
// new invitation sealed for it.
struct HandoverMember {
  std::string peer_id;
  std::string device_id;
  SyncRekey rekey;
  std::string name;  // as the old room knew it
};

// A listener on every IPv4 interface at `port` (the old room's), taken over while the old room's
// connections may still be closing. SYNC_LISTEN_FAILED.
Result<UniqueFd> bind_handover_listener(std::uint16_t port);

// The old room while it hands over.
struct RoomHandover {
  std::string host_peer_id;
  std::string host_name;
  std::uint32_t interval_seconds = 5;
  std::vector<HandoverMember> members;
  // The old room's other members, which are not handed over: each is to hear that its session
  // expired rather than find the port closed and wait out its expiry.
  std::vector<std::string> dropped;
};

// The old room's answer to one request: a room answer carrying the member's `rekey` and, as its
// peers, the host and every member handed over (no events, nothing of the request applied) when
// the request carries a kept member's peer id; otherwise the error answer "SYNC_SESSION_EXPIRED".
Response handover_answer(const RoomHandover& handover, const Request& request);

// The hand-over window: 3 × interval + 15 seconds.
std::chrono::seconds handover_window(std::uint32_t interval_seconds);

// Serves the old room's port (`listener`, under `old_key`) on a thread of its own until every
// kept member is a member of `new_room` and every dropped member was answered (then a moment
// more, for that answer to leave), the window has passed (on tova::clock()), `stop` is set
// or the hand-over is replaced; then closes the port. One hand-over runs at a time: starting one
// ends the previous one first.
Status<> start_room_handover(UniqueFd listener, const SyncKey& old_key, RoomHandover handover,
                             std::shared_ptr<SharedHubRoom> new_room, std::shared_ptr<std::atomic<bool>> stop);
// Ends the running hand-over, if any, and waits for its thread.
void stop_room_handover();
// Whether a hand-over is serving.
bool room_handover_running();

// The steps of a re-key that reach the network: hosting the new room and taking the old room's
// port again. `default_rekey_steps` gives the real ones; tests bind to the loopback address.
struct RekeySteps {
  std::function<Result<LanSyncStatus>(const HostStartRequest&)> start_host;
  std::function<Result<UniqueFd>(std::uint16_t port)> bind_handover;
};
RekeySteps default_rekey_steps();
// The steps the revocation hook uses; none restores the real ones.
void set_rekey_steps(std::optional<RekeySteps> steps);

// The host's re-key: the remembered room re-keyed (kept: this device and the connected members
// bound to devices still trusted), the old session stopped, the new room hosted at once, and the
// old port handing over to the kept members that have a link secret. Members without one pair
// again; they and the forgotten members are told there that their session expired, also when
// nobody is handed over. "SYNC_NOT_RUNNING" when this device does not host.
Status<> rekey_hosted_room(LanRuntimeContext& context, const RekeySteps& steps);

// The revocation step of both forget commands: on a host that `revocation_needs_rekey`, the
// re-key; elsewhere nothing.
void revoke_device_trust(LanRuntimeContext& context, const std::optional<std::string>& device_id, bool was_trusted);


}  // namespace tova::lan_sync
