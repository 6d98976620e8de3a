/*
 * Takes one decoded request through the locks it needs, the hub function that owns its kind, and
 * the follow-up steps. Ledger reads and offers leave early, because they lock the room on their
 * own. For the rest, a batch of changes is checked without a lock; then come the storage session
 * (only for an exchange with a scope patch) and the room, in that order. After a successful
 * dispatch the status is refreshed while the room is still locked, and the storage work follows
 * once the room is released.
 */
#include "lan_sync/hub/member_request.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/hub/auto_files/ready.h"
#include "lan_sync/hub/auto_files/reserve.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/ledger_requests.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/hub/live_text.h"
#include "lan_sync/hub/live_text_poll.h"
#include "lan_sync/hub/member_exchange.h"
#include "lan_sync/hub/membership.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/transfers.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {

namespace {

template <typename... Kinds>
bool request_holds_any(const Request& request) {
  return (std::holds_alternative<Kinds>(request.message) || ...);
}

// The pointer leads into `request`, so it holds only while the request's message is neither
// replaced nor moved. Kinds without a `peer_id` field give null; the `requires` test settles this
// for each kind at compile time.
const std::string* member_request_peer_id(const Request& request) {
  return std::visit(
      [](const auto& message) -> const std::string* {
        if constexpr (requires { message.peer_id; }) {
          return &message.peer_id;
        } else {
          return nullptr;
        }
      },
      request.message);
}

// Only the full exchange counts: a partial one is dispatched without a scope patch, so it needs
// neither the storage lock nor the storage follow-up.
bool is_scope_exchange(const Request& request) {
  const auto* exchange = std::get_if<Request::Exchange>(&request.message);
  return exchange != nullptr && exchange->scope.has_value();
}

Result<Response> refuse_request(std::string_view code) { return err(std::string(code)); }

// The content checks of an exchange's batch, worked out before any lock is taken: they are pure
// and may decode images, so the room must not wait for them.
std::optional<BatchContentChecks> precheck_exchange_batch(const Request& request) {
  const std::vector<SyncChange>* changes = nullptr;
  if (const auto* exchange = std::get_if<Request::Exchange>(&request.message)) changes = &exchange->changes;
  if (const auto* partial = std::get_if<Request::ExchangePartial>(&request.message)) changes = &partial->changes;
  if (const auto* records = std::get_if<Request::LedgerRecords>(&request.message)) changes = &records->changes;
  // Kinds outside these three yield no checks, and the dispatch then gets a null pointer.
  if (changes == nullptr) return std::nullopt;
  return check_sync_changes(*changes);
}

// An exchange that may not change the member's scope or epoch: what the exchange set is undone.
Result<Response> partial_exchange(HubRoom& room, Request::ExchangePartial& partial,
                                  const BatchContentChecks* checks) {
  auto member = room.members.find(partial.peer_id);
  if (member == room.members.end()) return refuse_request(kSyncSessionExpired);
  // Copies, not references, since the exchange overwrites both fields with the current answer
  // scope and join count. Its new cursor, sequence, last-seen time and stored answer stay, so a
  // repeated partial exchange is still recognised.
  const SyncScope scope_before = member->second.effective_scope;
  const std::uint64_t epoch_before = member->second.epoch;
  auto answer = hub_member_exchange(room, partial.peer_id, partial.sequence, partial.cursor,
                                    std::move(partial.changes), std::nullopt, std::nullopt, checks);
  // The exchange expires idle members, which can remove this one and leave the old iterator
  // dangling, so the member is looked up again before anything is written back.
  member = room.members.find(partial.peer_id);
  if (member == room.members.end()) return refuse_request(kSyncSessionExpired);
  member->second.effective_scope = scope_before;
  member->second.epoch = epoch_before;
  return answer;
}

Result<Response> dispatch_member_request(HubRoom& room, Request& request, const BatchContentChecks* checks) {
  const std::string* peer = member_request_peer_id(request);
  // False for a kind without a peer id. The branches above the `from_host` test ignore it, so a
  // heartbeat or file request that names the host is passed on like any other.
  const bool from_host = peer != nullptr && *peer == room.host_peer_id;
  return std::visit(
      [&](auto& message) -> Result<Response> {
        using Kind = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Kind, Request::SetSendingRule>) {
          return hub_set_sending_rule(room, message);
        } else if constexpr (std::is_same_v<Kind, Request::Heartbeat>) {
          return hub_member_heartbeat(room, message.peer_id);
        } else if constexpr (std::is_same_v<Kind, Request::Join>) {
          return hub_join_member(room, message.name);
        } else if constexpr (std::is_same_v<Kind, Request::ResumeJoin>) {
          return hub_resume_member(room, message);
        } else if constexpr (std::is_same_v<Kind, Request::JoinApproved>) {
          return hub_join_approved(room, message);
        } else if constexpr (std::is_same_v<Kind, Request::FileBegin> || std::is_same_v<Kind, Request::FileWrite> ||
                             std::is_same_v<Kind, Request::FileRead> ||
                             std::is_same_v<Kind, Request::FileReceived> ||
                             std::is_same_v<Kind, Request::FileState> || std::is_same_v<Kind, Request::FileStatus> ||
                             std::is_same_v<Kind, Request::FileControl> ||
                             std::is_same_v<Kind, Request::FileFailed>) {
          return hub_accept_transfer(room, request);
        } else {
          // Every remaining kind is a member's own act: the host takes part through its loop.
          if (from_host) return refuse_request(kSyncInvalidPeer);
          if constexpr (std::is_same_v<Kind, Request::AutoFileReserve>) {
            return reserve_auto_file_changes(room, message.peer_id, std::move(message.changes), std::nullopt);
          } else if constexpr (std::is_same_v<Kind, Request::AutoFileReady>) {
            return hub_auto_file_ready(room, message.peer_id, message.change);
          } else if constexpr (std::is_same_v<Kind, Request::AutoFileFailed>) {
            return hub_auto_file_failed(room, message.peer_id, message.key, message.selection_generation);
          } else if constexpr (std::is_same_v<Kind, Request::LiveTextUpdate>) {
            return hub_publish_live_text(room, message.peer_id, message.revision, std::move(message.targets),
                                         std::move(message.text));
          } else if constexpr (std::is_same_v<Kind, Request::LiveTextPoll>) {
            return collect_live_text_updates(room, message.peer_id, message.cursor);
          } else if constexpr (std::is_same_v<Kind, Request::ExchangePartial>) {
            return partial_exchange(room, message, checks);
          } else if constexpr (std::is_same_v<Kind, Request::Exchange>) {
            return hub_member_exchange(room, message.peer_id, message.sequence, message.cursor,
                                       std::move(message.changes), message.interval_seconds, message.scope, checks);
          } else if constexpr (std::is_same_v<Kind, Request::Transfer>) {
            return hub_route_transfer(room, message.peer_id, message.change, message.targets);
          } else if constexpr (std::is_same_v<Kind, Request::LedgerRecords>) {
            return hub_ledger_records(room, message.peer_id, std::move(message.changes),
                                      message.lacking.value_or(std::vector<std::string>{}), checks);
          } else if constexpr (std::is_same_v<Kind, Request::LedgerRead> || std::is_same_v<Kind, Request::LedgerOffer>) {
            // Answered from the host's store before the room is locked (handle_member_request).
            return refuse_request(kSyncStateUnavailable);
          } else {
            // The last branch is compiled for whatever kind is left over. A new request kind
            // without a branch of its own therefore stops the build here instead of being run as a
            // leave.
            static_assert(std::is_same_v<Kind, Request::Leave>, "every request kind is dispatched");
            return hub_member_leave(room, message.peer_id);
          }
        }
      },
      request.message);
}

}  // namespace

