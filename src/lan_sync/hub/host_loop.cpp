#include "lan_sync/hub/host_loop.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "lan_sync/hub/auto_files/reserve.h"
#include "lan_sync/hub/batching.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/hub/exchange_errors.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/follow_up.h"
#include "lan_sync/hub/group_presence.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/hub/member_exchange.h"
#include "lan_sync/hub/member_transfers.h"
#include "lan_sync/session/outbox.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_change.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/status/scope_check.h"
#include "storage/store.h"

namespace tova::lan_sync {

// Named so that its helpers keep apart from other files of a unity batch.
namespace host_loop_detail {

constexpr std::string_view kStopped = "SYNC_STOPPED";
constexpr std::string_view kStateUnavailable = "SYNC_STATE_UNAVAILABLE";
constexpr std::string_view kStorageChanged = "SYNC_STORAGE_CHANGED";
constexpr std::size_t kReserveBatch = 200;

RoomMember* host_member(HubRoom& room) {
  auto it = room.members.find(room.host_peer_id);
  return it == room.members.end() ? nullptr : &it->second;
}

// Offers `files` for automatic delivery, at most 200 per call. A refused batch goes again one
// change per call so that only the refused ones are dropped (noted as warnings, and not uploaded).
Status<> reserve_host_file_changes(HubRoom& room, std::vector<FileChange>& files, const SyncScope& rule,
                                   std::uint64_t epoch, std::vector<std::string>& warnings) {
  const FanOutRule given{rule, epoch};
  std::vector<FileChange> kept;
  kept.reserve(files.size());
  for (std::size_t start = 0; start < files.size(); start += kReserveBatch) {
    const std::size_t end = std::min(files.size(), start + kReserveBatch);
    std::vector<SyncChange> batch;
    for (std::size_t i = start; i < end; ++i) batch.push_back(files[i].change);
    auto reserved = reserve_auto_file_changes(room, room.host_peer_id, std::move(batch), given);
    if (reserved) {
      for (std::size_t i = start; i < end; ++i) kept.push_back(std::move(files[i]));
      continue;
    }
    if (classify_exchange_error(reserved.error()) != ExchangeErrorKind::Refused) {
      // What was reserved so far stays reserved; the caller keeps the whole list for the retry.
      for (std::size_t i = start; i < files.size(); ++i) kept.push_back(std::move(files[i]));
      files = std::move(kept);
      return err(reserved.error());
    }
    for (std::size_t i = start; i < end; ++i) {
      auto one = reserve_auto_file_changes(room, room.host_peer_id, {files[i].change}, given);
      if (one) {
        kept.push_back(std::move(files[i]));
      } else if (classify_exchange_error(one.error()) == ExchangeErrorKind::Refused) {
        add_file_warning(warnings, files[i].change.key, one.error());
      } else {
        for (std::size_t j = i; j < files.size(); ++j) kept.push_back(std::move(files[j]));
        files = std::move(kept);
        return err(one.error());
      }
    }
  }
  files = std::move(kept);
  return ok_status();
}

// Hands the outbox's batches to the fan-out, front first. An accepted batch leaves the outbox; a
// refused one is cut into single changes and each refused change is dropped alone with a warning.
// Any other error stops with the rest still waiting. Returns how many changes were taken.
Result<std::uint64_t> fan_out_outbox(HubRoom& room, SyncStorageSession& session, const SyncScope& rule,
                                     std::uint64_t epoch) {
  std::uint64_t sent = 0;
  while (const OutboxBatch* front = outbox_front(session.outbox)) {
    const FanOutRule given{combine_sending_rules(rule, host_member_exchange_rule(room)), epoch};
    auto fanned = fan_out_changes(room, room.host_peer_id, front->changes, given);
    if (fanned) {
      sent += acknowledge_outbox_front(session.outbox);
      continue;
    }
    const std::string code = fanned.error();
    if (classify_exchange_error(code) != ExchangeErrorKind::Refused) return err(code);
    auto refusal = refuse_outbox_front(session.outbox);
    if (refusal.dropped) add_file_warning(session.file_warnings, refusal.dropped->key, code);
  }
  return sent;
}

struct LoopState {
  MonoInstant last_tick;
  ExchangeRetryState retry;
  // A local write seen while a transient retry waits; it runs with that retry.
  bool pending = false;
  // The error the loop put into the status, cleared again by the next success.
  std::optional<std::string> shown_error;
};

void show_error(HostLoopContext& context, LoopState& state, const std::string& error) {
  state.shown_error = error;
  update_and_emit_lan_sync_status(*context.status, [&](LanSyncStatus& status) { status.error = error; });
}

void clear_shown_error(HostLoopContext& context, LoopState& state) {
  if (!state.shown_error) return;
  const std::string shown = *std::exchange(state.shown_error, std::nullopt);
  bool cleared = false;
  {
    PoisonLock lock(context.status->mutex);
    if (context.status->status.error == shown) {
      context.status->status.error.reset();
      keep_sending_load_error(*context.status);
      cleared = true;
    }
  }
  if (cleared) emit_lan_sync_status(lan_sync_status_snapshot(*context.status));
}

// What to do after a failed exchange or settings step: true when the session must end.
bool must_end(HostLoopContext& context, LoopState& state, const std::string& error, std::uint32_t interval) {
  if (error == kStopped || context.stop->load()) return true;
  const auto kind = state.retry.failed(error, clock().monotonic(), interval);
  if (kind == ExchangeErrorKind::Fatal) return true;
  show_error(context, state, error);
  return false;
}

// A settings command the loop refuses before doing anything with it: the interval must be one a
// room runs at and a new selection rule must be a valid one.
Status<> check_settings_command(const SessionCommand& command) {
  if (command.interval) TOVA_CHECK(check_host_interval(*command.interval));
  if (command.scope_change && !is_valid_sync_scope(*command.scope_change)) return err("SYNC_INVALID_DATA");
  return ok_status();
}

Status<> apply_settings(HostLoopContext& context, SyncStorageSession& session, const SessionCommand& command) {
  if (command.interval) {
    auto room = lock_hub_room(*context.room);
    if (!room) return err(kStateUnavailable);
    (*room)->interval_seconds = *command.interval;
  }
  if (!command.scope_change) {
    publish_host_exchange_status(context, session, 0, 0);
    return ok_status();
  }
  SyncScope scope;
  {
    auto room = lock_hub_room(*context.room);
    if (!room) return err(kStateUnavailable);
    apply_room_scope_change(**room, (*room)->host_peer_id, *command.scope_change);
    sync_host_member_scope(**room);
    scope = (*room)->scope;
  }
  TOVA_CHECK(apply_scope_to_storage_session(context.storage->storage, *context.storage, scope));
  publish_host_exchange_status(context, session, 0, 0);
  return ok_status();
}

Result<std::uint64_t> save_transfer(HostLoopContext& context, SyncStorageSession& session, const std::string& key) {
  SyncScope scope;
  {
    auto room = lock_hub_room(*context.room);
    if (!room) return err(kStateUnavailable);
    scope = (*room)->scope;
  }
  return save_received_transfer(*context.session, key, session, std::move(scope));
}

Status<> send_transfer(HostLoopContext& context, SyncStorageSession& session, const TransferRequest& request) {
  if (context.stop->load()) return err(kStopped);
  SyncChange change;
  {
    auto read = read_storage_state(*context.storage->storage);
    if (!read) return err(std::move(read).error());
    Storage* store = read->operator->();  // null while no store is open
    TOVA_CHECK(check_session_database(store, context.storage->database_path));
    TOVA_TRY(change, prepare_transfer_change(session_transfer_sources(*context.session), session, *store, request,
                                             *context.transfers, false));
  }
  if (context.stop->load()) return err(kStopped);
  {
    auto room = lock_hub_room(*context.room);
    if (!room) return err(kStateUnavailable);
    auto routed = hub_route_transfer(**room, (*room)->host_peer_id, change, request.targets);
    if (!routed) return err(std::move(routed).error());
  }
  mark_transfer_receiving(*context.transfers, request, change);
  publish_host_exchange_status(context, session, 1, 0);
  return ok_status();
}

// The end of the session: the change tracking goes (unless the store changed), and a copy of the
// storage session waits in the previous-session slot for the next session of this room.
void finish_host_loop(HostLoopContext& context) {
  HostStorageLock& lock = *context.storage;
  PoisonLock held(lock.mutex);
  if (lock.mutex.poisoned() || !lock.session) return;
  if (auto write = lock_session_storage(*lock.storage, *lock.session)) {
    (void)remove_sync_change_tracking(*lock.session, **write);
  }
  if (context.previous_session) {
    keep_storage_session(*context.previous_session, context.room_id, lock.database_path,
                         std::make_shared<SyncStorageSession>(*lock.session));
  }
}

std::uint32_t status_interval(const HostLoopContext& context) {
  return lan_sync_status_snapshot(*context.status).interval_seconds;
}

}  // namespace host_loop_detail

Status<> check_host_interval(std::uint32_t seconds) {
  if (seconds == 3 || seconds == 5 || seconds == 10) return ok_status();
  return err("SYNC_INVALID_INTERVAL");
}

SyncScope host_member_exchange_rule(const HubRoom& room) {
  auto it = room.members.find(room.host_peer_id);
  if (it == room.members.end()) return room.scope;
  return combine_sending_rules(room.scope, it->second.effective_scope);
}

Result<Response> collect_host_member_deliveries(HubRoom& room) {
  using namespace host_loop_detail;
  RoomMember* host = host_member(room);
  if (!host) return err("SYNC_INVALID_PEER");
  return collect_member_events(room, room.host_peer_id, host->cursor);
}

void advance_host_member_cursor(HubRoom& room, std::uint64_t cursor) {
  using namespace host_loop_detail;
  if (RoomMember* host = host_member(room)) host->cursor = cursor;
  refresh_fan_out(room);
}

void publish_host_exchange_status(HostLoopContext& context, const SyncStorageSession& session, std::uint64_t sent,
                                  std::uint64_t received) {
  auto room = lock_hub_room(*context.room);
  if (!room) return;
  std::vector<PeerInfo> peers = sorted_member_list(**room);
  const bool others = peers.size() > 1;
  const std::int64_t now_ms = clock().now_ms();
  update_and_emit_lan_sync_status(*context.status, [&](LanSyncStatus& status) {
    status.peers = std::move(peers);
    status.interval_seconds = (*room)->interval_seconds;
    status.scope = (*room)->scope;
    status.file_warnings = session.file_warnings;
    status.selection_report = session.selection.report;
    status.sent_changes += sent;
    status.received_changes += received;
    if (others) status.last_sync_at = now_ms;
  });
}

Status<> run_host_member_exchange(HostLoopContext& context, SyncStorageSession& session) {
  using namespace host_loop_detail;
  if (context.stop->load()) return err(kStopped);
  SyncScope rule;
  {
    auto room = lock_hub_room(*context.room);
    if (!room) return err(kStateUnavailable);
    rule = host_member_exchange_rule(**room);
    RoomMember* host = host_member(**room);
    if (!host) return err("SYNC_INVALID_PEER");
    sync_host_member_scope(**room);
    host->epoch = (*room)->join_count;
  }

  // Batches the hub has not taken yet go first; only an empty outbox collects again.
  if (outbox_empty(session.outbox)) {
    OutgoingExchange outgoing;
    {
      auto write = lock_session_storage(*context.storage->storage, session);
      if (!write) return err(std::move(write).error());
      TOVA_TRY(outgoing, prepare_outgoing_exchange(session, **write, rule));
    }
    ExchangeBatches split = split_exchange_batches(std::move(outgoing.changes));
    for (const RefusedChange& refused : split.refused) add_file_warning(session.file_warnings, refused.key, refused.code);
    fill_outbox(session.outbox, std::move(split.batches), std::move(outgoing.file_changes));
  }

  std::uint64_t sent = 0;
  Response answer;
  {
    auto room = lock_hub_room(*context.room);
    if (!room) return err(kStateUnavailable);
    expire_idle_members(**room);
    // Every member in the room now learns of the host's new records: a member that joined since the
    // host's previous round would otherwise miss what the host made right after its join.
    const std::uint64_t epoch = (*room)->join_count;
    if (outbox_files_need_reserve(session.outbox)) {
      TOVA_CHECK(reserve_host_file_changes(**room, session.outbox.file_changes, rule, epoch, session.file_warnings));
      mark_outbox_files_reserved(session.outbox);
    }
    TOVA_TRY(sent, fan_out_outbox(**room, session, rule, epoch));
    TOVA_TRY(answer, collect_host_member_deliveries(**room));
    note_group_presence(session.file_warnings, !absent_room_members(**room).empty());
  }

  TOVA_CHECK(start_file_change_uploads(context.session, take_outbox_file_changes(session.outbox)));
  std::vector<SyncEvent> events;
  TOVA_TRY(events, receive_answer_events(context.session, std::move(answer.events), answer.scope, answer.peers));
  auto delivered = deliver_received_changes(*context.session, session, *context.storage->storage,
                                            context.storage->database_path, std::move(events), answer.scope);
  // A change about a record the host lacks (deleted here, or never received) leaves it waiting:
  // the members are asked to reconcile, and the one that holds it sends it whole.
  bool waits = false;
  if (auto read = read_storage_state(*context.storage->storage); read && read->operator->()) {
    auto waiting = run_read_transaction(**read, [](db::Connection& conn) { return ledger_waits_for_records(conn); });
    waits = waiting && *waiting;
  }
  {
    auto room = lock_hub_room(*context.room);
    if (!room) return err(kStateUnavailable);
    // A failed delivery keeps the cursor, so the same events are offered again next time.
    if (delivered) advance_host_member_cursor(**room, answer.cursor);
    (*room)->host_waits_for_records = waits;
  }
  TOVA_CHECK(apply_scope_to_storage_session(context.storage->storage, *context.storage, answer.scope));
  if (!delivered) return err(std::move(delivered).error());
  publish_host_exchange_status(context, session, sent, *delivered);
  return ok_status();
}

void run_host_loop(HostLoopContext context) {
  using namespace host_loop_detail;
  LoopState state{clock().monotonic(), ExchangeRetryState(clock().monotonic()), false, std::nullopt};
  std::optional<std::string> failure;

  // Runs `work` with the storage lock held; a poisoned lock is "SYNC_STATE_UNAVAILABLE".
  auto with_storage = [&](auto&& work) -> Status<> {
    PoisonLock held(context.storage->mutex);
    if (context.storage->mutex.poisoned() || !context.storage->session) return err(kStateUnavailable);
    return work(*context.storage->session);
  };

  while (!context.stop->load()) {
    std::optional<SessionCommand> command = wait_session_command(context.commands);
    // A round that finds the session stopping does no more work.
    if (context.stop->load()) {
      if (command) command->answer(err(kStopped));
      break;
    }
    const MonoInstant now = clock().monotonic();
    const std::uint32_t interval = status_interval(context);

    const bool written = context.local_change->exchange(false) || std::exchange(state.pending, false);
    bool due;
    if (state.retry.retry_pending()) {
      // A transient failure waits its pause out; a write meanwhile goes with the retry.
      due = state.retry.retry_due(now);
      state.pending = written && !due;
    } else {
      const auto elapsed = now > state.last_tick ? std::chrono::duration_cast<std::chrono::seconds>(now - state.last_tick)
                                                 : std::chrono::seconds(0);
      due = written || elapsed.count() >= static_cast<std::int64_t>(interval);
    }

    // A settings command the room cannot take is refused alone; the round goes on without it.
    if (command && !command->is_request_command()) {
      if (auto checked = check_settings_command(*command); !checked) {
        command->answer(err(checked.error()));
        command.reset();
      }
    }
    if (!due && !command) continue;

    const bool request = command && command->is_request_command();
    if (request) {
      Status<> result = with_storage([&](SyncStorageSession& session) -> Status<> {
        if (command->save_transfer) {
          std::uint64_t received = 0;
          TOVA_TRY(received, save_transfer(context, session, *command->save_transfer));
          publish_host_exchange_status(context, session, 0, received);
          return ok_status();
        }
        return send_transfer(context, session, *command->transfer);
      });
      command->answer(std::move(result));
      if (!due) continue;
      command.reset();
    }

    // The host's exchange, then a settings command's own step.
    bool exchanged = false;
    Status<> result = with_storage([&](SyncStorageSession& session) -> Status<> {
      TOVA_CHECK(run_host_member_exchange(context, session));
      exchanged = true;
      if (command) TOVA_CHECK(apply_settings(context, session, *command));
      return ok_status();
    });
    if (command) command->answer(result ? ok_status() : Status<>(err(result.error())));
    if (exchanged) {
      state.last_tick = clock().monotonic();
      state.retry.succeeded(state.last_tick);
      clear_shown_error(context, state);
    }
    if (!result) {
      if (must_end(context, state, result.error(), interval)) {
        if (result.error() != kStopped && !context.stop->load()) failure = result.error();
        break;
      }
      // Without a retry to wait for, the next attempt comes with the next tick, not the next round.
      if (!state.retry.retry_pending()) state.last_tick = clock().monotonic();
    }
  }

  if (failure) fail_lan_session(*context.status, *context.stop, "error", *failure, context.lan, context.session_number);
  finish_host_loop(context);
}

}  // namespace tova::lan_sync
