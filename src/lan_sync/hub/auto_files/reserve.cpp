#include "lan_sync/hub/auto_files/reserve.h"

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync {
namespace {

constexpr std::uint8_t kPathFileCode = static_cast<std::uint8_t>(SyncRecordKind::PathFile);

bool selected_mark(const SyncChange& change) {
  return change.organization && change.organization->selected == true;
}

// c announces a newer selection of the record than the reservation holds.
bool brings_newer_selection(const SyncChange& c, const SyncChange& reserved) {
  if (!c.organization || !c.organization->selection_generation || !selected_mark(c)) return false;
  if (!reserved.organization || !reserved.organization->selection_generation) return true;
  return *reserved.organization->selection_generation < *c.organization->selection_generation;
}

// A change that only announces a file record: its file, body and images follow separately.
bool is_reservation(const SyncChange& c, std::size_t prefix_size) {
  return c.key.size() > prefix_size && c.key.find(kTransferKeyMarker) == std::string::npos && c.created &&
         c.record_kind == SyncRecordKind::PathFile && c.timestamp && !c.file && !c.content && !c.text && !c.image &&
         !c.annotation;
}

Status<> check_reservation(const HubRoom& room, const std::string& sender, const RoomMember& member,
                           const std::string& prefix, const SyncChange& c, TextSet& new_keys) {
  if (!c.key.starts_with(prefix)) return hub_file_code(kSyncInvalidRecordOrigin);
  if (!is_reservation(c, prefix.size())) return hub_file_code(kSyncInvalidData);
  SyncChange probe = c;
  probe.created = false;
  probe.favorite = false;
  if (auto shape = check_sync_change_shape(probe); !shape.ok()) return shape;
  if (auto content = check_sync_change_content(probe); !content.ok()) return content;
  if (const auto reserved = room.auto_files.find(c.key); reserved != room.auto_files.end()) {
    const AutoFileReservation& reservation = reserved->second;
    const bool owned = reservation.owner == sender;
    if (!owned || !(brings_newer_selection(c, reservation.reserved_change) ||
                    same_reserved_change(c, reservation.reserved_change))) {
      return hub_file_code(kSyncTransferChanged);
    }
    return ok_status();
  }
  if (const auto record = room.session_records.find(c.key); record != room.session_records.end()) {
    if (record->second != kPathFileCode || !member.known_records.contains(c.key) || !selected_mark(c)) {
      return hub_file_code(kSyncInvalidRecordOrigin);
    }
    return ok_status();
  }
  if (!new_keys.insert(c.key).second) return hub_file_code(kSyncInvalidRecordOrigin);
  return ok_status();
}

}  // namespace

bool same_reserved_change(const SyncChange& reported, const SyncChange& reserved) {
  if (!reported.file) return reported == reserved;
  SyncChange without_file = reported;
  without_file.file.reset();
  return without_file == reserved;
}

Result<Response> reserve_auto_file_changes(HubRoom& room, const std::string& sender, std::vector<SyncChange> changes,
                                           const std::optional<FanOutRule>& given_rule) {
  expire_idle_members(room);
  const auto found = room.members.find(sender);
  if (found == room.members.end()) return hub_file_code(kSyncSessionExpired);
  RoomMember& member = found->second;
  if (changes.size() > kMaxFanOutChanges) return hub_file_code(kSyncTooManyChanges);

  const SyncScope answer_scope = member_answer_scope(room, sender);
  const SyncScope rule =
      given_rule ? combine_sending_rules(combine_sending_rules(given_rule->scope, answer_scope), member.effective_scope)
                 : combine_sending_rules(answer_scope, member.effective_scope);
  const std::uint64_t epoch = given_rule ? given_rule->epoch : room.join_count;
  PeerSet batch_targets;
  for (const auto& [peer, other] : room.members) {
    if (peer != sender && other.join_number <= epoch) batch_targets.insert(peer);
  }

  const std::string prefix = sender + std::string(kAutoFileKeyMarker);
  TextSet new_keys;
  for (const SyncChange& c : changes) {
    if (auto checked = check_reservation(room, sender, member, prefix, c, new_keys); !checked.ok()) {
      return err(std::move(checked).error());
    }
  }
  if (!make_session_record_room(room, new_keys.size())) return hub_file_code(kSyncSessionLimit);

  for (SyncChange& c : changes) {
    const bool matches = change_matches_scope(rule, c);
    PeerSet targets;
    if (const auto reserved = room.auto_files.find(c.key); reserved != room.auto_files.end()) {
      if (!(brings_newer_selection(c, reserved->second.reserved_change) && matches)) continue;
      targets = reserved->second.targets;
      room.withdrawn_keys.erase(c.key);
      room.transfer_controls.erase(c.key);
    } else if (room.session_records.contains(c.key)) {
      if (!matches) continue;
      for (const auto& [peer, other] : room.members) {
        if (peer != sender && other.known_records.contains(c.key)) targets.insert(peer);
      }
      room.withdrawn_keys.erase(c.key);
      room.transfer_controls.erase(c.key);
    } else {
      targets = batch_targets;
      member.known_records.insert(c.key);
      for (const std::string& peer : targets) room.members.find(peer)->second.known_records.insert(c.key);
    }
    record_session_record(room, c.key, kPathFileCode);
    if (!matches) room.withdrawn_keys.insert(c.key);

    SyncChange trimmed = c;
    trimmed.created = false;
    const bool trimmed_matches = change_matches_scope(rule, trimmed);
    apply_receive_rule_to_change(rule, trimmed, trimmed_matches);

    AutoFileReservation reservation;
    reservation.organization = std::move(trimmed.organization);
    reservation.favorite = rule.file_favorites ? c.favorite : std::nullopt;
    reservation.owner = sender;
    reservation.owner_rule = rule;
    reservation.targets = std::move(targets);
    reservation.withdrawn = !matches;
    std::string key = c.key;
    reservation.reserved_change = std::move(c);
    room.auto_files.insert_or_assign(std::move(key), std::move(reservation));
  }

  member.last_seen = clock().monotonic();
  return build_room_answer(room, sender, member.cursor, {});
}

}  // namespace tova::lan_sync
