// A small hosted room for the fan-out, member exchange and scope change tests: the host and two
// members, text records and files switched on, and the hub file tests' recording file table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/hub_files_fixture.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync::fan_out_fixture {

inline const std::string kHost = "00000000000000000000000000000001";
inline const std::string kAlice = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kBob = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string kCarol = "cccccccccccccccccccccccccccccccc";
inline const std::string kSha = std::string(64, 'a');

// The hub file tests' table: prepared files, named entries (holds and finished uploads), and
// every release and discard written down.
using RecordingFileTable = hub_files_test::FakeFileTable;

// Images, text pastes and files on; the default rule.
inline SyncScope text_and_file_scope() {
  SyncScope scope;
  scope.images = true;
  scope.paste = true;
  scope.paste_text = true;
  scope.files = true;
  scope.file_favorites = true;
  scope.file_groups = true;
  scope.paste_groups = true;
  return scope;
}

// The host, Alice and Bob (join numbers 0, 1, 2), all joined and exchanged before anything was
// sent.
inline HubRoom three_member_room(std::shared_ptr<RecordingFileTable> files = nullptr) {
  HubRoom room = new_hub_room(kHost, "Host", 5);
  room.scope = text_and_file_scope();
  sync_host_member_scope(room);
  room.join_count = 1;
  insert_room_member(room, kAlice, "Alice");
  room.join_count = 2;
  insert_room_member(room, kBob, "Bob");
  // Everyone has exchanged since the last join.
  for (auto& [peer, member] : room.members) member.epoch = room.join_count;
  room.file_table = files;
  return room;
}

inline SyncChange text_change(const std::string& key, bool created, std::string text = "hello") {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::PasteText;
  change.created = created;
  change.timestamp = 1'700'000'000'000;
  change.text = std::move(text);
  return change;
}

inline SyncChange file_change(const std::string& key, bool created) {
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::PathFile;
  change.created = created;
  change.timestamp = 1'700'000'000'000;
  change.file = SyncFile{"notes.txt", 12, kSha};
  return change;
}

// A marked-only rule that selects by favourite.
inline SelectionRule marked_favorites_rule() {
  SelectionRule rule = default_selection_rule();
  rule.marked_only = true;
  rule.favorites = true;
  return rule;
}

inline SyncOrganization selection_mark(bool selected, const SelectionRule& rule) {
  SyncOrganization organization;
  organization.selected = selected;
  organization.selection_rule = selection_rule_hash(rule);
  organization.selection_generation = 1;
  return organization;
}

// An open automatic file reservation of `owner` (its change without the file), under the room
// scope, with the favourite to deliver.
inline AutoFileReservation& open_reservation(HubRoom& room, const std::string& key, const std::string& owner,
                                             std::optional<bool> favorite) {
  AutoFileReservation reservation;
  reservation.reserved_change = file_change(key, true);
  reservation.reserved_change.file.reset();
  reservation.owner = owner;
  reservation.owner_rule = room.scope;
  reservation.favorite = favorite;
  return room.auto_files[key] = reservation;
}

// A queued event added by hand (sizes may be set beyond the change's own).
inline HubEvent queued_event(HubRoom& room, const SyncChange& change, const std::string& source, PeerSet recipients,
                             std::uint64_t size, bool one_time = false) {
  room.event_sequence += 1;
  room.queued_bytes += size;
  room.events.push_back(HubEvent{change, room.event_sequence, one_time, source, std::move(recipients), size});
  return room.events.back();
}

inline std::vector<std::string> event_keys(const HubRoom& room) {
  std::vector<std::string> keys;
  for (const HubEvent& event : room.events) keys.push_back(event.change.key);
  return keys;
}

}  // namespace tova::lan_sync::fan_out_fixture
