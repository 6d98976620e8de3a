/*
 * Applies one peer's scope patch to the room, then brings what the hub already holds into line
 * with it. apply_room_scope_change stores the new rule and switches first, because the steps after
 * it read them back from the room, directly or through member_answer_scope. Whether the peer's
 * rule really changed is worked out once and handed to the delivery and member steps.
 */
#include "lan_sync/hub/scope_change.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_rules.h"
#include "lan_sync/hub/transfers.h"

namespace tova::lan_sync {

namespace {

// Stores the peer's new rule; whether it differs from the one its answers carried.
bool scope_change_replace_rule(HubRoom& room, const std::string& peer_id, const SelectionRule& rule) {
  // Compared before the store, since member_answer_scope reads the rule being replaced. For a peer
  // that is neither host nor member the comparison is with the default rule, so the result can be
  // true although nothing is stored.
  const bool changed = member_answer_scope(room, peer_id).selection != rule;
  if (peer_id == room.host_peer_id) {
    room.scope.selection = rule;
  } else if (auto member = room.members.find(peer_id); member != room.members.end()) {
    member->second.selection_rule = rule;
  }
  return changed;
}

// Open reservations are tested again under their owner's current scope.
void scope_change_recheck_reservations(HubRoom& room) {
  std::vector<std::string> withdrawn;
  for (auto& [key, reservation] : room.auto_files) {
    if (reservation.fingerprint) continue;
    // Narrowing accumulates: a switch that was off once stays off for this reservation even when
    // the room turns it on again, and a rule other than the reserved one becomes the fallback
    // rule.
    reservation.owner_rule =
        combine_sending_rules(reservation.owner_rule, member_answer_scope(room, reservation.owner));
    if (!reservation.owner_rule.file_favorites) reservation.favorite.reset();
    // The copy carries the waiting organization so that the receive rule can trim it, and only
    // that part is kept. Withdrawal is decided on reserved_change itself.
    SyncChange copy = reservation.reserved_change;
    copy.organization = reservation.organization;
    const bool allowed = change_matches_scope(reservation.owner_rule, copy);
    apply_receive_rule_to_change(reservation.owner_rule, copy, allowed);
    reservation.organization = std::move(copy.organization);
    if (!change_matches_scope(reservation.owner_rule, reservation.reserved_change)) {
      reservation.withdrawn = true;
      room.withdrawn_keys.insert(key);
      withdrawn.push_back(key);
    }
  }
  // Done after the loop, so that nothing it changes in the room can disturb the iteration.
  for (const std::string& key : withdrawn) drop_announced_upload(room, key);
}

// Automatic file deliveries the new scope excludes stop; routed transfers are never touched.
void scope_change_cancel_deliveries(HubRoom& room, const std::string& peer_id, bool selection_changed) {
  std::vector<std::string> cancelled;
  for (const auto& [key, delivery] : room.file_deliveries) {
    if (delivery.transfer_key) continue;
    // With files on and file_clipboard_collected off, a collected delivery stops unless it carries
    // a selection mark.
    const bool excluded = (selection_changed && delivery.sender == peer_id) || !room.scope.files ||
                          (delivery.collected && !delivery.selection_mark && !room.scope.file_clipboard_collected);
    if (!excluded) continue;
    // A delivery with every target complete, or with no targets, is left as it is.
    bool unfinished = false;
    for (const auto& [target, progress] : delivery.targets) {
      if (!progress.complete) unfinished = true;
    }
    if (!unfinished) continue;
    cancel_transfer_control(room, key);
    room.withdrawn_keys.insert(key);
    release_delivery_hold(room, key, delivery.file);
    cancelled.push_back(key);
  }
  for (const std::string& key : cancelled) drop_announced_upload(room, key);
}

void scope_change_narrow_members(HubRoom& room, const std::string& peer_id, bool selection_changed) {
  for (auto& [id, member] : room.members) {
    SyncScope computed = id == room.host_peer_id ? room.scope : scope_with_selection(room.scope, member.selection_rule);
    // Starts the peer afresh from its new rule. Combining the old scope with it would find two
    // different rules and leave the fallback in place of the one just chosen.
    if (id == peer_id && selection_changed) member.effective_scope = computed;
    member.effective_scope = combine_sending_rules(member.effective_scope, std::move(computed));
  }
}

// Queued changes are trimmed to their origin's scope again and measured again.
void scope_change_refilter_queue(HubRoom& room) {
  room.queued_bytes = 0;
  std::map<std::string, SyncScope, std::less<>> source_scopes;
  for (HubEvent& event : room.events) {
    if (!event.one_time) {
      auto known = source_scopes.find(event.source);
      if (known == source_scopes.end()) {
        known = source_scopes.emplace(event.source, member_answer_scope(room, event.source)).first;
      }
      const SyncScope& source = known->second;
      if (!apply_receive_rule_to_change(source, event.change, change_matches_scope(source, event.change))) {
        // The event stays in the queue without recipients, so its size still counts in
        // queued_bytes.
        event.recipients.clear();
      }
    }
    event.size = sync_change_json_size(event.change);
    room.queued_bytes += event.size;
  }
}

}  // namespace

void apply_room_scope_change(HubRoom& room, const std::string& peer_id, const ScopePatch& patch) {
  const bool selection_changed = patch.selection && scope_change_replace_rule(room, peer_id, *patch.selection);
  // The merge gets the switches only: a member's rule belongs to its own record, and the host's is
  // already in room.scope.
  ScopePatch switches = patch;
  switches.selection.reset();
  room.scope = apply_scope_patch(room.scope, switches);
  scope_change_recheck_reservations(room);
  scope_change_cancel_deliveries(room, peer_id, selection_changed);
  scope_change_narrow_members(room, peer_id, selection_changed);
  scope_change_refilter_queue(room);
}

}  // namespace tova::lan_sync
