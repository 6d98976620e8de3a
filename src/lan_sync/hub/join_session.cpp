/*
 * Takes a device from an invitation to a running member session. run_lan_join_session checks its
 * inputs, takes the control lock and calls join_under_control, which ends a leftover session, has
 * join_host settle two requests with the host, then prepares storage, sets the status and starts
 * the threads. The control lock comes first and the session slot's mutex inside it; an old
 * session's threads are joined with the slot's mutex released. The new threads share one stop flag
 * and copies of one sender. Once the host's join answer has passed its checks, a failure up to the
 * ledger's activation sends a leave before the error is returned.
 */
#include "lan_sync/hub/join_session.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/ledger_activation.h"
#include "lan_sync/session/received_cursor.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/session/session_runner.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/live_text_state.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "lan_sync/session/transfer_jobs_slot.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

constexpr std::string_view kJoinReadLockPoisoned = "存储状态读锁已损坏";
constexpr std::string_view kJoinWriteLockPoisoned = "存储状态写锁已损坏";

// Applied to both answers of the host: an interval of 0 or 4 seconds, say, ends the join with
// kSyncInvalidResponse.
bool join_interval_valid(std::uint32_t seconds) { return seconds == 3 || seconds == 5 || seconds == 10; }

// The empty case is tested first because calling an empty std::function throws.
bool join_still_wanted(const std::function<bool()>& still_wanted) { return !still_wanted || still_wanted(); }

bool join_has_peer(const std::vector<PeerInfo>& peers, const std::string& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const PeerInfo& p) { return p.id == id; });
}

// Undoes a join the host accepted: its answer and any error do not matter.
void leave_joined_room(const HostRequestSender& send, const std::string& peer_id) {
  (void)send(Request{Request::Leave{peer_id}});
}

