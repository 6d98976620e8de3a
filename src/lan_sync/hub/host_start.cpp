/*
 * Opens a room on this device, either a new one or a remembered one taken up again, and leaves a
 * running session in the LAN state's slot. The start works in stages: checks that change nothing,
 * then listener, key and invitation, storage session, room, shared session objects, and finally
 * status and threads. Each stage uses values of the one before, and the collaborators come in as
 * replaceable step functions. The listener, live-text and host-loop threads share one stop flag,
 * one room and one storage lock, so storing true in that flag reaches them together. The control
 * lock is held for the whole start, and the slot lock from just before the status is published.
 */
#include "lan_sync/hub/group_presence.h"
#include "lan_sync/hub/host_start.h"

#include <system_error>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/host_loop.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/hub/listener.h"
#include "lan_sync/hub/member_request.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/session/session_command.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/ledger_activation.h"
#include "lan_sync/hub/join_session.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/session/session_runner.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/live_text_state.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "lan_sync/session/transfer_jobs_slot.h"
#include "lan_sync/status/scope_check.h"
#include "lan_sync/transport/replay_cache.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

// A closed set, not a range: 4 lies between accepted values and is still refused, and so is 0. The
// start turns false into kSyncInvalidInterval.
bool is_room_interval(std::uint32_t seconds) { return seconds == 3 || seconds == 5 || seconds == 10; }

// Every member of the remembered room, the host's own device included, as device id → peer id.
void load_remembered_members(HubRoom& room, const recovery::Room& remembered) {
  // Writes into the map by device id, so an entry already there for the same device is replaced,
  // not doubled.
  for (const auto& [device_id, member] : remembered.members) room.remembered_members[device_id] = member.peer_id;
}

// The records the host already held in the remembered room: checked whole, then known to the
// host member and recorded as session records.
Status<> restore_host_session_records(HubRoom& room, const std::vector<std::pair<std::string, std::uint8_t>>& pairs) {
  // The check covers the full list before anything is taken, so one bad pair fails the start with
  // none of the records entered in the room.
  TOVA_CHECK(check_known_session_records(room, pairs));
  // The host has to be a member of the room already; new_hub_room is given the same peer id that
  // is looked up here.
  const auto host = room.members.find(room.host_peer_id);
  if (host == room.members.end()) return err(kSyncInvalidPeer);
  take_known_session_records(room, host->second, pairs);
  return ok_status();
}

// Builds what each thread needs from the session's shared parts, then starts listener, live text
// and host loop in that order. The session itself is only read: the threads get shared pointers
// and copies, while the listener descriptor and the command receiver move to the thread that uses
// them.
Result<HostThreads> start_default_host_threads(UniqueFd listener, const HostSession& session,
                                               SessionCommandReceiver commands) {
  HostThreads threads;
  auto context = std::make_shared<HubHandlerContext>();
  context->storage = session.storage_lock;
  context->room = session.room;
  context->stop = session.stop;
  context->status = session.status;
  context->group_key = session.group_key;
  context->replay_cache = session.replay_cache;
  context->lan = session.lan;
  context->session_number = session.session_number;

  // The receiver is moved in here, so this loop is the sole reader of the session's commands. The
  // storage lock and the room are the same objects the listener's handler context holds, which is
  // what makes their mutexes exclude one another across threads.
  HostLoopContext loop{
      .commands = std::move(commands),
      .room_id = session.room_id,
      .stop = session.stop,
      // The LAN state outlives the loop through this alias of its own flag.
      .local_change = std::shared_ptr<std::atomic<bool>>(session.lan->local_change, &session.lan->local_change->raised),
      .status = session.status,
      .storage = session.storage_lock,
      .room = session.room,
      .session = session.lan_session,
      .transfers = session.transfers,
      .previous_session = session.lan->storage_sessions,
      .lan = session.lan,
      .session_number = session.session_number,
  };

  // std::thread reports a failed start by throwing std::system_error; it is caught here so that
  // callers see an ordinary error result.
  try {
    // The descriptor moves into the closure and so belongs to the thread. The lambda is mutable
    // because its captures are moved on into run_sync_listener.
    threads.listener = std::thread([fd = std::move(listener), context, stop = session.stop]() mutable {
      run_sync_listener(std::move(fd), std::move(context), std::move(stop));
    });
    // The exchange request given to live text is the very flag the host loop reads as its local
    // change, so raising it there asks for an exchange without waiting for the next tick.
    threads.live_text = session.lan->steps->start_live_text(LiveTextThreadContext{
        .local_peer_id = session.host_peer_id,
        .database_path = session.storage_lock->database_path,
        .live = session.live_text,
        .exchange_request = std::shared_ptr<std::atomic<bool>>(session.lan->local_change, &session.lan->local_change->raised),
        .storage = session.storage,
        .status = session.status,
        .lan = session.lan,
        .session_number = session.session_number,
    });
    threads.host_loop = std::thread([loop = std::move(loop)]() mutable { run_host_loop(std::move(loop)); });
  } catch (const std::system_error&) {
    // The flag must be set before the joins, since the threads run until they see it. If the host
    // loop cannot be created, listener and live text are both running and both joined; a member
    // that never got a thread is not joinable and is skipped. Leaving a joinable std::thread to
    // its destructor would end the process.
    session.stop->store(true);
    if (threads.listener.joinable()) threads.listener.join();
    if (threads.live_text.joinable()) threads.live_text.join();
    return err(kSyncWorkerFailed);
  }
  return threads;
}

