/*
 * Applies scope patches to a room of host, Alice and Bob and checks how far one call reaches: the
 * room's scope, the members' scopes and rules, file deliveries, queued events, open reservations
 * and the queue's byte count. The tests fill the room's tables directly, then call
 * apply_room_scope_change with the peer that sends the patch. A switch acts on the whole room,
 * whereas a selection rule acts for its sender. Stopping a file shows in several tables at once,
 * so the tests look at its transfer control, withdrawn key, announced upload and hold together.
 */
#include "lan_sync/hub/scope_change.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/fan_out_room_fixture.h"
#include "lan_sync/hub/room.h"

namespace tova::lan_sync {
namespace {

using namespace fan_out_fixture;

// Deliveries and uploads share this one file, so the key alone tells them apart.
const SyncFile kFile{"a.txt", 3, kSha};

// An automatic file delivery of `sender` with one target still receiving, its announced upload
// and the hub's hold on it.
void add_delivery(HubRoom& room, RecordingFileTable& files, const std::string& key, const std::string& sender,
                  bool transfer = false, bool collected = false, bool marked = false, bool complete = false) {
  // The target is kBob whoever the sender is. With `complete` set he already has the file, which
  // leaves no target to cancel for.
  FileDelivery delivery{sender, kFile, {{kBob, TargetProgress{kBob, std::nullopt, 0, complete}}}};
  delivery.transfer_key = transfer;
  delivery.collected = collected;
  delivery.selection_mark = marked;
  room.file_deliveries[key] = delivery;
  room.announced_uploads[key] = AnnouncedUpload{key, kFile};
  // The hold's name is built from key and hash; the cancel test looks for the same string to see
  // that the hold was released.
  files.entries.insert("delivery:" + key + ":" + kSha);
}

// A key without a control record counts as not cancelled, and a record counts only when its
// cancelled flag is set.
bool cancelled(const HubRoom& room, const std::string& key) {
  const auto control = room.transfer_controls.find(key);
  return control != room.transfer_controls.end() && control->second.cancelled;
}

TEST(ApplyRoomScopeChange, AnEmptyPatchChangesNoRuleButMeasuresTheQueueAgain) {
  HubRoom room = three_member_room();
  // The sizes 999 and 5 are not the real JSON sizes, so the checks below pass only if the call
  // measures both events again, even though the patch is empty.
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 999);
  queued_event(room, text_change(kHost + ":transfer-1", true), kHost, {kAlice}, 5, /*one_time=*/true);
  const SyncScope before = room.scope;
  // `auto` makes a copy here; a reference would follow the member and compare the scope with
  // itself.
  const auto alice = room.members.at(kAlice).effective_scope;

  apply_room_scope_change(room, kAlice, ScopePatch{});

