#include "lan_sync/hub/member_worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/batching.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/hub/group_presence.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/session/outbox.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/hub/reconcile_round.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/received_cursor.h"
#include "lan_sync/hub/rekey_follow.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/hub/request_client.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

constexpr std::uint64_t kMemberFileChunk = 524'288;
constexpr std::size_t kMemberReserveBatch = 200;
constexpr std::string_view kMemberDisconnected = "disconnected";
constexpr std::string_view kReadLockPoisoned = "存储状态读锁已损坏";
// Once two ledgers agree, they are compared again at this pace: what a lost exchange or a refused
// change left out is found without waiting for the next join, within the half minute in which the
// devices are to agree once the network is whole. A round of two agreed ledgers reads only the rows
// changed since, so it stays small.
constexpr std::chrono::seconds kReconcileEvery{20};
constexpr std::chrono::seconds kAskedReconcileEvery{5};
// Rounds run one after the other while each still has pages to read; what they ask for comes with
// the exchanges between.
constexpr int kReconcileRoundsAtOnce = 5;

bool valid_room_interval(std::uint32_t seconds) { return seconds == 3 || seconds == 5 || seconds == 10; }

// Whether a device of the remembered group is not in the room the answer lists.
bool group_members_away(const std::shared_ptr<LanSyncState>& lan, const std::vector<PeerInfo>& peers,
                        const std::string& self) {
  if (!lan || !lan->runtime || !lan->runtime->recovery) return false;
  std::optional<recovery::Room> room;
  {
    RecoveryState& state = *lan->runtime->recovery;
    PoisonLock lock(state.mutex);
    if (state.mutex.poisoned()) return false;
    room = remembered_room_without_blocked(state);
  }
  if (!room) return false;
  std::map<std::string, std::string, std::less<>> remembered;
  for (const auto& [device, member] : room->members) remembered[device] = member.peer_id;
  std::set<std::string> present;
  for (const PeerInfo& peer : peers) present.insert(peer.id);
  return !absent_group_members(remembered, present, self).empty();
}

bool has_peer(const std::vector<PeerInfo>& peers, const std::string& id) {
  return std::any_of(peers.begin(), peers.end(), [&](const PeerInfo& p) { return p.id == id; });
}

// The checks every exchange answer must pass.
bool member_answer_valid(const Response& answer, const std::string& local, const std::string& host,
                         std::uint64_t cursor_sent) {
  if (answer.peer_id != local || answer.coordinator_peer_id != host) return false;
  if (answer.peer_id.empty() || answer.coordinator_peer_id.empty() || answer.peer_id == answer.coordinator_peer_id)
    return false;
  if (answer.peers.empty() || !has_peer(answer.peers, local) || !has_peer(answer.peers, host)) return false;
  if (!valid_room_interval(answer.interval_seconds)) return false;
  return answer.cursor >= cursor_sent;
}

// One member session's loop state and its steps.
class MemberWorkerLoop {
 public:
  explicit MemberWorkerLoop(MemberWorkerContext& context)
      : c_(context), cursor_(context.initial_cursor), last_tick_(clock().monotonic()), retry_(last_tick_) {}

  void run();

 private:
  bool stopping() const { return c_.stop && c_.stop->load(); }
  bool exchange_due(MonoInstant now);
  Status<> save_transfer(const std::string& key);
  Status<> carry_out_transfer(const TransferRequest& request);
  Status<> upload_transfer_file(const TransferRequest& request, const SyncFile& file);
  // The exchange; `command` is the held settings command (or none). `command_refusal` gets the
  // hub's refusal of the command when the exchange went through without it.
  Status<> exchange(const std::optional<SessionCommand>& command, std::optional<std::string>& command_refusal);
  Status<> collect_into_outbox(const SyncScope& rule);
  Status<> reserve_outbox_files();
  Status<> accept_answer(const Response& answer, std::size_t sent);
  void after_exchange(Status<> result, std::optional<SessionCommand>& command, const std::optional<std::string>& refusal,
                      bool& leave_loop);
  void show_error(const std::optional<std::string>& error);
  // A change dropped alone: its key and code go to the warnings, shown at once.
  void warn_dropped(const std::string& key, const std::string& code);
  // The host moved the group to a new room: follow it there and end this session quietly.
  Status<> follow_rekey(const SyncRekey& rekey, const std::vector<PeerInfo>& room_peers);
  // A round of reconciliation with the host when one is due: at the session's start and after
  // every exchange until the two ledgers agree, then at kReconcileEvery.
  Status<> reconcile_if_due(MonoInstant now);
  void end_session();

