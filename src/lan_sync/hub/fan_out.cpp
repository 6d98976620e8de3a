#include "lan_sync/hub/fan_out.h"

#include <limits>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/hub/auto_files/ready.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync {

namespace {

Err<std::string> fan_out_error(std::string_view text) { return err(std::string(text)); }

std::uint8_t fan_out_kind_code(const SyncChange& change) { return static_cast<std::uint8_t>(change.record_kind); }

bool fan_out_selected_is(const SyncChange& change, bool value) {
  return change.organization && change.organization->selected == value;
}

std::uint64_t fan_out_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool fan_out_is_member(const HubRoom& room, std::string_view peer) {
  return room.members.find(peer) != room.members.end();
}

// The scope a batch is tested under and the join count its new records reach: every member in the
// room now, since a record made just after a member's join would otherwise never reach it.
FanOutRule fan_out_sender_rule(const HubRoom& room, const std::string& sender, const RoomMember& member,
                               const std::optional<FanOutRule>& given) {
  if (given) return *given;
  if (sender == room.host_peer_id) return FanOutRule{room.scope, room.join_count};
  return FanOutRule{combine_sending_rules(member_answer_scope(room, sender), member.effective_scope), room.join_count};
}

// The two checks of one change, worked out ahead when the caller did so.
SyncChangeCheck fan_out_verdict(const SyncChange& change, const BatchContentChecks* checks, std::size_t index) {
  if (checks != nullptr && checks->size() > index) return (*checks)[index];
  return check_sync_change(change);
}

// The whole batch is checked before anything of it is applied: nothing in the room changes here.
Status<> fan_out_check_batch(HubRoom& room, const std::string& sender, const RoomMember& member,
                             const std::vector<SyncChange>& changes, const BatchContentChecks* checks,
                             std::size_t& new_keys, std::uint64_t& total) {
  TextMap<std::uint8_t> batch_keys;
  const std::string origin_prefix = sender + ":";
  const std::string hold_label = upload_hold_name(room, sender);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const SyncChange& c = changes[i];
    const SyncChangeCheck verdict = fan_out_verdict(c, checks, i);
    if (verdict.shape_error) return err(*verdict.shape_error);
    // Transfers travel through the routing requests, never through an exchange.
    if (c.key.find(kTransferKeyMarker) != std::string::npos) return fan_out_error(kSyncRecordOutsideSession);
    const auto stored = room.session_records.find(c.key);
    if (c.created) {
      const bool reannounce = stored != room.session_records.end() && stored->second == fan_out_kind_code(c) &&
                              member.known_records.contains(c.key) && fan_out_selected_is(c, true);
      // A whole record with its stamps may come from any device that holds it (an edit of another
      // device's record made where the session had not exchanged it); the stamps decide on arrival.
      if (!c.key.starts_with(origin_prefix) && !c.stamps) return fan_out_error(kSyncInvalidRecordOrigin);
      // Its own device offering a record of the session again (after a lost host or an expiry)
      // is taken like its first creation; twice in one batch is still refused.
      const bool offered_again = stored != room.session_records.end() && stored->second == fan_out_kind_code(c);
      if (batch_keys.contains(c.key)) return fan_out_error(kSyncInvalidRecordOrigin);
      if (!reannounce && !offered_again) {
        if (stored != room.session_records.end()) return fan_out_error(kSyncInvalidRecordOrigin);
        batch_keys.emplace(c.key, fan_out_kind_code(c));
      }
    } else if (!member.known_records.contains(c.key) && !batch_keys.contains(c.key) &&
               !may_be_forgotten_session_record(room, c.key)) {
      return fan_out_error(kSyncRecordOutsideSession);
    }
    const auto in_batch = batch_keys.find(c.key);
    // A record the room forgot to make room has no kind here any more; its receivers check it.
    const bool kind_agrees = (stored != room.session_records.end() && stored->second == fan_out_kind_code(c)) ||
                             (in_batch != batch_keys.end() && in_batch->second == fan_out_kind_code(c)) ||
                             (!c.created && may_be_forgotten_session_record(room, c.key));
    if (!kind_agrees) return fan_out_error(kSyncInvalidData);
    if (verdict.content_error) return err(*verdict.content_error);
    if (c.group) return fan_out_error(kSyncInvalidData);
    if (c.file) {
      if (!room.file_table) return fan_out_error(kSyncFileNotReady);
      if (auto path = room.file_table->prepared_file_path(*c.file); !path.ok()) return err(path.error());
      if (!has_file_hold(*room.file_table, hold_label, *c.file)) return fan_out_error(kSyncFileNotReady);
    }
    total = fan_out_saturating_add(total, verdict.json_size);
  }
  new_keys = batch_keys.size();
  return ok_status();
}

