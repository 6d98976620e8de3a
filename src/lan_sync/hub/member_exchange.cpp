#include "lan_sync/hub/member_exchange.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_change.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/status/scope_check.h"

namespace tova::lan_sync {

namespace {

Err<std::string> exchange_error(std::string_view text) { return err(std::string(text)); }

// Trims a change for an answer under `scope`; false when nothing of it is left to send.
bool exchange_trim_for_answer(const SyncScope& scope, SyncChange& change) {
  return apply_receive_rule_to_change(scope, change, change_delivers_under_scope(scope, change));
}

bool exchange_interval_allowed(std::uint32_t seconds) { return seconds == 3 || seconds == 5 || seconds == 10; }

// The earlier answer again, recomputed from the queue: nothing past its cursor, its member list,
// interval and cursor, and a scope no wider than it had.
Result<Response> exchange_repeated_answer(HubRoom& room, const std::string& peer_id, const RoomMember& member) {
  if (!member.last_answer) return exchange_error(kSyncInvalidSequence);
  const LastAnswer last = *member.last_answer;
  auto collected = collect_member_events(room, peer_id, member.cursor);
  if (!collected.ok()) return collected;
  Response answer = std::move(collected).value();
  answer.cursor = last.cursor;
  answer.interval_seconds = last.interval_seconds;
  answer.scope = combine_sending_rules(answer.scope, last.scope);
  answer.peers = last.peers;
  std::erase_if(answer.events, [&](SyncEvent& event) {
    if (event.sequence > last.cursor) return true;
    return !event.one_time && !exchange_trim_for_answer(answer.scope, event.change);
  });
  return answer;
}

}  // namespace

bool change_delivers_under_scope(const SyncScope& scope, const SyncChange& change) {
  // The kind gate and the collected switch are the scope rules' own: a bare change of the same kind
  // under the scope's switches alone (no selection rule) passes exactly those two tests.
  const SyncScope switches = scope_without_rule(scope);
  SyncChange probe;
  probe.record_kind = change.record_kind;
  if (!change_matches_scope(switches, probe)) return false;
  if (!change.collected) return true;
  probe.collected = true;
  if (change_matches_scope(switches, probe)) return true;
  return change.organization && change.organization->selected.has_value();
}

Result<Response> collect_member_events(HubRoom& room, const std::string& peer_id, std::uint64_t cursor) {
  const auto found = room.members.find(peer_id);
  if (found == room.members.end() || cursor < found->second.cursor) return exchange_error(kSyncSessionExpired);
  std::vector<SyncEvent> events;
  std::uint64_t total = 0;
  std::uint64_t reached = cursor;
  for (const HubEvent& event : room.events) {
    if (event.sequence <= cursor) continue;
    if (!event.recipients.contains(peer_id)) {
      reached = event.sequence;
      continue;
    }
    total += event.size;
    // The event that passes the answer's limit comes with the next exchange.
    if (total > kMaxAnswerEventBytes) break;
    SyncChange copy = event.change;
    if (!event.one_time && !exchange_trim_for_answer(room.scope, copy)) {
      reached = event.sequence;
      continue;
    }
    events.push_back(SyncEvent{event.sequence, std::move(copy), event.one_time});
    reached = event.sequence;
  }
  return build_room_answer(room, peer_id, reached, std::move(events));
}

Result<Response> hub_member_exchange(HubRoom& room, const std::string& peer_id, std::uint64_t sequence,
                                     std::uint64_t cursor, std::vector<SyncChange> changes,
                                     std::optional<std::uint32_t> interval, std::optional<ScopePatch> scope_change,
                                     const BatchContentChecks* content_checks) {
  expire_idle_members(room);
  auto found = room.members.find(peer_id);
  if (found == room.members.end()) return exchange_error(kSyncSessionExpired);
  RoomMember& member = found->second;
  // A repeat (its answer was lost) gets the same answer and applies nothing again.
  if (sequence != 0 && sequence == member.exchange_sequence) return exchange_repeated_answer(room, peer_id, member);
  if (member.exchange_sequence == std::numeric_limits<std::uint64_t>::max() ||
      sequence != member.exchange_sequence + 1 || cursor < member.cursor || cursor > room.event_sequence) {
    return exchange_error(kSyncInvalidSequence);
  }
  if (interval && !exchange_interval_allowed(*interval)) return exchange_error(kSyncInvalidInterval);
  if (scope_change && scope_change->selection && !is_valid_sync_scope(*scope_change->selection)) {
    return exchange_error(kSyncInvalidData);
  }
  if (auto fanned = fan_out_changes(room, peer_id, std::move(changes), std::nullopt, content_checks);
      !fanned.ok()) {
    return err(std::move(fanned).error());
  }
  if (interval) room.interval_seconds = *interval;
  if (scope_change) apply_room_scope_change(room, peer_id, *scope_change);

  member.effective_scope = member_answer_scope(room, peer_id);
  member.cursor = cursor;
  member.last_seen = clock().monotonic();
  member.exchange_sequence = sequence;
  member.epoch = room.join_count;

  auto collected = collect_member_events(room, peer_id, cursor);
  if (!collected.ok()) return collected;
  Response answer = std::move(collected).value();
  member.last_answer = LastAnswer{answer.scope, answer.peers, answer.cursor, answer.interval_seconds};
  refresh_fan_out(room);
  return answer;
}

}  // namespace tova::lan_sync