  MemberWorkerContext& c_;
  std::uint64_t cursor_;
  MonoInstant last_tick_;
  ExchangeRetryState retry_;
  bool write_waiting_ = false;
  bool reconcile_pending_ = true;
  MonoInstant last_reconcile_{};
  MonoInstant last_asked_reconcile_{};
};

bool MemberWorkerLoop::exchange_due(MonoInstant now) {
  const bool local_write = c_.local_change && c_.local_change->exchange(false);
  // While a failed exchange waits for its retry, the retry's time decides; the change tracking
  // keeps the local writes, and they go at once after the retry.
  if (retry_.retry_pending()) {
    write_waiting_ = write_waiting_ || local_write;
    return retry_.retry_due(now);
  }
  if (local_write || std::exchange(write_waiting_, false)) return true;
  const LanSyncStatus status = lan_sync_status_snapshot(*c_.status);
  const auto elapsed = now >= last_tick_ ? std::chrono::duration_cast<std::chrono::seconds>(now - last_tick_).count() : 0;
  return elapsed >= static_cast<std::int64_t>(status.interval_seconds);
}

void MemberWorkerLoop::run() {
  while (!stopping()) {
    std::optional<SessionCommand> command = wait_session_command(c_.commands);
    const MonoInstant now = clock().monotonic();
    const bool due = exchange_due(now);
    if (!due && !command) continue;

    if (command && command->is_request_command()) {
      Status<> result = command->save_transfer ? save_transfer(*command->save_transfer)
                                               : carry_out_transfer(*command->transfer);
      command->answer(std::move(result));
      command.reset();
      if (!due) continue;  // the last tick stays
    }
    std::optional<std::string> refusal;
    Status<> result = exchange(command, refusal);
    if (result && !stopping()) result = reconcile_if_due(clock().monotonic());
    bool leave_loop = false;
    after_exchange(std::move(result), command, refusal, leave_loop);
    if (leave_loop) break;
  }
  end_session();
}

void MemberWorkerLoop::after_exchange(Status<> result, std::optional<SessionCommand>& command,
                                      const std::optional<std::string>& refusal, bool& leave_loop) {
  const MonoInstant now = clock().monotonic();
  if (result) {
    const bool had_error = retry_.last_error().has_value();
    retry_.succeeded(now);
    last_tick_ = now;
    if (had_error) show_error(std::nullopt);
    if (command) command->answer(refusal ? Status<>(err(*refusal)) : ok_status());
    return;
  }
  const std::string error = std::move(result).error();
  if (command) command->answer(err(error));
  // Only this session's own stop ends it quietly; a host that answers "SYNC_STOPPED" is gone.
  if (stopping()) {
    leave_loop = true;
    return;
  }
  const std::uint32_t interval = lan_sync_status_snapshot(*c_.status).interval_seconds;
  if (retry_.failed(error, now, interval) != ExchangeErrorKind::Fatal) {
    // The session goes on; the status shows the code until the next success. A refusal that
    // could not be dropped alone waits for the next interval instead of a retry.
    if (!retry_.retry_pending()) last_tick_ = now;
    show_error(error);
    return;
  }
  const std::uint64_t number = c_.session ? c_.session->session_number : 0;
  fail_lan_session(*c_.status, *c_.stop, kMemberDisconnected, error, c_.lan, number);
  leave_loop = true;
}

void MemberWorkerLoop::show_error(const std::optional<std::string>& error) {
  update_and_emit_lan_sync_status(*c_.status, [&](LanSyncStatus& status) { status.error = error; });
}

void MemberWorkerLoop::warn_dropped(const std::string& key, const std::string& code) {
  add_file_warning(c_.storage_session->file_warnings, key, code);
  const std::vector<std::string> warnings = c_.storage_session->file_warnings;
  update_and_emit_lan_sync_status(*c_.status, [&](LanSyncStatus& status) { status.file_warnings = warnings; });
}

Status<> MemberWorkerLoop::save_transfer(const std::string& key) {
  if (!c_.session) return err(std::string(kSyncNotRunning));
  const SyncScope scope = lan_sync_status_snapshot(*c_.status).scope;
  TOVA_TRY(const std::uint64_t delivered, save_received_transfer(*c_.session, key, *c_.storage_session, scope));
  update_and_emit_lan_sync_status(*c_.status, [&](LanSyncStatus& status) {
    status.received_changes += delivered;
    status.last_sync_at = clock().now_ms();
  });
  return ok_status();
}

