/*
 * Checks a change that one member sends to chosen others, remembers it under its key with its
 * targets and hash, and queues it as a one-time event. A first send and a resend share the checks
 * up to the lookup in routed_transfers; a resend then goes only to targets whose file delivery
 * failed. Both make their refusals before they queue. The announced uploads are separate records
 * of files under a transfer key.
 */
#include "lan_sync/hub/transfers.h"

#include <algorithm>
#include <limits>

#include "core/clock.h"
#include "core/crypto.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/auto_files/ready.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/room.h"

namespace tova::lan_sync {
namespace {

void queue_one_time_event(HubRoom& room, const SyncChange& change, const std::string& requester, PeerSet recipients,
                          std::uint64_t size) {
  room.queued_bytes += size;
  room.event_sequence += 1;
  room.events.push_back(HubEvent{change, room.event_sequence, true, requester, std::move(recipients), size});
}

// The targets of the key's file delivery that have not completed and reported an error: the only
// ones a resend serves again. None without a file delivery.
PeerSet failed_transfer_targets(const HubRoom& room, std::string_view key) {
  PeerSet failed;
  const auto delivery = room.file_deliveries.find(key);
  if (delivery == room.file_deliveries.end()) return failed;
  for (const auto& [peer, progress] : delivery->second.targets) {
    if (!progress.complete && progress.error) failed.insert(peer);
  }
  return failed;
}

Response transfer_answer(const HubRoom& room, const std::string& requester) {
  return build_room_answer(room, requester, room.members.find(requester)->second.cursor, {});
}

Result<Response> resend_transfer(HubRoom& room, const std::string& requester, const SyncChange& change,
                                 std::uint64_t size) {
  // The requester must already be a member, since the result of find is used untested;
  // hub_route_transfer checks that first.
  room.members.find(requester)->second.last_seen = clock().monotonic();
  PeerSet failed = failed_transfer_targets(room, change.key);
  for (const std::string& peer : failed) {
    if (!room.members.contains(peer)) return hub_file_code(kSyncTransferTargetLeft);
  }
  // No failed target means nothing to serve again: the resend succeeds without a second event,
  // also for a change without a file.
  if (failed.empty()) return transfer_answer(room, requester);
  refresh_fan_out(room);
  if (!make_event_queue_room(room, size)) return hub_file_code(kSyncQueueFull);
  auto& targets = room.file_deliveries.find(change.key)->second.targets;
  // Clearing the errors makes a repeated resend find no failed target until a download fails
  // again. It waits until the queue has room, because a refusal for a full queue must leave the
  // errors for the next try.
  for (const std::string& peer : failed) targets.find(peer)->second.error.reset();
  queue_one_time_event(room, change, requester, std::move(failed), size);
  return transfer_answer(room, requester);
}

}  // namespace

bool event_queue_has_room(const HubRoom& room, std::uint64_t size) {
  // Compared by subtraction because the sum could wrap: with 10 bytes queued, a size of the
  // maximum minus 5 is refused here, where the sum would wrap to 4.
  if (size > std::numeric_limits<std::uint64_t>::max() - room.queued_bytes) return false;
  return room.queued_bytes + size <= kMaxQueuedEventBytes;
}

bool is_valid_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

ChangeFingerprint change_fingerprint(const SyncChange& change) {
  std::string json;
  write_sync_change(json, change);
  return ChangeFingerprint{sha256_hex_of(json), json.size()};
}

bool any_target_left(const HubRoom& room, const std::vector<std::string>& targets) {
  return std::ranges::any_of(targets, [&](const std::string& peer) { return !room.members.contains(peer); });
}

Result<Response> hub_route_transfer(HubRoom& room, const std::string& requester, const SyncChange& change,
                                    const std::vector<std::string>& targets) {
  expire_idle_members(room);
  if (const auto control = room.transfer_controls.find(change.key);
      control != room.transfer_controls.end() && control->second.cancelled) {
    return hub_file_code(kSyncTransferCancelled);
  }
  if (!room.members.contains(requester)) return hub_file_code(kSyncSessionExpired);
  const PeerSet target_set(targets.begin(), targets.end());
  // The set drops duplicates, so {"b", "b"} leaves one target for two names and is refused, as are
  // an empty list and the sender itself.
  if (target_set.empty() || target_set.size() < targets.size() || target_set.contains(requester)) {
    return hub_file_code(kSyncTransferInvalidTarget);
  }
  if (auto shape = check_sync_change_shape(change); !shape.ok()) return err(std::move(shape).error());
  // For requester "p1" the key must start with "p1:transfer-", so "p1:transfer-7" leaves the id
  // "7" for the check below.
  if (!change.created || !change.key.starts_with(requester + std::string(kTransferKeyMarker))) {
    return hub_file_code(kSyncInvalidRecordOrigin);
  }
  // An id the file requests would refuse would leave the sender a transfer it can never control.
  if (!is_valid_transfer_id(std::string_view(change.key).substr(requester.size() + kTransferKeyMarker.size()))) {
    return hub_file_code(kSyncInvalidData);
  }
  if (auto content = check_sync_change_content(change); !content.ok()) return err(std::move(content).error());
  const ChangeFingerprint fingerprint = change_fingerprint(change);

  // A key routed before is settled here, ahead of the file, target and limit checks for new
  // transfers. The order of the targets does not matter, but another set of targets or other
  // content under the same key is refused.
  if (const auto routed = room.routed_transfers.find(change.key); routed != room.routed_transfers.end()) {
    if (routed->second.targets != target_set || routed->second.fingerprint != fingerprint.sha256) {
      return hub_file_code(kSyncTransferChanged);
    }
    return resend_transfer(room, requester, change, fingerprint.size);
  }

  if (change.file) {
    if (!room.file_table) return hub_file_code(kSyncFileNotReady);
    if (auto path = room.file_table->prepared_file_path(*change.file); !path.ok()) return err(std::move(path).error());
    // The file must be held under this transfer key or under the requester's upload name; that it
    // is prepared is not enough.
    if (!has_file_hold(*room.file_table, change.key, *change.file) &&
        !has_file_hold(*room.file_table, upload_hold_name(room, requester), *change.file)) {
      return hub_file_code(kSyncFileNotReady);
    }
  }
  if (any_target_left(room, targets)) return hub_file_code(kSyncTransferTargetLeft);
  if (room.routed_transfers.size() >= kMaxRoutedTransfers) return hub_file_code(kSyncSessionLimit);
  refresh_fan_out(room);
  if (!make_event_queue_room(room, fingerprint.size)) return hub_file_code(kSyncQueueFull);

  // No check below can refuse, so a change turned away above is not remembered as routed and can
  // be sent again under its key.
  register_auto_file_delivery(room, requester, change, target_set);
  room.routed_transfers[change.key] = RoutedTransfer{target_set, fingerprint.sha256};
  room.members.find(requester)->second.last_seen = clock().monotonic();
  queue_one_time_event(room, change, requester, target_set, fingerprint.size);
  return transfer_answer(room, requester);
}

void record_announced_upload(HubRoom& room, const std::string& transfer_key, const SyncFile& file) {
  room.announced_uploads[transfer_key] = AnnouncedUpload{transfer_key, file};
}

void drop_announced_upload(HubRoom& room, std::string_view key) {
  const auto upload = room.announced_uploads.find(key);
  if (upload == room.announced_uploads.end()) return;
  // Moved out before the erase ends the entry's life, as the file table still needs its name and
  // file.
  const AnnouncedUpload removed = std::move(upload->second);
  room.announced_uploads.erase(upload);
  if (room.file_table) room.file_table->discard_file_upload(removed.upload_name, removed.file);
}

}  // namespace tova::lan_sync