// A deselected record reaches nobody any more: its earlier events, its reserved or delivered
// automatic file and its announced upload go.
void fan_out_withdraw_deselected(HubRoom& room, const std::string& key) {
  for (HubEvent& event : room.events) {
    if (!event.one_time && event.change.key == key) event.recipients.clear();
  }
  if (auto reservation = room.auto_files.find(key); reservation != room.auto_files.end()) {
    reservation->second.withdrawn = true;
  }
  if (auto delivery = room.file_deliveries.find(key);
      delivery != room.file_deliveries.end() && !delivery->second.transfer_key) {
    cancel_transfer_control(room, key);
    release_delivery_hold(room, key, delivery->second.file);
  }
  drop_announced_upload(room, key);
}

// A change for a record whose file is still reserved travels with the file instead.
void fan_out_merge_reservation(HubRoom& room, AutoFileReservation& reservation, const SyncChange& c,
                               const SyncScope& rule) {
  reservation.owner_rule = combine_sending_rules(reservation.owner_rule, rule);
  if (!change_matches_scope(reservation.owner_rule, reservation.reserved_change)) {
    reservation.withdrawn = true;
    room.withdrawn_keys.insert(c.key);
  }
  if (reservation.owner_rule.file_favorites) {
    if (c.favorite) reservation.favorite = c.favorite;
  } else {
    reservation.favorite.reset();
  }
  if (c.organization) {
    if (!reservation.organization) reservation.organization = SyncOrganization{};
    if (c.organization->group) reservation.organization->group = c.organization->group;
    if (c.organization->pins) reservation.organization->pins = c.organization->pins;
    if (c.organization->tags) reservation.organization->tags = c.organization->tags;
  }
  SyncChange copy = reservation.reserved_change;
  copy.created = false;
  copy.organization = reservation.organization;
  const bool allowed = change_matches_scope(reservation.owner_rule, copy);
  apply_receive_rule_to_change(reservation.owner_rule, copy, allowed);
  reservation.organization = std::move(copy.organization);
  if (reservation.withdrawn) drop_announced_upload(room, c.key);
}

// The members that hold the record, the sender included when it does, and the departed ones that
// held it: their events wait in the queue in case they come back.
PeerSet fan_out_recipients(const HubRoom& room, const std::string& key) {
  PeerSet recipients;
  for (const auto& [peer, member] : room.members) {
    if (member.known_records.contains(key)) recipients.insert(peer);
  }
  for (const auto& [peer, departed] : room.departed) {
    if (departed.member.known_records.contains(key)) recipients.insert(peer);
  }
  return recipients;
}

// The cursor of a recipient that still counts for the queue: a present member's or a departed one's.
std::optional<std::uint64_t> fan_out_waiting_cursor(const HubRoom& room, const std::string& peer) {
  if (const auto member = room.members.find(peer); member != room.members.end()) return member->second.cursor;
  if (const auto departed = room.departed.find(peer); departed != room.departed.end()) {
    return departed->second.member.cursor;
  }
  return std::nullopt;
}

