/*
 * Replaces the room this device hosts with a newly started one after a device loses its trust,
 * then keeps answering on the old port for a limited time so that the remaining members can find
 * the new room. The revocation entry point decides whether this is needed. The re-key copies what
 * it needs from the running session, stops that session, starts the new room and passes the old
 * port to a thread. Under the old group key, that thread gives each kept member its sealed
 * invitation and everyone else a session-expired error. The thread and its stop flag sit in one
 * process-wide slot, and starting a hand-over first ends the one before it.
 */
#include "lan_sync/hub/rekey_handover.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "core/clock.h"
#include "core/fs_util.h"
#include "core/hook_slot.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/transport/listener.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/listener.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/rekey.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/hub/request_host.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"

namespace tova::lan_sync {

namespace {

// How often the hand-over looks whether its members have arrived in the new room.
constexpr std::chrono::milliseconds kHandoverPoll{50};
// Looks after the last dropped member was answered, so that the answer is written before the port
// closes (about one second).
constexpr int kHandoverSettlePolls = 20;

// The dropped members answered so far, shared by the connection threads and the hand-over's own.
struct HandoverTold {
  // Guards the set below: connection threads insert into it while the hand-over's thread checks
  // it.
  std::mutex mutex;
  std::set<std::string> peers;
};

// The peer id a request speaks for; none for the kinds that carry none (join, join_approved).
std::optional<std::string> handover_request_peer(const Request& request) {
  // The test for a peer_id field is made at compile time for each message type, so a kind without
  // one compiles and gives no peer id.
  return std::visit(
      [](const auto& message) -> std::optional<std::string> {
        if constexpr (requires { message.peer_id; }) return message.peer_id;
        return std::nullopt;
      },
      request.message);
}

// The running hand-over: its thread and the flag that ends it.
struct HandoverSlot {
  std::mutex mutex;
  std::condition_variable wake;
  // Null before the first start and after stop(). The thread holds its own reference, so resetting
  // this one does not take the flag away from it.
  std::shared_ptr<std::atomic<bool>> done;
  std::thread thread;

  // The process may end with a hand-over still serving: it is ended, not left joinable.
  ~HandoverSlot() { stop(); }