std::shared_ptr<LanSessionHandle> make_default_host_handle(const HostSession& session, SessionCommandSender commands,
                                                           HostThreads threads) {
  // The handle gets the session's own stop flag, so a stop requested through it is seen by the
  // threads. Threads that were not started, as with replaced start steps, are left out.
  auto handle = std::make_shared<RunningLanSession>(session.lan_session, session.stop, std::move(commands));
  if (threads.listener.joinable()) handle->add_thread(std::move(threads.listener));
  if (threads.live_text.joinable()) handle->add_thread(std::move(threads.live_text));
  if (threads.host_loop.joinable()) handle->add_thread(std::move(threads.host_loop));
  return handle;
}

}  // namespace

// Takes over both parts. Every virtual call below is passed on to the running handle; the hosting
// objects are merely kept alive beside it and can be read through hosted().
HostedLanSession::HostedLanSession(HostSession hosted, std::shared_ptr<LanSessionHandle> running)
    : hosted_(std::move(hosted)), running_(std::move(running)) {}

std::shared_ptr<LanSessionShared> HostedLanSession::shared() const { return running_->shared(); }
bool HostedLanSession::stop_requested() const { return running_->stop_requested(); }
void HostedLanSession::request_stop() { running_->request_stop(); }
Status<> HostedLanSession::send_settings(SessionSettingsCommand command) {
  return running_->send_settings(std::move(command));
}
void HostedLanSession::stop_and_join() { running_->stop_and_join(); }

Status<> apply_scope_to_storage_session(const std::shared_ptr<StorageState>& storage, HostStorageLock& lock,
                                        const SyncScope& scope) {
  // A missing store and a missing storage session give the same code, so the caller cannot tell
  // them apart.
  if (!storage || !lock.session) return err(kSyncStorageChanged);
  auto guard = write_storage_state(*storage);
  if (!guard) return err(std::move(guard).error());
  // Compared while the writer guard is held, so the store cannot be switched to another database
  // between this check and the commit below.
  TOVA_CHECK(check_session_database(guard->operator->(), lock.database_path));
  // The rule is committed through the same guard; an error from it is translated to a sync code
  // before it leaves.
  auto committed = commit_selection_rule(*lock.session, **guard, scope);
  if (!committed) return err(as_sync_error_code(committed.error()));
  return ok_status();
}

