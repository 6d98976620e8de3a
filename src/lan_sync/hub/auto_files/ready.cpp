#include "lan_sync/hub/auto_files/ready.h"

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/auto_files/reserve.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync {
namespace {

std::optional<std::uint64_t> reported_generation_of(const SyncChange& change) {
  return change.organization ? change.organization->selection_generation : std::nullopt;
}

// A report older than the reservation: the owner has announced a newer selection since.
bool stale_report(const SyncChange& reported, const SyncChange& reserved) {
  const auto reported_generation = reported_generation_of(reported);
  const auto reserved_generation = reported_generation_of(reserved);
  if (!reserved_generation) return false;
  return !reported_generation || *reserved_generation > *reported_generation;
}

Response ready_answer(const HubRoom& room, const std::string& peer, std::uint64_t cursor) {
  return build_room_answer(room, peer, cursor, {});
}

}  // namespace

bool has_file_hold(SessionFileTable& files, std::string_view name, const SyncFile& file) {
  std::string entry(name);
  entry += ':';
  entry += file.sha256;
  return files.holds(entry);
}

std::string upload_hold_name(const HubRoom& room, std::string_view peer) {
  return peer == room.host_peer_id ? std::string(kLocalFileHoldName) : std::string(peer);
}

PeerSet reservation_targets_in_room(const PeerSet& targets, const HubRoom& room) {
  PeerSet present;
  for (const std::string& peer : targets) {
    if (room.members.contains(peer)) present.insert(peer);
  }
  return present;
}

bool receive_rule_keeps_change(const SyncScope& rule, const SyncChange& change) {
  SyncChange copy = change;
  const bool allowed = change_matches_scope(rule, copy);
  return apply_receive_rule_to_change(rule, copy, allowed);
}

void register_auto_file_delivery(HubRoom& room, const std::string& sender, const SyncChange& change,
                                 const PeerSet& targets) {
  if (!change.file) return;
  const std::string hold = std::string(kDeliveryHoldPrefix) + change.key;
  if (room.file_table) (void)room.file_table->hold_prepared_file(hold, *change.file);
  FileDelivery delivery;
  delivery.sender = sender;
  delivery.file = *change.file;
  for (const std::string& peer : targets) delivery.targets.emplace(peer, TargetProgress{.peer_id = peer, .error = std::nullopt});
  delivery.selection_mark = change.organization && change.organization->selected.has_value();
  delivery.transfer_key = change.key.find(kTransferKeyMarker) != std::string::npos;
  delivery.collected = change.collected;
  const auto earlier = room.file_deliveries.find(change.key);
  if (earlier != room.file_deliveries.end()) {
    // The earlier delivery's hold names the same key; when it is on another file it would keep
    // that file in the spool for the rest of the session, so it goes (after the new hold is in).
    if (earlier->second.file.sha256 != change.file->sha256) release_delivery_hold(room, change.key, earlier->second.file);
    earlier->second = std::move(delivery);
  } else {
    room.file_deliveries.emplace(change.key, std::move(delivery));
  }
}

void register_auto_file_delivery(HubRoom& room, const std::string& sender, const SyncChange& change,
                                 const std::set<std::string>& targets) {
  register_auto_file_delivery(room, sender, change, PeerSet(targets.begin(), targets.end()));
}

Result<Response> hub_auto_file_ready(HubRoom& room, const std::string& peer, const SyncChange& change) {
  expire_idle_members(room);
  const auto member = room.members.find(peer);
  if (member == room.members.end()) return hub_file_code(kSyncSessionExpired);
  const std::uint64_t cursor = member->second.cursor;
  if (auto shape = check_sync_change_shape(change); !shape.ok()) return err(std::move(shape).error());
  if (auto content = check_sync_change_content(change); !content.ok()) return err(std::move(content).error());

  const auto found = room.auto_files.find(change.key);
  if (found == room.auto_files.end()) return hub_file_code(kSyncRecordOutsideSession);
  AutoFileReservation& reservation = found->second;
  if (reservation.owner != peer) return hub_file_code(kSyncInvalidPeer);
  if (!same_reserved_change(change, reservation.reserved_change)) {
    if (stale_report(change, reservation.reserved_change)) return ready_answer(room, peer, cursor);
    return hub_file_code(kSyncTransferChanged);
  }
  const ChangeFingerprint reported = change_fingerprint(change);
  if (reservation.fingerprint) {
    if (*reservation.fingerprint == reported.sha256) return ready_answer(room, peer, cursor);
    return hub_file_code(kSyncTransferChanged);
  }
  if (reservation.withdrawn || room.withdrawn_keys.contains(change.key)) {
    drop_announced_upload(room, change.key);
    return ready_answer(room, peer, cursor);
  }
  if (!change.file || !room.file_table) return hub_file_code(kSyncFileNotReady);
  if (auto path = room.file_table->prepared_file_path(*change.file); !path.ok()) return err(std::move(path).error());
  if (!has_file_hold(*room.file_table, change.key, *change.file) &&
      !has_file_hold(*room.file_table, upload_hold_name(room, peer), *change.file)) {
    return hub_file_code(kSyncFileNotReady);
  }

  SyncChange deliver = change;
  deliver.organization = reservation.organization;
  deliver.favorite = reservation.favorite;
  const SyncScope rule = combine_sending_rules(reservation.owner_rule, member_answer_scope(room, peer));
  if (!receive_rule_keeps_change(rule, deliver)) return ready_answer(room, peer, cursor);

  PeerSet recipients = reservation_targets_in_room(reservation.targets, room);
  if (recipients.empty()) {
    reservation.fingerprint = reported.sha256;
    drop_announced_upload(room, change.key);
    room.members.find(peer)->second.last_seen = clock().monotonic();
    return ready_answer(room, peer, cursor);
  }
  const std::uint64_t size = change_fingerprint(deliver).size;
  refresh_fan_out(room);
  if (!make_event_queue_room(room, size)) return hub_file_code(kSyncQueueFull);
  register_auto_file_delivery(room, peer, deliver, recipients);
  room.queued_bytes += size;
  room.event_sequence += 1;
  reservation.fingerprint = reported.sha256;
  room.events.push_back(HubEvent{std::move(deliver), room.event_sequence, false, peer, std::move(recipients), size});
  room.members.find(peer)->second.last_seen = clock().monotonic();
  return ready_answer(room, peer, cursor);
}

Result<Response> hub_auto_file_failed(HubRoom& room, const std::string& peer, const std::string& key,
                                      std::optional<std::uint64_t> generation) {
  const auto member = room.members.find(peer);
  if (member == room.members.end()) return hub_file_code(kSyncSessionExpired);
  const std::uint64_t cursor = member->second.cursor;
  const auto found = room.auto_files.find(key);
  if (found == room.auto_files.end()) return hub_file_code(kSyncRecordOutsideSession);
  AutoFileReservation& reservation = found->second;
  if (reservation.owner != peer) return hub_file_code(kSyncInvalidPeer);
  const bool matches = reported_generation_of(reservation.reserved_change) == generation;
  if (matches && !reservation.fingerprint) {
    reservation.withdrawn = true;
    room.withdrawn_keys.insert(key);
    drop_announced_upload(room, key);
  }
  return ready_answer(room, peer, cursor);
}

}  // namespace tova::lan_sync