  // The thread is moved out under the lock but joined after the lock is released, because
  // run_room_handover takes the same mutex in its wait loop and a join under the lock would
  // deadlock. Setting the flag under the lock means the waiting loop cannot miss it between its
  // check and its sleep. With no thread in the slot this does nothing more.
  void stop() {
    std::thread ending;
    {
      std::lock_guard lock(mutex);
      if (done) done->store(true);
      ending = std::move(thread);
      done.reset();
    }
    wake.notify_all();
    if (ending.joinable()) ending.join();
  }
};

HandoverSlot& handover_slot() {
  static HandoverSlot slot;
  return slot;
}

// Members keep their old peer ids in the new room, so arrival is a lookup by that id. With no
// members to hand over the answer is true at once, leaving only the dropped ones to wait for.
bool handover_members_arrived(const RoomHandover& handover, SharedHubRoom& new_room) {
  auto room = lock_hub_room(new_room);
  // A poisoned room serves nobody: there is nothing left to wait for.
  if (!room) return true;
  return std::all_of(handover.members.begin(), handover.members.end(),
                     [&](const HandoverMember& member) { return (*room)->members.contains(member.peer_id); });
}

bool handover_dropped_told(const RoomHandover& handover, HandoverTold& told) {
  std::lock_guard lock(told.mutex);
  return std::all_of(handover.dropped.begin(), handover.dropped.end(),
                     [&](const std::string& peer) { return told.peers.contains(peer); });
}

// Body of the hand-over's thread, which owns the listener. It ends when the done flag is set, the
// new session stops, the deadline passes, or everybody has arrived or been told.
void run_room_handover(UniqueFd listener, SyncKey old_key, std::shared_ptr<const RoomHandover> handover,
                       std::shared_ptr<SharedHubRoom> new_room, std::shared_ptr<std::atomic<bool>> session_stop,
                       std::shared_ptr<std::atomic<bool>> done, MonoInstant deadline) {
  auto told = std::make_shared<HandoverTold>();
  auto handler = std::make_shared<const SyncRequestHandler>([handover, told](Request request) {
    Response answer = handover_answer(*handover, request);
    const std::optional<std::string> peer = handover_request_peer(request);
    // Only an error answer to a peer on the dropped list counts as told. It is noted when the
    // answer is made, before it is written to the socket, which is why the loop below lingers.
    if (answer.error && peer &&
        std::find(handover->dropped.begin(), handover->dropped.end(), *peer) != handover->dropped.end()) {
      std::lock_guard lock(told->mutex);
      told->peers.insert(*peer);
    }
    return answer;
  });
  const HubConnectionServer serve = [handler, done, old_key](UniqueFd socket, HubAdmissionGate authenticated) {
    SyncConnectionContext connection;
    connection.socket = socket.release();
    connection.stop = done;
    connection.handler = handler;
    // Members still hold the old room's key at this point, so their connections are served with
    // that one and not with the new room's.
    connection.group_key = old_key;
    connection.authenticated = std::move(authenticated);
    serve_sync_connection(std::move(connection));
  };
  // This thread uses the listener, flag and server of the enclosing function by reference, so it
  // must be joined before that function returns.
  std::thread accepting([&] {
    if (set_listener_nonblocking(listener.get()))
      (void)run_hub_accept_loop(listener.get(), done, serve, default_hub_listener_seams());
  });

  HandoverSlot& slot = handover_slot();
  {
    std::unique_lock lock(slot.mutex);
    int settled = 0;
    while (!done->load()) {
      if (session_stop && session_stop->load()) break;
      if (clock().monotonic() >= deadline) break;
      // The slot's mutex is released while the room and the told set are locked, so that a stop or
      // a running check does not have to wait for a busy room.
      lock.unlock();
      const bool arrived = handover_members_arrived(*handover, *new_room) && handover_dropped_told(*handover, *told);
      lock.lock();
      // Without dropped members the loop ends at the first look that finds everyone arrived.
      // Otherwise 21 such looks are needed: the first 20 each end in a wait of up to 50 ms, about
      // one second together.
      if (arrived && (handover->dropped.empty() || ++settled > kHandoverSettlePolls)) break;
      slot.wake.wait_for(lock, kHandoverPoll, [&] { return done->load(); });
    }
  }
  // Set on a natural end too: it stops the accept loop and the open connections, and makes
  // room_handover_running() return false although the slot still holds the flag.
  done->store(true);
  accepting.join();
  // Closing the port ends the old room: its members' next requests find nobody.
}

// What the re-key needs of the hosted session, read before it is stopped.
struct RekeyRoomFacts {
  SyncKey group_key{};
  std::string room_id;
  std::string host_peer_id;
  std::uint32_t interval_seconds = 5;
  SyncScope scope;
  std::string host_name;
  // Still unfiltered by trust; rekey_hosted_room picks those to keep.
  std::vector<Member> bound;  // members bound to a device: device id, peer id, name
  std::vector<std::string> member_peers;  // every member's peer id but the host's
};

// Null when there is no session, its mutex is poisoned, or the handle is not a hosted session. The
// shared pointer keeps the session object alive after the slot has moved on to another one.
std::shared_ptr<HostedLanSession> rekey_hosted_session(LanSyncState& lan) {
  if (!lan.session) return nullptr;
  PoisonLock lock(lan.session->mutex);
  if (lan.session->mutex.poisoned()) return nullptr;
  return std::dynamic_pointer_cast<HostedLanSession>(lan.session->handle);
}

// Everything is copied under the room's lock, so the facts stay usable once the session is
// stopped.
Result<RekeyRoomFacts> rekey_room_facts(const HostSession& hosted) {
  if (!hosted.room) return err(std::string(kSyncStateUnavailable));
  RekeyRoomFacts facts;
  facts.group_key = hosted.group_key;
  facts.room_id = hosted.room_id;
  facts.host_peer_id = hosted.host_peer_id;
  facts.host_name = hosted.device_name;
  TOVA_TRY(auto room, lock_hub_room(*hosted.room));
  facts.interval_seconds = room->interval_seconds;
  facts.scope = room->scope;
  // A binding may name a peer that is no longer a member, and is then skipped. With bindings A to
  // p1 and B to p2 and members host, p1 and p3, bound holds p1 alone while member_peers holds p1
  // and p3.
  for (const auto& [device, peer] : room->device_bindings) {
    const auto member = room->members.find(peer);
    if (peer == room->host_peer_id || member == room->members.end()) continue;
    facts.bound.push_back(Member{hex_encode_bytes(device), peer, member->second.name, {}});
  }
  for (const auto& [peer, member] : room->members)
    if (peer != room->host_peer_id) facts.member_peers.push_back(peer);
  return facts;
}

// Each id is parsed and encoded again, giving it the same spelling as the device ids in
// RekeyRoomFacts, since the two are compared exactly. Entries that do not parse are left out.
std::set<std::string> rekey_trusted_ids(DeviceTrustState& trust) {
  std::set<std::string> ids;
  PoisonLock lock(trust.mutex);
  for (const auto& peer : trust.document.peers) {
    if (auto id = validate_peer_id(peer.id)) ids.insert(hex_encode_bytes(*id));
  }
  return ids;
}

// Looks in the running room first and then in the remembered one; a match in either is enough.
// Case is ignored because the id is used as the caller spelled it.
bool rekey_room_member(LanRuntimeContext& context, const std::string& device_id) {
  if (auto hosted = context.lan ? rekey_hosted_session(*context.lan) : nullptr) {
    if (auto facts = rekey_room_facts(hosted->hosted())) {
      for (const Member& member : facts->bound)
        if (equal_ignore_ascii_case(member.device_id, device_id)) return true;
    }
  }
  if (!context.shared || !context.shared->recovery) return false;
  RecoveryState& recovery = *context.shared->recovery;
  PoisonLock lock(recovery.mutex);
  if (!recovery.document.room) return false;
  for (const auto& [id, member] : recovery.document.room->members)
    if (equal_ignore_ascii_case(id, device_id)) return true;
  return false;
}

// Holds replacement steps when a caller has set them; while empty, revoke_device_trust uses the
// default ones.
HookSlot<std::optional<RekeySteps>>& rekey_steps_slot() {
  static HookSlot<std::optional<RekeySteps>> slot;
  return slot;
}

void rekey_show_failure(LanRuntimeContext& context, const std::string& code) {
  if (!context.lan || !context.lan->status) return;
  update_and_emit_lan_sync_status(*context.lan->status, [&](LanSyncStatus& status) { status.error = code; });
}

}  // namespace

// A listener on every IPv4 interface at `port`, the old room's. The port's connections may still
// linger after their close, so the address is taken over.
Result<UniqueFd> bind_handover_listener(std::uint16_t port) {
  // The owner closes the socket on each early return below. SO_REUSEADDR has to be set before bind
  // to have an effect on it.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return err(std::string(kSyncListenFailed));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return err(std::string(kSyncListenFailed));
  return fd;
}

// One of the three reasons is enough, but only while hosting: an untrusted device that is in the
// room forces a re-key, an unknown one does not.
bool revocation_needs_rekey(const RevocationFacts& facts) {
  return facts.hosting && (facts.forgot_all || facts.was_trusted || facts.room_member);
}

std::chrono::seconds handover_window(std::uint32_t interval_seconds) {
  return member_expiry_threshold(interval_seconds);
}

// The kind of request does not matter, only the peer id it carries. Dropped peers, unknown peers
// and requests without an id all get the session-expired error, which is what the handler in
// run_room_handover looks for. A kept member receives the invitation sealed for it and no other
// member's.
Response handover_answer(const RoomHandover& handover, const Request& request) {
  const std::optional<std::string> peer = handover_request_peer(request);
  const auto member = peer ? std::find_if(handover.members.begin(), handover.members.end(),
                                          [&](const HandoverMember& m) { return m.peer_id == *peer; })
                           : handover.members.end();
  if (member == handover.members.end()) return hub_error_answer(kSyncSessionExpired);
  Response answer;
  answer.peer_id = member->peer_id;
  answer.coordinator_peer_id = handover.host_peer_id;
  answer.interval_seconds = handover.interval_seconds;
  answer.scope = SyncScope{};
  // The host and every member handed over: what the member goes on remembering of its group.
  answer.peers = {PeerInfo{handover.host_peer_id, handover.host_name}};
  for (const HandoverMember& kept : handover.members) answer.peers.push_back(PeerInfo{kept.peer_id, kept.name});
  std::sort(answer.peers.begin(), answer.peers.end(), [](const PeerInfo& a, const PeerInfo& b) { return a.id < b.id; });
  answer.rekey = member->rekey;
  return answer;
}

// Takes ownership of the listener, which is closed if the call is refused. The slot is stopped
// before its mutex is taken, because stop() locks that same non-recursive mutex.
Status<> start_room_handover(UniqueFd listener, const SyncKey& old_key, RoomHandover handover,
                             std::shared_ptr<SharedHubRoom> new_room, std::shared_ptr<std::atomic<bool>> stop) {
  if (listener.get() < 0 || !new_room) return err(std::string(kSyncStateUnavailable));
  HandoverSlot& slot = handover_slot();
  slot.stop();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<const RoomHandover>(std::move(handover));
  // Held until the thread is stored: the new thread needs this mutex to enter its wait loop, so it
  // cannot get there before the slot is filled.
  std::lock_guard lock(slot.mutex);
  slot.done = done;
  // The window counts from the re-key, not from whenever the thread gets to run.
  const MonoInstant deadline = clock().monotonic() + handover_window(shared->interval_seconds);
  // The thread gets its own copy of the key, so the caller's reference need not outlive this call.
  // The shared facts are moved away here, so the deadline had to be worked out first.
  slot.thread = std::thread(run_room_handover, std::move(listener), old_key, std::move(shared), std::move(new_room),
                            std::move(stop), done, deadline);
  return ok_status();
}

void stop_room_handover() { handover_slot().stop(); }

bool room_handover_running() {
  HandoverSlot& slot = handover_slot();
  std::lock_guard lock(slot.mutex);
  return slot.done && !slot.done->load();
}

RekeySteps default_rekey_steps() {
  RekeySteps steps;
  steps.start_host = [](const HostStartRequest& request) { return start_sync_host(request); };
  steps.bind_handover = bind_handover_listener;
  return steps;
}

// Passing no value brings the default steps back.
void set_rekey_steps(std::optional<RekeySteps> steps) { rekey_steps_slot().set(std::move(steps)); }

// What can be refused by reading or parsing is settled before the old session is stopped, so such
// a failure leaves the old room running. Success means that the new room runs, with or without a
// hand-over beside it.
Status<> rekey_hosted_room(LanRuntimeContext& context, const RekeySteps& steps) {
  if (!context.lan || !context.shared || !context.shared->recovery || !context.trust || !context.lan->status)
    return err(std::string(kSyncStateUnavailable));
  LanSyncState& lan = *context.lan;
  const LanSyncStatus status = lan_sync_status_snapshot(*lan.status);
  const auto hosted = rekey_hosted_session(lan);
  if (status.state != kLanStateHosting || !hosted || !status.invitation) return err(std::string(kSyncNotRunning));
  TOVA_TRY(RekeyRoomFacts facts, rekey_room_facts(hosted->hosted()));
  TOVA_TRY(LanInvitation old_invitation, parse_lan_invitation(*status.invitation));
  // Only the port of the old invitation is used, so its key is wiped at once.
  secure_wipe(old_invitation.key);

  // A member is kept only if it is both bound in the room and still trusted. The forgotten device
  // has already left the trust list and so drops out here.
  const std::set<std::string> trusted = rekey_trusted_ids(*context.trust);
  std::vector<Member> kept;
  for (const Member& member : facts.bound)
    if (trusted.contains(member.device_id)) kept.push_back(member);
  const std::string own_id = hex_encode_bytes(local_device_id(*context.trust));
  TOVA_TRY(recovery::Room room, rekey_remembered_room(*context.shared->recovery, own_id, kept));

  // The old room stops serving data now; its port is taken again at once for the hand-over.
  TOVA_CHECK(stop_lan_session(lan));
  // A failed bind is not reported here: it costs the members the hand-over, but the new room must
  // start all the same.
  auto listener = steps.bind_handover(old_invitation.address.port);

  HostStartRequest start;
  start.lan = context.lan;
  start.storage = context.storage;
  start.device_name = status.device_name;
  // The running room's settings: the remembered copy may lag behind a change made while hosting.
  start.interval_seconds = facts.interval_seconds;
  start.scope = facts.scope;
  start.remembered = room;
  TOVA_TRY(const LanSyncStatus started, steps.start_host(start));
  // Looked up again because the earlier pointer still refers to the stopped session.
  const auto next = rekey_hosted_session(lan);
  if (!listener || !started.invitation || !next) return ok_status();

  const std::filesystem::path config_dir = context.trust->path.parent_path();
  const std::map<std::string, DeviceLinkSecret> links = load_device_links(config_dir);
  RoomHandover handover;
  handover.host_peer_id = facts.host_peer_id;
  handover.host_name = facts.host_name;
  handover.interval_seconds = facts.interval_seconds;
  for (const Member& member : kept) {
    const auto link = links.find(member.device_id);
    // Without a link the member cannot be told the new key: it pairs again.
    if (link == links.end()) continue;
    // Sealed with the link secret of this one device and tied to the old room's id, which the
    // member passes when it opens the seal in follow_room_rekey.
    TOVA_TRY(SyncRekey sealed,
             seal_room_rekey(link->second, facts.room_id, own_id, member.device_id, *started.invitation));
    handover.members.push_back(HandoverMember{member.peer_id, member.device_id, std::move(sealed), member.name});
  }
  // Everyone not handed over must be told, whatever the reason. If p1 is kept with a link, p2 is
  // kept without one and p3 is revoked, members holds p1 and dropped holds p2 and p3.
  for (const std::string& peer : facts.member_peers) {
    const bool handed = std::any_of(handover.members.begin(), handover.members.end(),
                                    [&](const HandoverMember& member) { return member.peer_id == peer; });
    if (!handed) handover.dropped.push_back(peer);
  }
  if (handover.members.empty() && handover.dropped.empty()) return ok_status();
  // The old key serves the old port, while the room and stop flag are the new session's: arrivals
  // are looked for there, and the hand-over ends when that session does.
  return start_room_handover(std::move(listener).value(), facts.group_key, std::move(handover), next->hosted().room,
                             next->hosted().stop);
}

// No device id means that all devices were forgotten. The caller passes was_trusted because the
// trust list no longer shows it once the device is forgotten.
void revoke_device_trust(LanRuntimeContext& context, const std::optional<std::string>& device_id, bool was_trusted) {
  if (!context.lan || !context.lan->status) return;
  RevocationFacts facts;
  facts.hosting = lan_sync_status_snapshot(*context.lan->status).state == kLanStateHosting;
  facts.forgot_all = !device_id.has_value();
  facts.was_trusted = was_trusted;
  facts.room_member = device_id && rekey_room_member(context, *device_id);
  if (!revocation_needs_rekey(facts)) return;
  // The forget itself has succeeded; a re-key that fails is shown on the status instead.
  const std::optional<RekeySteps> replaced = rekey_steps_slot().get();
  const RekeySteps steps = replaced ? *replaced : default_rekey_steps();
  if (auto rekeyed = rekey_hosted_room(context, steps); !rekeyed) rekey_show_failure(context, rekeyed.error());
}

}  // namespace tova::lan_sync