// The records a resumed join tells the host it holds: those of the cached storage session of this
// room, peer and database; none otherwise.
Result<std::vector<KnownRecord>> join_known_records(const LanJoinInputs& inputs, const std::string& room_id,
                                                    const JoinResume& resume) {
  // The read guard stays alive to the end of the function, since the storage pointer below points
  // into what it guards. The cache's mutex is taken after it.
  auto read = read_storage_state(*inputs.storage);
  if (!read) return err(std::string(kJoinReadLockPoisoned));
  StorageSessionCache& cache = *inputs.lan->storage_sessions;
  PoisonLock lock(cache.mutex);
  if (cache.mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  std::vector<KnownRecord> known;
  const Storage* storage = read->operator->();
  // Room, peer id and database path must all match, so records of another room or database are
  // never claimed as held. A storage without a path matches nothing and gives an empty list, which
  // is not an error.
  if (cache.session && cache.room_id == room_id && cache.session->local_peer_id == resume.local_peer && storage &&
      storage->database_path() && cache.database_path && *cache.database_path == *storage->database_path()) {
    for (auto& [id, kind] : known_session_records(*cache.session)) known.push_back(KnownRecord{std::move(id), kind});
  }
  return known;
}

// Picks one of three requests. A resume is looked at first, so it wins when an offer is given as
// well; with neither, a plain join goes out.
Result<Request> build_join_request(const LanJoinInputs& inputs, const std::string& room_id) {
  if (inputs.resume) {
    const JoinResume& resume = *inputs.resume;
    // The remembered key must lead to the same room id as the invitation. This is settled before
    // anything is sent, so a key of another room never reaches the host as a resumed join.
    if (room_id_from_group_key(resume.secret) != room_id) return err(std::string(kSyncAuthFailed));
    TOVA_TRY(std::vector<KnownRecord> known, join_known_records(inputs, room_id, resume));
    return Request{Request::ResumeJoin{inputs.device_name, resume.device_id, resume.local_peer, std::move(known)}};
  }
  if (!inputs.offer) return Request{Request::Join{inputs.device_name}};
  return Request{Request::JoinApproved{inputs.device_name, inputs.offer->scope, inputs.offer->members}};
}

// The join request on the wire: a failure to reach the host is told apart from the host's refusal.
Result<Response> send_join_request(const HostRequestSender& send, const Request& request) {
  // Only a failed send is looked at here. An answer that arrived with its error field set passes
  // through as a success, and join_host turns it into the refusal.
  auto answer = send(request);
  if (!answer && is_transport_error_code(answer.error()))
    return err(std::string(kSyncJoinConnectFailed) + ": " + answer.error());
  return answer;
}

struct JoinedMember {
  Response reply;          // the join answer with the sending-rule answer's scope, peers, interval
  std::uint64_t cursor = 0;  // the join answer's cursor
};

// Steps up to the host's acceptance of this device and of its sending rule.
Result<JoinedMember> join_host(const LanJoinInputs& inputs, const HostRequestSender& send, const std::string& room_id) {
  TOVA_TRY(const Request request, build_join_request(inputs, room_id));
  TOVA_TRY(Response reply, send_join_request(send, request));
  if (reply.error) return err(*reply.error);
  // A resumed join must get its earlier peer id back, because the known records it sent were
  // chosen by that id.
  if (!validate_join_reply(reply) || !join_interval_valid(reply.interval_seconds) ||
      (inputs.resume && reply.peer_id != inputs.resume->local_peer))
    return err(std::string(kSyncInvalidResponse));
  // From here on the host holds this device as a member.
  if (!join_still_wanted(inputs.still_wanted)) {
    leave_joined_room(send, reply.peer_id);
    return err(std::string(kSyncPairExpired));
  }
  // Compared on the join answer itself, before the sending rule is sent and the scope and peers in
  // the reply are replaced by those of the second answer.
  if (inputs.offer && pair_offer_changed(reply, *inputs.offer)) {
    leave_joined_room(send, reply.peer_id);
    return err(std::string(kSyncPairOfferChanged));
  }
  const SelectionRule selection = lan_sync_status_snapshot(*inputs.lan->status).scope.selection;
  // The still-wanted check goes along, so a join withdrawn during this second round trip also
  // comes back as an error and ends with the leave below.
  auto second = send_member_sending_rule(send, reply, selection, inputs.still_wanted);
  if (!second) {
    leave_joined_room(send, reply.peer_id);
    return err(std::move(second).error());
  }
  JoinedMember joined;
  // The ids need no copying from the second answer: send_member_sending_rule fails unless both
  // answers agree on them, and on the cursor.
  joined.cursor = reply.cursor;
  reply.scope = second->scope;
  reply.peers = second->peers;
  reply.interval_seconds = second->interval_seconds;
  joined.reply = std::move(reply);
  return joined;
}

// The sending rule the host answered, recorded in the new storage session in one transaction.
Status<> apply_join_scope(const std::shared_ptr<StorageState>& storage, SyncStorageSession& session,
                          const SyncScope& scope) {
  auto write = write_storage_state(*storage);
  if (!write) return err(std::string(kJoinWriteLockPoisoned));
  // Under the write lock, the open database is held against the path this session was opened with
  // before the rule is written.
  TOVA_CHECK(check_session_database(write->operator->(), session.database_path));
  return commit_selection_rule(session, **write, scope);
}

// The caller must hold the control lock throughout. The returned status is a copy taken once the
// new session is in the slot.
Result<LanSyncStatus> join_under_control(const LanJoinInputs& inputs, const LanInvitation& invitation) {
  LanSyncState& lan = *inputs.lan;
  // Comes before any request to the host, so a leftover session is gone even when the join then
  // fails.
  TOVA_CHECK(ensure_lan_session_idle(lan));
  // Asked after the wait for the old threads, which may have taken a while; the host has heard
  // nothing yet, so no leave is due.
  if (!join_still_wanted(inputs.still_wanted)) return err(std::string(kSyncPairExpired));
  TOVA_TRY(const std::string room_id, room_id_from_invitation(inputs.invitation));

  const HostRequestSender send =
      inputs.connect ? inputs.connect(invitation.address, invitation.key) : network_host_sender(invitation.address, invitation.key);
  TOVA_TRY(JoinedMember joined, join_host(inputs, send, room_id));
  const Response& reply = joined.reply;

  auto opened = open_sync_storage_session(*lan.storage_sessions, lan.steps->storage_session_parts(), *inputs.storage,
                                          reply.peer_id, room_id, inputs.resume.has_value());
  if (!opened) {
    leave_joined_room(send, reply.peer_id);
    return err(std::move(opened).error());
  }
  std::shared_ptr<SyncStorageSession> storage_session = std::move(opened).value();
  if (auto activated = activate_sync_ledger(lan, *inputs.storage, *storage_session); !activated) {
    leave_joined_room(send, reply.peer_id);
    return err(std::move(activated).error());
  }
  // Past this point no leave goes out: the host drops the member when it falls silent.
  TOVA_CHECK(apply_join_scope(inputs.storage, *storage_session, reply.scope));
  // A room that no longer holds this member's cursor cannot replay what it made meanwhile: say so.
  const std::filesystem::path received_path = received_cursor_path(storage_session->database_path);
  const ReceivedCursorMark answered{room_id, reply.peer_id, format_sync_peer_address(invitation.address), joined.cursor};
  // Only a resumed join can have missed changes. The stored mark is read here, ahead of the writer
  // that is made for the same path further down.
  if (inputs.resume && resume_skips_changes(read_received_cursor(received_path), answered)) {
    // Once in the list, as the newest: a second such resume says nothing new.
    std::erase(storage_session->file_warnings, kSyncChangesMissed);
    storage_session->file_warnings.emplace_back(kSyncChangesMissed);
    trim_file_warnings(storage_session->file_warnings);
  }

  SyncStopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Held in an optional so that it can be released before the function ends. It covers the status
  // change and the handle's entry into the slot, so code that takes this mutex does not find the
  // join's status without its handle.
  std::optional<PoisonLock> slot_lock;
  slot_lock.emplace(lan.session->mutex);
  if (lan.session->mutex.poisoned()) return err(std::string(kSyncStateUnavailable));

  // Must precede the start of the threads: this write resets the error, so a worker that failed at
  // once would otherwise have its failure overwritten by "connected".
  mark_lan_sync_connected(*lan.status, ConnectedSession{inputs.device_name, reply.scope, reply.peers, reply.peer_id,
                                                        reply.coordinator_peer_id, reply.interval_seconds,
                                                        inputs.invitation});

  // The sending end goes to both the session and its handle, the receiving end to the worker
  // alone.
  SessionCommandChannel channel = make_session_command_channel();
  std::shared_ptr<LanSession> session = new_lan_session_state(
      LanSessionValues{stop, inputs.storage, storage_session->database_path, reply.peer_id, nullptr, send,
                       storage_session->tables, nullptr, lan.steps->transfer_sources(), lan.steps->follow_up_steps()});
  session->commands = channel.sender;
  auto handle = std::make_shared<RunningLanSession>(session, stop, channel.sender);

  MemberWorkerContext context(std::move(channel.receiver));
  context.local_peer_id = reply.peer_id;
  context.host_peer_id = reply.coordinator_peer_id;
  context.room_id = room_id;
  context.storage_session = storage_session;
  context.database_path = storage_session->database_path;
  context.send = send;
  context.initial_cursor = joined.cursor;
  context.stop = stop;
  // An aliasing pointer: it points at the raised flag but shares ownership of the whole
  // local_change object, so the flag cannot go away while the worker or the live-text thread holds
  // it.
  context.local_change = std::shared_ptr<std::atomic<bool>>(inputs.lan->local_change, &inputs.lan->local_change->raised);
  context.status = lan.status;
  context.session = session;
  context.storage = inputs.storage;
  context.transfers = session->transfers;
  context.files = session_storage_parts(*storage_session).file_table(storage_session->tables);
  if (!context.files) context.files = new_unbuilt_session_file_table();
  context.lan = inputs.lan;
  context.received_cursor = std::make_shared<ReceivedCursorWriter>(received_path, answered);
  // The ended session's storage state (its outbox, its tracking, what it sent) waits there for
  // the next session of the room: a resumed join or a new round goes on with it.
  context.previous_session = lan.storage_sessions;

  // The first exchange goes at once: it sends what a reused storage session still holds and
  // what was written while no session ran.
  inputs.lan->local_change->raised.store(true);
  session->live_text = new_live_text_state(stop, LiveTextEndpoint{nullptr, send});
  // start_live_text may return a thread that is not running. Only a joinable one is handed to the
  // handle, as joining any other throws.
  if (std::thread live = inputs.lan->steps->start_live_text(LiveTextThreadContext{
          .local_peer_id = reply.peer_id,
          .database_path = storage_session->database_path,
          .live = session->live_text,
          .exchange_request = context.local_change,
          .storage = inputs.storage,
          .status = lan.status,
          .lan = inputs.lan,
          .session_number = session->session_number,
      });
      live.joinable())
    handle->add_thread(std::move(live));
  // std::thread stores its own copies of the arguments, so the reference parameter of the
  // heartbeat refers to the thread's copy of the sender and not to this function's local.
  handle->add_thread(std::thread(run_member_heartbeat, send, reply.peer_id, stop));
  // The context is given away here, so whatever else needs a value from it, such as the live-text
  // thread, has to read it earlier.
  handle->add_thread(std::thread(run_member_sync_worker, std::move(context)));

  publish_file_transfer_jobs(lan, session);
  // ensure_lan_session_idle emptied the slot, so this is null unless another handle was put there
  // since; such a handle is stopped below.
  std::shared_ptr<LanSessionHandle> previous = std::exchange(lan.session->handle, handle);
  LanSyncStatus joined_status = lan_sync_status_snapshot(*lan.status);
  slot_lock.reset();
  // Outside the slot's lock: the old session's threads may look at the slot while they end.
  if (previous) previous->stop_and_join();
  return joined_status;
}

}  // namespace