Status<> MemberWorkerLoop::carry_out_transfer(const TransferRequest& request) {
  // The session holds the sources the transfer is prepared with.
  if (!c_.transfers || !c_.session) return err(std::string(kSyncStateUnavailable));
  std::optional<SyncChange> prepared;
  {
    auto read = read_storage_state(*c_.storage);
    if (!read) return err(std::string(kReadLockPoisoned));
    TOVA_CHECK(check_session_database(read->operator->(), c_.database_path));
    TOVA_TRY(SyncChange change, prepare_transfer_change(session_transfer_sources(*c_.session), *c_.storage_session,
                                                        **read, request, *c_.transfers, true));
    prepared = std::move(change);
  }
  if (stopping()) return err(std::string(kSyncStopped));
  if (prepared->file) TOVA_CHECK(upload_transfer_file(request, *prepared->file));

  TOVA_TRY(const Response answer,
           c_.send(Request{Request::Transfer{c_.local_peer_id, request.targets, *prepared}}));
  if (answer.error) return err(*answer.error);
  if (answer.peer_id != c_.local_peer_id) return err(std::string(kSyncInvalidResponse));
  mark_transfer_receiving(*c_.transfers, request, *prepared);
  record_sent_transfer(*c_.status);
  return ok_status();
}

Status<> MemberWorkerLoop::upload_transfer_file(const TransferRequest& request, const SyncFile& file) {
  {
    TransferTable& table = *c_.transfers;
    PoisonLock lock(table.mutex);
    if (!table.mutex.poisoned()) {
      TransferEntry& entry = table.entries[request.request_id];
      entry.phase = std::string(kTransferPhaseSending);
      entry.file_name = file.name;
    }
  }
  // The upload is filed under the transfer's own key, as every member upload is.
  const std::string key = transfer_key(c_.local_peer_id, request.request_id);
  TOVA_TRY(const FileReply begun, request_file_reply(c_.send, Request{Request::FileBegin{c_.local_peer_id, file, key}}));
  if (begun.offset > file.size) return err(std::string(kSyncInvalidResponse));
  std::uint64_t offset = begun.offset;
  record_upload_progress(*c_.transfers, request.request_id, offset);
  while (offset < file.size) {
    if (stopping()) return err(std::string(kSyncStopped));
    if (!c_.files) return err(std::string(kSyncFileUnavailable));
    TOVA_TRY(std::vector<std::uint8_t> chunk, c_.files->read_sync_file_chunk(file, offset));
    Request::FileWrite write{c_.local_peer_id, file.sha256, offset, key, std::move(chunk)};
    TOVA_TRY(const FileReply written, request_file_reply(c_.send, Request{std::move(write)}));
    const std::uint64_t expected = std::min(offset + kMemberFileChunk, file.size);
    if (written.offset != expected) return err(std::string(kSyncInvalidResponse));
    offset = expected;
    record_upload_progress(*c_.transfers, request.request_id, offset);
  }
  return ok_status();
}

Status<> MemberWorkerLoop::collect_into_outbox(const SyncScope& rule) {
  OutgoingExchange prepared;
  {
    TOVA_TRY(StorageWriteGuard guard, lock_session_storage(*c_.storage, *c_.storage_session));
    TOVA_TRY(OutgoingExchange collected, prepare_outgoing_exchange(*c_.storage_session, *guard, rule));
    prepared = std::move(collected);
  }
  ExchangeBatches split = split_exchange_batches(std::move(prepared.changes));
  // A change larger than the hub takes is dropped alone; the rest goes.
  for (const RefusedChange& refused : split.refused) warn_dropped(refused.key, refused.code);
  fill_outbox(c_.storage_session->outbox, std::move(split.batches), std::move(prepared.file_changes));
  return ok_status();
}

Status<> MemberWorkerLoop::reserve_outbox_files() {
  SyncOutbox& outbox = c_.storage_session->outbox;
  if (!outbox_files_need_reserve(outbox)) return ok_status();
  std::vector<FileChange>& files = outbox.file_changes;
  std::size_t start = 0;
  while (start < files.size()) {
    const std::size_t end = std::min(files.size(), start + kMemberReserveBatch);
    Request::AutoFileReserve reserve{c_.local_peer_id, {}};
    for (std::size_t i = start; i < end; ++i) reserve.changes.push_back(files[i].change);
    TOVA_TRY(const Response answer, c_.send(Request{std::move(reserve)}));
    if (answer.error && classify_exchange_error(*answer.error) == ExchangeErrorKind::Refused) {
      // Refused files are dropped alone (not uploaded); the rest of the exchange goes on.
      for (std::size_t i = start; i < end; ++i) warn_dropped(files[i].change.key, *answer.error);
      files.erase(files.begin() + static_cast<std::ptrdiff_t>(start), files.begin() + static_cast<std::ptrdiff_t>(end));
      continue;
    }
    if (answer.error) return err(*answer.error);
    start = end;
  }
  mark_outbox_files_reserved(outbox);
  return ok_status();
}