// Removes from the head of the queue what no present or departed recipient still needs.
void fan_out_prune_queue(HubRoom& room) {
  // The first event a recipient still needs stops the pruning, whatever follows it.
  while (!room.events.empty()) {
    const HubEvent& head = room.events.front();
    bool needed = false;
    for (const std::string& peer : head.recipients) {
      const auto cursor = fan_out_waiting_cursor(room, peer);
      if (cursor && *cursor < head.sequence) {
        needed = true;
        break;
      }
    }
    if (needed) break;
    room.queued_bytes = head.size > room.queued_bytes ? 0 : room.queued_bytes - head.size;
    room.events.pop_front();
  }
}

Status<> fan_out_queue_pass(HubRoom& room, const std::string& sender, std::vector<SyncChange>& changes,
                            const FanOutRule& rule) {
  const SyncScope& s = rule.scope;
  for (SyncChange& c : changes) {
    // Nothing below changes c before its trim, so one test serves every step.
    const bool matches = change_matches_scope(s, c);
    if (c.created) {
      if (room.session_records.contains(c.key) && fan_out_selected_is(c, true) && !matches) continue;
      const bool is_new = !record_session_record(room, c.key, fan_out_kind_code(c)).has_value();
      if (fan_out_selected_is(c, true) && matches) room.withdrawn_keys.erase(c.key);
      if (!matches) room.withdrawn_keys.insert(c.key);
      if (is_new) {
        // Members that joined after the sender's previous exchange do not learn of it here.
        for (auto& [peer, member] : room.members) {
          if (member.join_number <= rule.epoch) member.known_records.insert(c.key);
        }
        for (auto& [peer, departed] : room.departed) {
          if (departed.member.join_number <= rule.epoch) departed.member.known_records.insert(c.key);
        }
      } else if (matches && !fan_out_selected_is(c, true)) {
        // A record offered again goes to every member: one that came back after a lost host or
        // an expiry may lack it whatever the room noted, and one that holds it changes nothing.
        for (auto& [peer, member] : room.members) member.known_records.insert(c.key);
        for (auto& [peer, departed] : room.departed) departed.member.known_records.insert(c.key);
      }
    }
    if (fan_out_selected_is(c, false) && matches) fan_out_withdraw_deselected(room, c.key);
    if (auto reservation = room.auto_files.find(c.key);
        reservation != room.auto_files.end() && !reservation->second.fingerprint) {
      fan_out_merge_reservation(room, reservation->second, c, s);
      continue;
    }
    if (room.withdrawn_keys.contains(c.key)) continue;
    if (!apply_receive_rule_to_change(s, c, matches)) continue;
    PeerSet recipients = !c.created && may_be_forgotten_session_record(room, c.key)
                             ? forgotten_record_recipients(room)
                             : fan_out_recipients(room, c.key);
    // The room notes a holder only from what passed through it, and every member present may
    // hold a record from before the room (a switch, the host's restart): an edit goes to each of
    // them, and one that lacks the record notes it as wanted.
    if (!c.created)
      for (const auto& [peer, member] : room.members)
        if (peer != sender) recipients.insert(peer);
    if (c.file) register_auto_file_delivery(room, sender, c, recipients);
    room.event_sequence += 1;
    const std::uint64_t size = sync_change_json_size(c);
    room.queued_bytes = fan_out_saturating_add(room.queued_bytes, size);
    room.events.push_back(HubEvent{std::move(c), room.event_sequence, false, sender, std::move(recipients), size});
  }
  return ok_status();
}

}  // namespace

void cancel_transfer_control(HubRoom& room, std::string_view key) {
  auto [it, inserted] = room.transfer_controls.try_emplace(std::string(key));
  it->second.cancelled = true;
  it->second.paused = false;
}