  EXPECT_EQ(room.scope, before);
  EXPECT_EQ(room.members.at(kAlice).effective_scope, alice);
  EXPECT_EQ(room.events[0].size, sync_change_json_size(room.events[0].change));
  EXPECT_EQ(room.events[1].size, sync_change_json_size(room.events[1].change)) << "one-time events are resized too";
  EXPECT_EQ(room.queued_bytes, room.events[0].size + room.events[1].size);
}

TEST(ApplyRoomScopeChange, SwitchesMergeIntoTheRoomAndOnlyNarrowMemberScopes) {
  HubRoom room = three_member_room();
  ScopePatch patch;
  // A field left unset in the patch means no change, which is different from setting it to false.
  patch.paste_text = false;  // off
  patch.ocr = true;          // on in the room, not yet in any member's scope
  apply_room_scope_change(room, kBob, patch);

  EXPECT_FALSE(room.scope.paste_text);
  EXPECT_TRUE(room.scope.ocr);
  EXPECT_TRUE(room.scope.paste) << "switches the patch leaves alone stay";
  // The loop covers the host and the sending peer too. Turning paste_text off narrows each member
  // at once, but turning ocr on in the room widens none of them, not even kBob who asked for it.
  for (const auto& [peer, member] : room.members) {
    SCOPED_TRACE(peer);
    EXPECT_FALSE(member.effective_scope.paste_text);
    EXPECT_FALSE(member.effective_scope.ocr);
    EXPECT_TRUE(member.effective_scope.paste);
  }
}

TEST(ApplyRoomScopeChange, ANewRuleGoesToItsPeerAndIsDroppedForAStranger) {
  HubRoom room = three_member_room();
  const SelectionRule rule = marked_favorites_rule();
  ScopePatch patch;
  patch.selection = rule;

  // kCarol is not a member, so the rule has nowhere to go. It must not fall through to the room or
  // to another member.
  apply_room_scope_change(room, kCarol, patch);
  EXPECT_EQ(room.scope.selection, default_selection_rule());
  EXPECT_EQ(room.members.at(kAlice).selection_rule, default_selection_rule());

  apply_room_scope_change(room, kAlice, patch);
  EXPECT_EQ(room.members.at(kAlice).selection_rule, rule);
  EXPECT_EQ(room.members.at(kAlice).effective_scope.selection, rule) << "the changed peer takes its new rule";
  EXPECT_EQ(room.members.at(kBob).selection_rule, default_selection_rule());
  EXPECT_EQ(room.members.at(kBob).effective_scope.selection, default_selection_rule());

  // From the host the same patch also sets the room's own rule, which Alice's patch above leaves
  // at the default.
  apply_room_scope_change(room, kHost, patch);
  EXPECT_EQ(room.scope.selection, rule);
  EXPECT_EQ(room.members.at(kHost).effective_scope.selection, rule);
}

TEST(ApplyRoomScopeChange, AMembersNewRuleCancelsItsAutomaticDeliveriesButNotItsTransfers) {
  auto files = std::make_shared<RecordingFileTable>();
  HubRoom room = three_member_room(files);
  // Four deliveries that differ from the first in one respect each: a transfer, another sender,
  // and a target that is already complete. Alice's new rule may stop path-1 alone.
  add_delivery(room, *files, kAlice + ":path-1", kAlice);
  add_delivery(room, *files, kAlice + ":transfer-1", kAlice, /*transfer=*/true);
  add_delivery(room, *files, kBob + ":path-2", kBob);
  add_delivery(room, *files, kAlice + ":path-3", kAlice, false, false, false, /*complete=*/true);
  ScopePatch patch;
  patch.selection = marked_favorites_rule();

  apply_room_scope_change(room, kAlice, patch);

  EXPECT_TRUE(cancelled(room, kAlice + ":path-1"));
  EXPECT_TRUE(room.withdrawn_keys.contains(kAlice + ":path-1"));
  EXPECT_FALSE(room.announced_uploads.contains(kAlice + ":path-1"));
  EXPECT_FALSE(files->entries.contains("delivery:" + kAlice + ":path-1:" + kSha));
  EXPECT_FALSE(cancelled(room, kAlice + ":transfer-1"));
  EXPECT_FALSE(cancelled(room, kBob + ":path-2"));
  EXPECT_FALSE(cancelled(room, kAlice + ":path-3")) << "every target already has the file";

  // The same rule again is no change: nothing more is cancelled.
  add_delivery(room, *files, kAlice + ":path-4", kAlice);
  apply_room_scope_change(room, kAlice, patch);
  EXPECT_FALSE(cancelled(room, kAlice + ":path-4"));
}

TEST(ApplyRoomScopeChange, FilesOffCancelsAutomaticDeliveriesForGood) {
  auto files = std::make_shared<RecordingFileTable>();
  HubRoom room = three_member_room(files);
  add_delivery(room, *files, kBob + ":path-1", kBob);
  add_delivery(room, *files, kBob + ":transfer-9", kBob, /*transfer=*/true);
  ScopePatch off;
  off.files = false;
  // The patch comes from the host and the delivery from kBob: a switch turned off stops automatic
  // deliveries whoever sends them, while a transfer goes on.
  apply_room_scope_change(room, kHost, off);
  EXPECT_TRUE(cancelled(room, kBob + ":path-1"));
  EXPECT_TRUE(room.withdrawn_keys.contains(kBob + ":path-1"));
  EXPECT_FALSE(cancelled(room, kBob + ":transfer-9"));

  // Turning files on again does not revive the delivery: its control stays cancelled and its key
  // stays withdrawn.
  ScopePatch on;
  on.files = true;
  apply_room_scope_change(room, kHost, on);
  EXPECT_TRUE(cancelled(room, kBob + ":path-1"));
  EXPECT_TRUE(room.withdrawn_keys.contains(kBob + ":path-1"));
}

TEST(ApplyRoomScopeChange, CollectedFilesStopWithTheirSwitchUnlessSelectionMarked) {
  auto files = std::make_shared<RecordingFileTable>();
  HubRoom room = three_member_room(files);
  // Switched on first, so that the patch is a real change from on to off.
  room.scope.file_clipboard_collected = true;
  // Only a delivery that is collected and not selection-marked depends on this switch. The mark
  // keeps path-2 going, and path-3 was not collected at all.
  add_delivery(room, *files, kBob + ":path-1", kBob, false, /*collected=*/true, /*marked=*/false);
  add_delivery(room, *files, kBob + ":path-2", kBob, false, /*collected=*/true, /*marked=*/true);
  add_delivery(room, *files, kBob + ":path-3", kBob, false, /*collected=*/false, /*marked=*/false);
  ScopePatch patch;
  patch.file_clipboard_collected = false;
  apply_room_scope_change(room, kHost, patch);
  EXPECT_TRUE(cancelled(room, kBob + ":path-1"));
  EXPECT_FALSE(cancelled(room, kBob + ":path-2"));
  EXPECT_FALSE(cancelled(room, kBob + ":path-3"));
}

TEST(ApplyRoomScopeChange, QueuedEventsAreFilteredByTheirSourcesScope) {
  HubRoom room = three_member_room();
  // Carries both a group and text, so the two switches turned off below each have something to
  // strip from it.
  SyncChange grouped = text_change(kAlice + ":1", false);
  SyncOrganization organization;
  organization.group = GroupChange{SyncGroup{"paste:g", "G", 0, std::nullopt}};
  grouped.organization = organization;
  queued_event(room, grouped, kAlice, {kBob}, 1);
  queued_event(room, text_change(kAlice + ":2", true), kAlice, {kBob}, 1);
  queued_event(room, text_change(kAlice + ":transfer-1", true), kAlice, {kBob}, 1, /*one_time=*/true);

  ScopePatch patch;
  patch.paste_groups = false;
  patch.paste_text = false;
  // kBob sends the patch, but the events are kAlice's: they are tested against her scope, which
  // the room's switches have just narrowed.
  apply_room_scope_change(room, kBob, patch);

  // An event that loses its recipients keeps its place in the queue, so the indexes 0 to 2 still
  // name the same events.
  EXPECT_TRUE(room.events[0].recipients.empty());
  EXPECT_FALSE(room.events[0].change.organization.has_value());
  EXPECT_FALSE(room.events[0].change.text.has_value());
  EXPECT_TRUE(room.events[1].recipients.empty());
  EXPECT_EQ(room.events[2].recipients, PeerSet{kBob}) << "a routed transfer is not filtered";
  EXPECT_TRUE(room.events[2].change.text.has_value());
  // Sizes must be measured after the filter has stripped the changes; the earlier order would
  // leave sizes and queued_bytes counting removed content.
  std::uint64_t total = 0;
  for (const HubEvent& event : room.events) {
    EXPECT_EQ(event.size, sync_change_json_size(event.change));
    total += event.size;
  }
  EXPECT_EQ(room.queued_bytes, total);
}

TEST(ApplyRoomScopeChange, OpenReservationsAreTestedAgainUnderTheirOwnersScope) {
  auto files = std::make_shared<RecordingFileTable>();
  HubRoom room = three_member_room(files);
  const std::string open_key = kAlice + ":path-1";
  const std::string ready_key = kAlice + ":path-2";
  for (const std::string& key : {open_key, ready_key}) {
    SyncOrganization organization;
    organization.group = GroupChange{SyncGroup{"path_ref:g", "G", 0, std::nullopt}};
    open_reservation(room, key, kAlice, true).organization = organization;
    room.announced_uploads[key] = AnnouncedUpload{key, kFile};
  }
  // The fingerprint makes this reservation ready. The other has none and stays open, which is what
  // lets a later scope change touch it.
  room.auto_files.at(ready_key).fingerprint = std::string(64, 'f');

  ScopePatch keep;
  // With files still on, these two switches remove the favorite and the group but leave the
  // reservation itself in force.
  keep.file_favorites = false;
  keep.file_groups = false;
  apply_room_scope_change(room, kBob, keep);
  const AutoFileReservation& open = room.auto_files.at(open_key);
  EXPECT_FALSE(open.withdrawn);
  EXPECT_FALSE(open.favorite.has_value());
  EXPECT_FALSE(open.organization.has_value()) << "nothing of the organisation is left to deliver";
  EXPECT_EQ(room.auto_files.at(ready_key).favorite, true) << "a ready reservation is not touched";

  ScopePatch off;
  off.files = false;
  apply_room_scope_change(room, kBob, off);
  // The withdrawn reservation keeps its entry in auto_files with the flag set, and its key and
  // upload are dealt with alongside. The ready one keeps its announced upload even with files off.
  EXPECT_TRUE(room.auto_files.at(open_key).withdrawn);
  EXPECT_TRUE(room.withdrawn_keys.contains(open_key));
  EXPECT_FALSE(room.announced_uploads.contains(open_key));
  EXPECT_FALSE(room.auto_files.at(ready_key).withdrawn);
  EXPECT_TRUE(room.announced_uploads.contains(ready_key));
}

}  // namespace
}  // namespace tova::lan_sync