HostStartSteps default_host_start_steps() {
  HostStartSteps steps;
  steps.ensure_idle = [](LanSyncState& lan) { return ensure_lan_session_idle(lan); };
  steps.bind_listener = [] { return bind_sync_listener(); };
  steps.route_probe = probe_lan_route;
  // Opening has two halves: the storage session is opened or reused, then its ledger is activated
  // on the store. The caller gets a session only when both succeeded.
  steps.open_storage_session = [](LanSyncState& lan, const std::shared_ptr<StorageState>& storage,
                                  const std::string& host_peer_id, const std::string& room_id,
                                  bool remembered) -> Result<std::shared_ptr<SyncStorageSession>> {
    if (!lan.storage_sessions || !storage) return err(kSyncStateUnavailable);
    TOVA_TRY(std::shared_ptr<SyncStorageSession> session,
             open_sync_storage_session(*lan.storage_sessions, lan.steps ? lan.steps->storage_session_parts() : nullptr,
                                       *storage, host_peer_id, room_id, remembered));
    TOVA_CHECK(activate_sync_ledger(lan, *storage, *session));
    return session;
  };
  steps.release_storage_session = [](LanSyncState& lan, const std::shared_ptr<StorageState>& storage,
                                     const std::string& room_id, std::shared_ptr<SyncStorageSession> session) {
    // An empty pointer means there is nothing to give back. Otherwise removing the tracking is a
    // best effort with its result dropped, and the session is kept for the room whether or not
    // that worked.
    if (!session) return;
    if (storage) {
      // The same end as a finished session's: tracking removed under the writer lock. A store
      // that changed meanwhile has no tracking of this session left to remove.
      if (auto guard = lock_session_storage(*storage, *session)) (void)remove_sync_change_tracking(*session, **guard);
    }
    if (lan.storage_sessions) {
      // The path is copied out first because the next call moves the session pointer away; reading
      // it inside that call would depend on the order in which arguments are evaluated.
      std::filesystem::path path = session->database_path;
      keep_storage_session(*lan.storage_sessions, room_id, std::move(path), std::move(session));
    }
  };
  steps.apply_scope = apply_scope_to_storage_session;
  // The room shares the storage session's file table; a session without tables keeps the room's.
  steps.file_table_of = [](SyncStorageSession& session) {
    return session_storage_parts(session).file_table(session.tables);
  };
  // Flattens the known records into pairs with the kind as its numeric code, the form
  // check_known_session_records takes.
  steps.known_records_of = [](const SyncStorageSession& session) {
    std::vector<std::pair<std::string, std::uint8_t>> pairs;
    for (auto& [key, kind] : known_session_records(session)) pairs.emplace_back(key, static_cast<std::uint8_t>(kind));
    return pairs;
  };
  // Runs while the session is still being put together: it may use the stop flag, storage lock,
  // room and transfers, but live text and the command sender are attached to its result
  // afterwards.
  steps.new_session_state = [](const HostSession& session) {
    LanSessionValues values;
    values.stop = session.stop;
    values.storage = session.storage;
    values.database_path = session.storage_lock->database_path;
    values.local_peer_id = session.host_peer_id;
    values.host_room = session.room;
    if (session.storage_lock && session.storage_lock->session) values.tables = session.storage_lock->session->tables;
    values.transfers = session.transfers;
    if (session.lan && session.lan->steps) {
      values.transfer_sources = session.lan->steps->transfer_sources();
      values.follow_up = session.lan->steps->follow_up_steps();
    }
    return new_lan_session_state(std::move(values));
  };
  steps.start_threads = start_default_host_threads;
  steps.make_handle = make_default_host_handle;
  return steps;
}

Result<LanSyncStatus> start_sync_host(const HostStartRequest& request) {
  return start_sync_host(request, default_host_start_steps());
}