void release_delivery_hold(HubRoom& room, std::string_view key, const SyncFile& file) {
  if (!room.file_table) return;
  std::string hold(kDeliveryHoldPrefix);
  hold += key;
  (void)room.file_table->release_prepared_file(hold, file);
}

Status<> fan_out_changes(HubRoom& room, const std::string& sender, std::vector<SyncChange> changes,
                         const std::optional<FanOutRule>& given_rule, const BatchContentChecks* content_checks) {
  const auto found = room.members.find(sender);
  if (found == room.members.end()) return fan_out_error(kSyncSessionExpired);
  const FanOutRule rule = fan_out_sender_rule(room, sender, found->second, given_rule);
  if (changes.size() > kMaxFanOutChanges) return fan_out_error(kSyncTooManyChanges);

  std::size_t new_keys = 0;
  std::uint64_t total = 0;
  if (auto checked = fan_out_check_batch(room, sender, found->second, changes, content_checks, new_keys, total);
      !checked.ok()) {
    return checked;
  }
  // A long session forgets what nothing waits for rather than refuse what comes next.
  if (!make_session_record_room(room, new_keys)) return fan_out_error(kSyncSessionLimit);
  // Events every member has taken no longer count against the queue.
  refresh_fan_out(room);
  if (!make_event_queue_room(room, total)) return fan_out_error(kSyncQueueFull);
  return fan_out_queue_pass(room, sender, changes, rule);
}

bool make_event_queue_room(HubRoom& room, std::uint64_t size) {
  while (!event_queue_has_room(room, size) && !room.departed.empty()) {
    auto oldest = room.departed.begin();
    for (auto it = room.departed.begin(); it != room.departed.end(); ++it) {
      if (it->second.departed_at < oldest->second.departed_at) oldest = it;
    }
    room.departed.erase(oldest);
    fan_out_prune_queue(room);
  }
  return event_queue_has_room(room, size);
}

void refresh_fan_out(HubRoom& room) {
  std::erase_if(room.device_bindings, [&](const auto& binding) { return !fan_out_is_member(room, binding.second); });

  std::vector<std::string> departed_uploads;
  for (const auto& [key, upload] : room.announced_uploads) {
    const auto colon = key.find(':');
    if (colon != std::string::npos && !fan_out_is_member(room, std::string_view(key).substr(0, colon))) {
      departed_uploads.push_back(key);
    }
  }
  for (const std::string& key : departed_uploads) {
    cancel_transfer_control(room, key);
    drop_announced_upload(room, key);
  }

  std::vector<std::pair<std::string, SyncFile>> settled;
  std::vector<std::string> sender_gone;
  for (const auto& [key, delivery] : room.file_deliveries) {
    const bool sender_left = !fan_out_is_member(room, delivery.sender);
    bool target_waiting = false;
    for (const auto& [peer, progress] : delivery.targets) {
      if (!progress.complete && fan_out_is_member(room, peer)) target_waiting = true;
    }
    if (!sender_left && target_waiting) continue;
    if (sender_left) sender_gone.push_back(key);
    settled.emplace_back(key, delivery.file);
  }
  for (const std::string& key : sender_gone) cancel_transfer_control(room, key);
  for (const auto& [key, file] : settled) {
    release_delivery_hold(room, key, file);
    drop_announced_upload(room, key);
  }

  std::erase_if(room.live_sources, [&](const auto& entry) { return !fan_out_is_member(room, entry.first); });
  for (auto inbox = room.live_inboxes.begin(); inbox != room.live_inboxes.end();) {
    std::erase_if(inbox->second, [&](const auto& entry) { return !fan_out_is_member(room, entry.first); });
    if (!fan_out_is_member(room, inbox->first) || inbox->second.empty()) {
      inbox = room.live_inboxes.erase(inbox);
    } else {
      ++inbox;
    }
  }

  drop_stale_departed_members(room);
  fan_out_prune_queue(room);
}

}  // namespace tova::lan_sync