Status<> MemberWorkerLoop::accept_answer(const Response& answer, std::size_t sent) {
  TOVA_TRY(std::vector<SyncEvent> events, receive_answer_events(c_.session, answer.events, answer.scope, answer.peers));
  TOVA_TRY(const std::uint64_t delivered,
           deliver_received_changes(*c_.session, *c_.storage_session, *c_.storage, c_.database_path, std::move(events),
                                    answer.scope));
  {
    TOVA_TRY(StorageWriteGuard guard, lock_session_storage(*c_.storage, *c_.storage_session));
    TOVA_CHECK(commit_selection_rule(*c_.storage_session, *guard, answer.scope));
  }
  note_group_presence(c_.storage_session->file_warnings, group_members_away(c_.lan, answer.peers, c_.local_peer_id));
  const SyncStorageSession& session = *c_.storage_session;
  update_and_emit_lan_sync_status(*c_.status, [&](LanSyncStatus& status) {
    status.interval_seconds = answer.interval_seconds;
    status.scope = answer.scope;
    status.file_warnings = session.file_warnings;
    status.selection_report = session.selection.report;
    status.peers = answer.peers;
    status.last_sync_at = clock().now_ms();
    status.sent_changes += sent;
    status.received_changes += delivered;
  });
  cursor_ = answer.cursor;
  if (c_.received_cursor) c_.received_cursor->note(cursor_);
  // A round soon when the host waits for records, or when a change told of a record not here yet;
  // at most one such round in kAskedReconcileEvery, in case nobody holds it.
  const MonoInstant now = clock().monotonic();
  if (!reconcile_pending_ && now - last_asked_reconcile_ >= kAskedReconcileEvery) {
    bool waits = answer.reconcile;
    if (!waits && delivered > 0) {
      if (auto read = read_storage_state(*c_.storage); read && read->operator->()) {
        auto waiting = run_read_transaction(**read, [](db::Connection& conn) { return ledger_waits_for_records(conn); });
        waits = waiting && *waiting;
      }
    }
    if (waits) {
      reconcile_pending_ = true;
      last_asked_reconcile_ = now;
    }
  }
  return ok_status();
}

Status<> MemberWorkerLoop::exchange(const std::optional<SessionCommand>& command,
                                    std::optional<std::string>& command_refusal) {
  const LanSyncStatus snapshot = lan_sync_status_snapshot(*c_.status);
  SyncScope rule = snapshot.scope;
  if (command && command->scope_change)
    rule = combine_sending_rules(snapshot.scope, apply_scope_patch(snapshot.scope, *command->scope_change));

  SyncOutbox& outbox = c_.storage_session->outbox;
  // Batches the hub has not acknowledged go again first, under their sequences; only an empty
  // outbox collects again.
  if (outbox_empty(outbox)) TOVA_CHECK(collect_into_outbox(rule));
  TOVA_CHECK(reserve_outbox_files());
  if (stopping()) return err(std::string(kSyncStopped));

  bool settings_attached = command.has_value();
  while (const OutboxBatch* front = outbox_front(outbox)) {
    const std::uint64_t sequence = outbox_front_sequence(outbox);
    const bool last = outbox_front_is_last(outbox);
    Request request;
    if (last) {
      Request::Exchange message{c_.local_peer_id, sequence, cursor_, front->changes, std::nullopt, std::nullopt};
      if (settings_attached) {
        message.interval_seconds = command->interval;
        message.scope = command->scope_change;
      }
      request.message = std::move(message);
    } else {
      request.message = Request::ExchangePartial{c_.local_peer_id, sequence, cursor_, front->changes};
    }
    TOVA_TRY(const Response answer, c_.send(request));
    if (stopping()) return err(std::string(kSyncStopped));
    if (answer.rekey) return follow_rekey(*answer.rekey, answer.peers);
    if (answer.error) {
      const std::string& code = *answer.error;
      const bool refused = classify_exchange_error(code) == ExchangeErrorKind::Refused;
      // The settings may be what the hub refused: the same batch goes again without them, and
      // if that passes the refusal is the command's answer.
      if (last && settings_attached && (refused || code == kSyncInvalidInterval)) {
        settings_attached = false;
        command_refusal = code;
        continue;
      }
      if (!refused) return err(code);
      OutboxRefusal cut = refuse_outbox_front(outbox);
      if (cut.dropped) warn_dropped(cut.dropped->key, code);
      continue;
    }
    if (!member_answer_valid(answer, c_.local_peer_id, c_.host_peer_id, cursor_))
      return err(std::string(kSyncInvalidResponse));
    // The hub holds the batch now; a later failure of this device is answered again from its
    // repeat of the next sequence, not by sending the batch twice.
    const std::size_t sent = acknowledge_outbox_front(outbox);
    TOVA_CHECK(accept_answer(answer, sent));
  }
  return start_file_change_uploads(c_.session, take_outbox_file_changes(outbox));
}