Result<LanSyncStatus> start_sync_host(const HostStartRequest& request, const HostStartSteps& steps) {
  if (!request.lan) return err(kSyncStateUnavailable);
  TOVA_CHECK(check_lan_sync_state(*request.lan));
  LanSyncState& lan = *request.lan;

  TOVA_CHECK(validate_device_name(request.device_name));

  // Held until the function returns. take_down_failed_session takes this lock too, so when a new
  // thread fails at once, its clean-up waits until the handle is in the slot and can find it
  // there.
  PoisonLock session_lock(*lan.control);
  if (lan.control->poisoned()) return err(kSyncStateUnavailable);

  // The selection rule in force on this device comes from the status, the switches from the request.
  const LanSyncStatus before = lan_sync_status_snapshot(*lan.status);
  // The selection part of the requested scope is replaced by the one in the status, and the
  // validity check then judges the combined scope.
  const SyncScope room_scope = scope_with_selection(request.scope, before.scope.selection);
  if (!is_valid_sync_scope(room_scope)) return err(kSyncInvalidData);
  if (!is_room_interval(request.interval_seconds)) return err(kSyncInvalidInterval);

  // Comes after the request checks, so a request with a bad name, scope or interval does not end a
  // previous session.
  TOVA_CHECK(steps.ensure_idle(lan));

  auto bound = steps.bind_listener();
  if (!bound) return err(kSyncListenFailed);
  // Closed by this guard on every failure from here on.
  UniqueFd listener(bound->fd);
  // The port goes into the address that members are invited to, so a listener without a known port
  // is of no use.
  if (bound->port == 0 || !set_listener_nonblocking(listener.get()).ok()) return err(kSyncListenFailed);

  TOVA_TRY(const SyncPeerAddress address, find_lan_address(bound->port, steps.route_probe));

  // A remembered room keeps its stored key and a new room draws a fresh one. The invitation is
  // formed from address and key, and the room id is then derived from that invitation, which fixes
  // the order of these steps.
  GroupKey group_key{};
  if (request.remembered) {
    TOVA_TRY(group_key, parse_group_key_hex(request.remembered->secret));
  } else {
    TOVA_TRY(group_key, new_group_key());
  }
  const std::string invitation = format_lan_invitation(address, group_key);
  TOVA_TRY(const std::string room_id, room_id_from_invitation(invitation));

  // Resuming keeps the peer id the host had in the room; only a new room gets a random one.
  std::string host_peer_id;
  if (request.remembered) {
    host_peer_id = request.remembered->local_peer;
  } else {
    TOVA_TRY(host_peer_id, new_random_hex_id());
  }

  TOVA_TRY(auto storage_session, steps.open_storage_session(lan, request.storage, host_peer_id, room_id,
                                                            request.remembered.has_value()));
  // Until the session is in the slot, a failure hands the storage session back.
  struct StorageSessionRelease {
    // The guard holds references, so it has to be declared after the values they name. Locals
    // declared later, the slot lock among them, are destroyed before it, so the storage session is
    // handed back with the slot already unlocked but the control lock still held.
    const HostStartSteps& steps;
    LanSyncState& lan;
    const std::shared_ptr<StorageState>& storage;
    const std::string& room_id;
    std::shared_ptr<SyncStorageSession> session;
    ~StorageSessionRelease() {
      if (session && steps.release_storage_session) steps.release_storage_session(lan, storage, room_id, session);
    }
  } release{steps, lan, request.storage, room_id, storage_session};
  auto storage_lock = std::make_shared<HostStorageLock>();
  storage_lock->database_path = storage_session->database_path;
  storage_lock->storage = request.storage;
  storage_lock->session = storage_session;
  // Done before any thread exists and before the room is built, so a store that refuses the scope
  // ends the start early.
  TOVA_CHECK(steps.apply_scope(request.storage, *storage_lock, room_scope));

  auto shared_room = std::make_shared<SharedHubRoom>();
  HubRoom& room = shared_room->room;
  room = new_hub_room(host_peer_id, request.device_name, request.interval_seconds);
  room.scope = room_scope;
  // The room comes with a table of its own, which is replaced only when the storage session
  // supplies one.
  if (auto table = steps.file_table_of(*storage_session)) room.file_table = std::move(table);
  if (request.remembered) {
    load_remembered_members(room, *request.remembered);
    TOVA_CHECK(restore_host_session_records(room, steps.known_records_of(*storage_session)));
    // Hosting a remembered group alone says so from the first status on.
    note_group_presence(storage_session->file_warnings, !absent_room_members(room).empty());
  }
  // Needs room.scope, set above. The member list is read after it, and without the room mutex,
  // because no other thread has the room yet.
  sync_host_member_scope(room);
  const std::vector<PeerInfo> peers = sorted_member_list(room);

  HostSession session;
  session.room = shared_room;
  session.stop = std::make_shared<std::atomic<bool>>(false);
  session.storage_lock = storage_lock;
  session.status = lan.status;
  session.lan = request.lan;
  session.storage = request.storage;
  session.file_table = room.file_table;
  session.transfers = std::make_shared<TransferTable>(clock().monotonic());
  session.replay_cache = std::make_shared<ReplayCache>();
  session.group_key = group_key;
  session.host_peer_id = host_peer_id;
  session.device_name = request.device_name;
  session.room_id = room_id;
  session.lan_session = steps.new_session_state(session);
  if (!session.lan_session) return err(kSyncStateUnavailable);
  // The number is taken from the new state and handed to the threads; a failing thread's clean-up
  // compares it with the slot's session, so it cannot take down a later one.
  session.session_number = session.lan_session->session_number;
  // Both this and the command channel must be in place before the threads start, because
  // start_threads copies the live-text pointer and takes the receiver.
  session.live_text = new_live_text_state(session.stop, LiveTextEndpoint{shared_room, {}});
  session.lan_session->live_text = session.live_text;
  SessionCommandChannel channel = make_session_command_channel();
  session.lan_session->commands = channel.sender;

  PoisonLock slot_lock(lan.session->mutex);
  if (lan.session->mutex.poisoned()) return err(kSyncStateUnavailable);

  // Published before the threads run. In the other order, an error state set by a thread that
  // failed at once would be overwritten with the hosting state.
  publish_hosting_status(*lan.status, HostingStatusValues{request.device_name, host_peer_id, invitation,
                                                          request.interval_seconds, room_scope, peers,
                                                          storage_session->file_warnings});

  auto threads = steps.start_threads(std::move(listener), session, std::move(channel.receiver));
  if (!threads) {
    // The status goes back to what it was: a failed start changes nothing that can be seen.
    update_and_emit_lan_sync_status(*lan.status, [&](LanSyncStatus& s) { s = before; });
    return err(std::move(threads).error());
  }
  auto running = steps.make_handle(session, std::move(channel.sender), std::move(threads).value());
  publish_file_transfer_jobs(lan, session.lan_session);
  // The slot is the LAN state's own: the session kept there does not hold that state in turn (the
  // cycle kept the room, the session, its outbox and the replay cache for the life of the process).
  // The threads keep their own reference while they run.
  session.lan.reset();
  lan.session->handle = std::make_shared<HostedLanSession>(std::move(session), std::move(running));
  // Disarms the guard: the storage session now lives on through the storage lock that the slot's
  // session and the threads share.
  release.session.reset();
  return lan_sync_status_snapshot(*lan.status);
}

}  // namespace tova::lan_sync
