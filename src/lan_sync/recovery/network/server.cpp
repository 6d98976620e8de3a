/*
 * Answers recovery requests on an accepted socket and, through connect_recovery_peer, checks
 * whether a host of the group is alive. Serving takes this device's view and group key first,
 * greets under the derived recovery key, then reads, checks and absorbs the request before
 * replying. Absorbing goes through handle_recovery_request, which also hands the remembered
 * members to the hub room when this device is hosting. The refresh releases the recovery mutex
 * before it takes the session slot's, and locks the hub room while the slot is still held.
 */
#include "lan_sync/recovery/network/server.h"

#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/crypto.h"
#include "core/os_random.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/model/request.h"
#include "lan_sync/recovery/absorb.h"
#include "lan_sync/recovery/network/protocol.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/transport/connection.h"
#include "lan_sync/transport/keys.h"

namespace tova::lan_sync {

namespace {

// The group key of the remembered room, taken under the state's mutex.
Result<GroupKey> server_group_key(RecoveryState& state) {
  // Declared outside the block so that the hex is parsed after the mutex is released.
  std::string secret;
  {
    PoisonLock lock(state.mutex);
    // A group the user left is not served, even though its room may still be in the document.
    if (state.document.left || !state.path) return err(std::string(kSyncNotRunning));
    auto room = remembered_room_without_blocked(state);
    if (!room) return err(std::string(kSyncNotRunning));
    secret = std::move(room->secret);
  }
  return parse_group_key_hex(secret);
}

// The address is read from the socket and not from the request, because the absorbed view is
// stored under this IP address.
Result<SyncPeerAddress> server_peer_address(int socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return err(std::string(kSyncRecoveryUnreachable));
  auto peer = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  if (!peer) return err(std::string(kSyncRecoveryUnreachable));
  TOVA_CHECK(ensure_local_network_address(*peer));
  return *peer;
}

// Greets under the recovery key: the session keys of the connection, the greeting written.
Result<SyncConnectionKeys> server_greet(SyncConnection& connection, GroupKey& group_key) {
  auto recovery_key = derive_recovery_key(group_key);
  // Wiped before the result is looked at, so a failed derivation leaves no group key behind
  // either. The parameter is a reference, so this clears the caller's variable.
  secure_wipe(group_key);
  if (!recovery_key) return err(std::move(recovery_key).error());
  // A new nonce gives each connection its own session keys although the recovery key stays the
  // same for the group.
  SyncGreetingNonce nonce{};
  if (!fill_os_random(nonce)) {
    secure_wipe(*recovery_key);
    return err(std::string(kSyncRandomFailed));
  }
  // The same order again: the recovery key is wiped first, and only then is the outcome checked.
  auto keys = derive_sync_session_keys(*recovery_key, nonce);
  secure_wipe(*recovery_key);
  if (!keys) return err(std::move(keys).error());
  TOVA_TRY(const SyncGreeting greeting, build_server_greeting(*keys));
  TOVA_CHECK(write_all_before_deadline(connection, greeting));
  return std::move(keys).value();
}

// A request meant for this device, about its group, from another device, while the runtime runs.
Status<> server_check_request(const Message& request, const View& local, const std::atomic<bool>* stop) {
  // Device ids match in any ASCII case, "ab12" like "AB12", while the group must match exactly.
  // The last test refuses a view carrying this device's own id, which would otherwise be absorbed
  // as another member's. A null stop pointer counts as running.
  if ((stop && stop->load()) || !equal_ignore_ascii_case(request.target, local.member.device_id) ||
      request.view.group != local.group ||
      equal_ignore_ascii_case(request.view.member.device_id, local.member.device_id))
    return err(std::string(kSyncAuthFailed));
  return ok_status();
}

// Gives null for an empty slot and for a session of another kind. The slot keeps ownership, so the
// pointer is to be used only while the slot's mutex is held.
const HostedLanSession* server_hosted_session(const SessionSlot& slot) {
  return dynamic_cast<const HostedLanSession*>(slot.handle.get());
}

// The remembered members as device id → peer id when the status runs the room; empty otherwise.
std::map<std::string, std::string, std::less<>> server_member_pairs(const std::optional<recovery::Room>& room,
                                                                    const LanSyncStatusHandle& status) {
  std::map<std::string, std::string, std::less<>> pairs;
  if (!room) return pairs;
  const LanSyncStatus snapshot = lan_sync_status_snapshot(status);
  if (!snapshot.invitation) return pairs;
  // One id comes from the running invitation, the other from the remembered key. If they differ,
  // the status runs another room, which must not receive this room's members.
  const auto running = room_id_from_invitation(*snapshot.invitation);
  if (!running || *running != room_id_from_group_key(room->secret)) return pairs;
  for (const auto& [device_id, member] : room->members) pairs.emplace(device_id, member.peer_id);
  return pairs;
}

}  // namespace

Status<> serve_recovery_connection(LanRuntimeContext& context, const std::shared_ptr<std::atomic<bool>>& stop,
                                   UniqueFd socket) {
  if (!context.shared || !context.shared->recovery || !context.lan) return err(std::string(kSyncStateUnavailable));
  // Built before the request is read; this one view serves both to check the request and to answer
  // it.
  TOVA_TRY(const View local, build_local_recovery_view(context));
  TOVA_TRY(GroupKey group_key, server_group_key(*context.shared->recovery));
  // Has to come before the socket is moved into the connection. From here until server_greet,
  // which wipes group_key itself, each early exit must wipe it.
  auto peer = server_peer_address(socket.get());
  if (!peer) {
    secure_wipe(group_key);
    return err(std::move(peer).error());
  }
  auto connection = open_group_recovery_connection(std::move(socket), stop);
  if (!connection) {
    secure_wipe(group_key);
    return err(std::move(connection).error());
  }
  TOVA_TRY(const SyncConnectionKeys keys, server_greet(*connection, group_key));
  TOVA_TRY(const ReceivedRecoveryMessage request,
           read_recovery_message(*connection, keys, FrameDirection::Request, std::nullopt));
  TOVA_CHECK(validate_recovery_view(request.message.view));
  TOVA_CHECK(server_check_request(request.message, local, stop.get()));
  // A failure here ends the exchange without a reply, so the sender gets an answer only once its
  // view was absorbed and the hub refreshed.
  TOVA_CHECK(handle_recovery_request(context, request.message.view, *peer));
  // The reply shows this device as it was before the request was absorbed.
  const Message reply{request.message.view.member.device_id, local};
  return write_recovery_message(*connection, keys, FrameDirection::Response, request.request_id, reply);
}

Status<> handle_recovery_request(LanRuntimeContext& context, const View& view, const SyncPeerAddress& peer) {
  if (!context.shared || !context.shared->recovery || !context.lan) return err(std::string(kSyncStateUnavailable));
  // Not an explicit call, so a request is refused once the user has left the group, and the
  // generation passed as 0 plays no part.
  TOVA_CHECK(answer_group_recovery_request(*context.shared->recovery, view, peer, false, 0));
  return refresh_hosted_member_peer_ids(*context.lan);
}

// Copies the room under the recovery mutex and works on the copy, so that mutex and the slot's are
// never held together here. The slot stays locked to the end because the hosted session, and the
// hub room reached through it, belong to what it holds.
Status<> refresh_hosted_member_peer_ids(LanSyncState& lan) {
  if (!lan.runtime || !lan.runtime->recovery || !lan.session || !lan.status)
    return err(std::string(kSyncStateUnavailable));
  std::optional<recovery::Room> room;
  {
    RecoveryState& recovery = *lan.runtime->recovery;
    PoisonLock lock(recovery.mutex);
    if (!recovery.document.left && recovery.path) room = remembered_room_without_blocked(recovery);
  }
  PoisonLock slot_lock(lan.session->mutex);
  if (lan.session->mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  const HostedLanSession* hosted = server_hosted_session(*lan.session);
  // Not hosting is no error: there is no hub room to update, and the recovery request still gets
  // its reply.
  if (!hosted || !hosted->hosted().room) return ok_status();
  // Built before the hub room is locked, which keeps the status snapshot out of that lock.
  auto pairs = server_member_pairs(room, *lan.status);
  TOVA_TRY(auto hub, lock_hub_room(*hosted->hosted().room));
  // Replaces the whole map: members no longer remembered vanish, and it becomes empty when the
  // group was left or another room is running.
  hub->remembered_members = std::move(pairs);
  return ok_status();
}

// An open port is not enough to succeed: the host must also greet with proof of the group key and
// answer one heartbeat.
Status<> connect_recovery_peer(const SyncPeerAddress& host, const GroupKey& group_key, std::string_view local_peer_id,
                               const std::shared_ptr<std::atomic<bool>>& stop) {
  TOVA_CHECK(ensure_local_network_address(host));
  auto socket = connect_sync_peer(host, std::chrono::milliseconds(650), kGroupRecoveryPreset.operation);
  if (!socket) return err(std::string(kSyncRecoveryUnreachable));
  TOVA_TRY(SyncConnection connection, open_group_recovery_connection(std::move(socket).value(), stop));
  // The sync listener greets under the group key itself, not the recovery key.
  SyncGreeting greeting{};
  TOVA_CHECK(read_exact_before_deadline(connection, greeting));
  TOVA_TRY(const SyncConnectionKeys keys, verify_server_greeting(greeting, group_key));
  RequestId request_id{};
  if (!fill_os_random(request_id)) return err(std::string(kSyncRandomFailed));
  TOVA_CHECK(send_sync_request_frame(connection, keys, request_id,
                                     Request{Request::Heartbeat{std::string(local_peer_id)}}));
  // Failures of the read keep their own codes; an error inside a well-formed answer, other than
  // the one below, becomes the unreachable code.
  TOVA_TRY(const Response answer, read_sync_response(connection, keys, request_id));
  // An expired session still proves a live host of this group: the heartbeat only lacks a member.
  if (answer.error && *answer.error != kSyncSessionExpired) return err(std::string(kSyncRecoveryUnreachable));
  return ok_status();
}

void serve_recovery_connection(RecoveryConnection connection) {
  // Takes ownership of the raw descriptor first, so the socket is closed even when there is no
  // context.
  UniqueFd socket(connection.socket);
  if (!connection.context) return;
  (void)serve_recovery_connection(*connection.context, connection.stop, std::move(socket));
}

}  // namespace tova::lan_sync