Status<> MemberWorkerLoop::follow_rekey(const SyncRekey& rekey, const std::vector<PeerInfo>& room_peers) {
  TOVA_CHECK(
      follow_room_rekey(RekeyFollowSession{c_.lan, c_.storage, c_.room_id, c_.local_peer_id}, rekey, room_peers));
  if (c_.stop) c_.stop->store(true);
  return err(std::string(kSyncStopped));
}

Status<> MemberWorkerLoop::reconcile_if_due(MonoInstant now) {
  if (!reconcile_pending_ && now - last_reconcile_ < kReconcileEvery) return ok_status();
  last_reconcile_ = now;
  // A room re-keyed while a round runs answers its next request with the hand-over, as it answers
  // an exchange: the round stops there and the member follows, as after an exchange.
  std::optional<Response> handed_over;
  const HostRequestSender send = [this, &handed_over](const Request& request) -> Result<Response> {
    TOVA_TRY(Response answer, c_.send(request));
    if (!answer.rekey) return answer;
    handed_over = std::move(answer);
    return err(std::string(kSyncStopped));
  };
  ReconcileInputs inputs{send, c_.local_peer_id, c_.storage, c_.storage_session,
                         lan_sync_status_snapshot(*c_.status).scope};
  for (int at_once = 0; at_once < kReconcileRoundsAtOnce && !stopping(); ++at_once) {
    auto round = run_reconcile_round(inputs);
    if (handed_over) return follow_rekey(*handed_over->rekey, handed_over->peers);
    if (!round) {
      reconcile_pending_ = true;
      return err(std::move(round).error());
    }
    for (const auto& [key, code] : round->refused) warn_dropped(key, code);
    reconcile_pending_ = !round->agreed;
    // What the room's queue no longer held came with the reconciliation: nothing is missing now.
    std::vector<std::string>& warnings = c_.storage_session->file_warnings;
    if (round->compared && round->agreed && std::erase(warnings, kSyncChangesMissed) > 0) {
      const std::vector<std::string> shown = warnings;
      update_and_emit_lan_sync_status(*c_.status, [&](LanSyncStatus& status) { status.file_warnings = shown; });
    }
    // What the round asked for arrives with the next exchange: it goes at once.
    if (round->queued > 0) {
      write_waiting_ = true;
      break;
    }
    // A round that read a listing or its own rows only in part goes on at once: after a long
    // absence that takes several, and waiting an interval between them kept records away for
    // longer than the half minute a person waits.
    if (round->agreed || !round->read_on) break;
  }
  return ok_status();
}

void MemberWorkerLoop::end_session() {
  // The tracking stays on the store until the next session of this room takes it over: what is
  // written while the link is down, or before the rejoin, still goes out then.
  suspend_sync_change_tracking(*c_.storage_session);
  if (c_.previous_session)
    keep_storage_session(*c_.previous_session, c_.room_id, c_.database_path, c_.storage_session);
  (void)c_.send(Request{Request::Leave{c_.local_peer_id}});
}

}  // namespace

HostRequestSender network_host_sender(const SyncPeerAddress& host, const SyncKey& group_key) {
  return [host, group_key](const Request& request) { return send_sync_request(host, group_key, request); };
}

void run_member_sync_worker(MemberWorkerContext context) {
  MemberWorkerLoop loop(context);
  loop.run();
}

Result<FileReply> request_file_reply(const HostRequestSender& send, const Request& request) {
  TOVA_TRY(Response answer, send(request));
  if (answer.error) return err(*answer.error);
  if (!answer.file_reply) return err(std::string(kSyncInvalidResponse));
  return std::move(*answer.file_reply);
}

void record_upload_progress(TransferTable& table, const std::string& request_id, std::uint64_t bytes) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return;
  table.entries[request_id].uploaded_bytes = bytes;
}

void record_sent_transfer(LanSyncStatusHandle& status) {
  update_and_emit_lan_sync_status(status, [](LanSyncStatus& s) {
    s.sent_changes += 1;
    s.last_sync_at = clock().now_ms();
  });
}

}  // namespace tova::lan_sync