// The input checks run before the control lock is taken, so a malformed name or invitation fails
// without waiting for another holder. The lock is then kept through the network requests and the
// thread joins, so two joins cannot interleave.
Result<LanSyncStatus> run_lan_join_session(const LanJoinInputs& inputs) {
  TOVA_CHECK(check_lan_sync_state(*inputs.lan));
  if (!inputs.storage) return err(std::string(kSyncStorageUnavailable));
  TOVA_CHECK(validate_device_name(inputs.device_name));
  TOVA_TRY(const LanInvitation invitation, parse_lan_invitation(inputs.invitation));
  PoisonLock control(*inputs.lan->control);
  if (inputs.lan->control->poisoned()) return err(std::string(kSyncStateUnavailable));
  return join_under_control(inputs, invitation);
}

Status<> ensure_lan_session_idle(LanSyncState& lan) {
  const LanSyncStatus status = lan_sync_status_snapshot(*lan.status);
  // Other states go on: a session that ended in "error" or "disconnected" may still have its
  // handle in the slot.
  if (status.state == kLanStateConnected || status.state == kLanStateHosting) return err(std::string(kSyncAlreadyRunning));
  std::shared_ptr<LanSessionHandle> taken;
  {
    PoisonLock lock(lan.session->mutex);
    if (lan.session->mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
    // Taking the handle out under the lock gives it to one owner, so a clean-up that looks at the
    // slot later finds it empty.
    taken = std::exchange(lan.session->handle, nullptr);
  }
  // Waits with the slot's mutex released, because threads that are ending may need it.
  if (taken) taken->stop_and_join();
  lan.steps->clear_pending_dropped_files();
  return ok_status();
}

// With peer id "b" and coordinator "a", the peers a and b pass; a alone fails, and so does an
// answer that names "b" as both.
bool validate_join_reply(const Response& reply) {
  if (reply.peer_id.empty() || reply.coordinator_peer_id.empty() || reply.coordinator_peer_id == reply.peer_id)
    return false;
  return !reply.peers.empty() && join_has_peer(reply.peers, reply.peer_id) &&
         join_has_peer(reply.peers, reply.coordinator_peer_id);
}

bool pair_offer_changed(const Response& reply, const JoinOffer& offer) {
  if (scope_without_rule(reply.scope) != scope_without_rule(offer.scope)) return true;
  std::vector<PeerInfo> others;
  // The joiner is left out because the offer lists the members without it. For an offer of A, B
  // the answer A, B, joiner is unchanged, while B, A, joiner counts as changed.
  for (const PeerInfo& peer : reply.peers)
    if (peer.id != reply.peer_id) others.push_back(peer);
  return others != offer.members;
}

Result<Response> send_member_sending_rule(const HostRequestSender& send, const Response& join_reply,
                                          const SelectionRule& selection, const std::function<bool()>& still_wanted) {
  TOVA_TRY(Response reply, send(Request{Request::SetSendingRule{join_reply.peer_id, selection}}));
  if (reply.error) return err(*reply.error);
  // Events or a moved cursor are refused because they would be lost: the worker starts at the join
  // answer's cursor, and events of this reply are not passed on.
  if (reply.peer_id != join_reply.peer_id || reply.coordinator_peer_id != join_reply.coordinator_peer_id ||
      !(reply.scope.selection == selection) || !reply.events.empty() || !validate_join_reply(reply) ||
      !join_interval_valid(reply.interval_seconds) || reply.cursor != join_reply.cursor)
    return err(std::string(kSyncInvalidResponse));
  // Asked once more after the round trip. This function sends no leave itself; that is left to the
  // caller.
  if (!join_still_wanted(still_wanted)) return err(std::string(kSyncPairExpired));
  return reply;
}

void mark_lan_sync_connected(LanSyncStatusHandle& status, const ConnectedSession& session) {
  update_and_emit_lan_sync_status(status, [&](LanSyncStatus& s) {
    s.state = std::string(kLanStateConnected);
    s.last_sync_at = clock().now_ms();
    s.device_name = session.device_name;
    s.scope = session.scope;
    s.peers = session.peers;
    s.local_peer_id = session.local_peer_id;
    s.coordinator_peer_id = session.coordinator_peer_id;
    s.invitation = session.invitation;
    s.interval_seconds = session.interval_seconds;
    s.error.reset();
    s.file_warnings.clear();
    s.incoming_files.clear();
    s.selection_report.reset();
    s.active_file_transfers.reset();
    s.file_session.reset();
  });
}

void run_member_heartbeat(const HostRequestSender& send, std::string local_peer_id, std::shared_ptr<std::atomic<bool>> stop) {
  // The start counts as a beat, so the first heartbeat goes out about five seconds later.
  MonoInstant last = clock().monotonic();
  while (!stop->load()) {
    // The 100 ms look is a real pause; the age of the last beat is read on the process clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A stop raised during the pause is seen here, before another beat is sent.
    if (stop->load()) break;
    const MonoInstant now = clock().monotonic();
    if (now < last) last = now;  // a clock read earlier counts as no time passed
    // The cast drops fractions: 4.9 s counts as 4 and waits on, 5.0 s counts as 5 and sends.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last).count() <= 4) continue;
    (void)send(Request{Request::Heartbeat{local_peer_id}});
    // Uses the time read before the send, so a send that took 2 s leaves about 3 s until the next
    // beat.
    last = now;
  }
}

}  // namespace tova::lan_sync