// Heartbeats, file requests, live text, sending rules and the ledger kinds are not listed, so
// handle_member_request does not rebuild the status's member list after them.
bool refreshes_member_status(const Request& request) {
  return request_holds_any<Request::Join, Request::ResumeJoin, Request::JoinApproved, Request::ExchangePartial,
                   Request::Exchange, Request::Transfer, Request::Leave>(request);
}

Response hub_error_answer(std::string_view error) {
  Response answer;
  answer.error = as_sync_error_code(error);
  answer.interval_seconds = 5;
  answer.scope = SyncScope{};
  return answer;
}

Result<Response> handle_member_request(HubHandlerContext& context, Request request) {
  // The ledger's reads work on the host's store first and lock the room on their own.
  if (const auto* read = std::get_if<Request::LedgerRead>(&request.message)) return hub_ledger_read(context, *read);
  if (const auto* offer = std::get_if<Request::LedgerOffer>(&request.message)) return hub_ledger_offer(context, *offer);
  const bool scope_exchange = is_scope_exchange(request);
  const auto checks = precheck_exchange_batch(request);

  // Exchanges that change the room scope reach the host's storage session one after another, in
  // the order they changed the room.
  std::optional<PoisonLock> storage_lock;
  if (scope_exchange) {
    if (!context.storage) return refuse_request(kSyncStateUnavailable);
    // Held until this function returns, past the release of the room. If it were dropped with the
    // room, two scope exchanges could change the room as A, B and reach the storage as B, A.
    storage_lock.emplace(context.storage->mutex);
    if (context.storage->mutex.poisoned()) return refuse_request(kSyncStateUnavailable);
  }

  if (!context.room) return refuse_request(kSyncStateUnavailable);
  auto room = lock_hub_room(*context.room);
  if (!room) return err(std::move(room).error());
  // Tested once the room is locked, so a request that waited for the mutex while the session was
  // stopped is refused too.
  if (context.stop && context.stop->load()) return refuse_request(kSyncStopped);

  auto answer = dispatch_member_request(**room, request, checks ? &*checks : nullptr);
  if (!answer) return answer;

  if (scope_exchange) sync_host_member_scope(**room);
  if (refreshes_member_status(request) && context.status) {
    auto peers = sorted_member_list(**room);
    const std::uint32_t interval = (*room)->interval_seconds;
    // The list and interval are read under the room lock, and the status is updated before that
    // lock goes, so two requests cannot put an older member list over a newer one. The callback
    // moves `peers` out and can supply it only once.
    update_and_emit_lan_sync_status(*context.status, [&](LanSyncStatus& status) {
      status.peers = std::move(peers);
      status.interval_seconds = interval;
    });
  }
  // This is the room's scope, not the request's patch. A repeated exchange does not apply its
  // patch again but still comes through here, and it then hands the storage the current scope
  // instead of an old one. The copy is needed because the room may change once it is released.
  const SyncScope room_scope = (*room)->scope;
  room->release();

  if (scope_exchange) {
    // The room has changed whether or not the host's storage follows: the member gets its answer
    // either way, and the host loop applies the room scope again on its next round.
    auto applied = apply_scope_to_storage_session(context.storage->storage, *context.storage, room_scope);
    // The status shows the new scope only after the storage session has taken it; on a failure
    // this step leaves the status scope as it was.
    if (applied && context.status) publish_room_scope(*context.status, room_scope);
  }
  return answer;
}

// An error code and a standard exception both end as a normal Response with `error` set, so the
// caller needs no separate path for them.
Response answer_member_request(HubHandlerContext& context, Request request) {
  try {
    auto answer = handle_member_request(context, std::move(request));
    if (!answer) return hub_error_answer(answer.error());
    return std::move(answer).value();
  } catch (const std::exception&) {
    // A handler that threw while holding the room has poisoned it, so later requests are refused;
    // this member still gets an answer instead of a dropped connection.
    return hub_error_answer(kSyncLocalDataError);
  }
}

}  // namespace tova::lan_sync
