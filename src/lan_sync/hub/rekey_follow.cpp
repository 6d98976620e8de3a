#include "lan_sync/hub/rekey_follow.h"

#include <mutex>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/hook_slot.h"
#include "lan_sync/codes.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/rekey.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"

namespace tova::lan_sync {

namespace {

HookSlot<RekeyJoin>& rekey_join_slot() {
  static HookSlot<RekeyJoin> slot;
  return slot;
}

// The follow in flight: its thread, waited for by the next follow and at the end.
struct FollowSlot {
  std::mutex mutex;
  std::thread thread;
  ~FollowSlot() { finish(); }
  void finish() {
    std::thread ending;
    {
      std::lock_guard lock(mutex);
      ending = std::move(thread);
    }
    if (ending.joinable()) ending.join();
  }
};

FollowSlot& follow_slot() {
  static FollowSlot slot;
  return slot;
}

// The session the member worker ran is ended first: the new room's join needs an idle device.
void run_rekey_follow(std::shared_ptr<LanSyncState> lan, std::shared_ptr<StorageState> storage, LanJoinInputs inputs) {
  const auto show = [&](const std::string& code) {
    update_and_emit_lan_sync_status(*lan->status, [&](LanSyncStatus& status) { status.error = code; });
  };
  Result<LanSyncStatus> joined = err(std::string(kSyncStateUnavailable));
  {
    // Like every join of the runtime's group: the recovery worker must not join the room
    // between the stop and this join.
    PoisonLock operation(lan->runtime->session_change);
    if (lan->runtime->session_change.poisoned()) return show(std::string(kSyncStateUnavailable));
    if (auto stopped = stop_lan_session(*lan); !stopped) return show(stopped.error());
    const RekeyJoin join = rekey_join_slot().get();
    joined = join ? join(inputs) : run_lan_join_session(inputs);
  }
  secure_wipe({reinterpret_cast<std::uint8_t*>(inputs.invitation.data()), inputs.invitation.size()});
  if (!joined) return show(joined.error());
  // As every join does: the group that now runs is the remembered one.
  if (auto remembered = remember_recovery_room(*lan->runtime->recovery, *joined, true); !remembered)
    show(remembered.error());
}

}  // namespace

void set_rekey_join(RekeyJoin join) { rekey_join_slot().set(std::move(join)); }

Status<> follow_room_rekey(const RekeyFollowSession& session, const SyncRekey& rekey,
                           const std::vector<PeerInfo>& room_peers) {
  if (!session.lan || !session.lan->runtime || !session.lan->runtime->recovery || !session.lan->status)
    return err(std::string(kSyncStateUnavailable));
  LanSyncState& lan = *session.lan;
  const std::shared_ptr<DeviceTrustState> trust = current_trust_state(*lan.runtime);
  if (!trust) return err(std::string(kSyncStateUnavailable));
  if (!validate_peer_id(rekey.device)) return err(std::string(kSyncInvalidResponse));
  const std::string own_id = hex_encode_bytes(local_device_id(*trust));
  // Only a device this one paired with can hand a room over to it.
  auto link = device_link_secret(trust->path.parent_path(), rekey.device);
  if (!link) return err(std::string(kSyncAuthFailed));
  auto invitation = open_room_rekey(*link, session.room_id, own_id, rekey);
  secure_wipe(*link);
  TOVA_CHECK(invitation);
  TOVA_TRY(LanInvitation parsed, parse_lan_invitation(*invitation));
  std::string secret = hex_encode_bytes(parsed.key);
  secure_wipe(parsed.key);
  const Status<> remembered = remember_rekeyed_room(*lan.runtime->recovery, secret, room_peers);
  if (!remembered) {
    secure_wipe({reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()});
    return remembered;
  }

  LanJoinInputs inputs;
  inputs.lan = session.lan;
  inputs.storage = session.storage;
  inputs.device_name = lan_sync_status_snapshot(*lan.status).device_name;
  inputs.invitation = std::move(invitation).value();
  inputs.resume = JoinResume{std::move(secret), session.local_peer_id, own_id};

  FollowSlot& slot = follow_slot();
  slot.finish();
  std::lock_guard lock(slot.mutex);
  slot.thread = std::thread(run_rekey_follow, session.lan, session.storage, std::move(inputs));
  return ok_status();
}

void finish_rekey_follow() { follow_slot().finish(); }

}  // namespace tova::lan_sync
