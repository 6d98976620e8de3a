#include "lan_sync/hub/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/fan_out_room_fixture.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/hub/scope_rules.h"

namespace tova::lan_sync {
namespace {

using namespace fan_out_fixture;

std::string alice_key(int n) { return kAlice + ":p" + std::to_string(n); }

TEST(FanOutChanges, TwoHundredChangesAreQueuedForEveryHolderAndTwoHundredOneAreRefused) {
  HubRoom room = three_member_room();
  std::vector<SyncChange> batch;
  for (int i = 0; i < 201; ++i) batch.push_back(text_change(alice_key(i), true));

  auto refused = fan_out_changes(room, kAlice, batch);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSyncTooManyChanges);
  EXPECT_TRUE(room.events.empty());
  EXPECT_TRUE(room.session_records.empty());

  batch.pop_back();
  ASSERT_TRUE(fan_out_changes(room, kAlice, batch).ok());
  ASSERT_EQ(room.events.size(), 200u);
  EXPECT_EQ(room.event_sequence, 200u);
  EXPECT_EQ(room.session_records.size(), 200u);
  const PeerSet everyone{kHost, kAlice, kBob};
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < room.events.size(); ++i) {
    EXPECT_EQ(room.events[i].sequence, i + 1);
    EXPECT_EQ(room.events[i].recipients, everyone);
    EXPECT_EQ(room.events[i].source, kAlice);
    EXPECT_EQ(room.events[i].size, sync_change_json_size(room.events[i].change));
    bytes += room.events[i].size;
  }
  EXPECT_EQ(room.queued_bytes, bytes);
  EXPECT_TRUE(room.members.at(kBob).known_records.contains(alice_key(0)));
}

// Each row: a good change first, then the one that fails; nothing of the batch may be applied.
TEST(FanOutChanges, ABatchWithOneBadChangeIsRefusedWholeWithThatChangesCode) {
  struct Row {
    const char* name;
    SyncChange bad;
    std::string_view code;
  };
  SyncChange other_origin = text_change(kBob + ":x", true);
  SyncChange same_key_twice = text_change(alice_key(0), true);
  SyncChange unknown_update = text_change(alice_key(9), false);
  SyncChange transfer = text_change(kAlice + ":transfer-abc", true);
  SyncChange kind_changed = text_change(alice_key(0), false);
  kind_changed.record_kind = SyncRecordKind::PasteImage;
  kind_changed.text.reset();
  kind_changed.favorite = true;
  SyncChange grouped = text_change(alice_key(5), true);
  grouped.group = TransferGroup{"g", "s", "name", 0, 1, std::nullopt};
  SyncChange long_key = text_change(kAlice + ":" + std::string(224, 'k'), true);
  SyncChange no_timestamp = text_change(alice_key(6), true);
  no_timestamp.timestamp.reset();
  SyncChange empty_update = text_change(alice_key(0), false);
  empty_update.text.reset();
  SyncChange bad_file_name = file_change(alice_key(7), true);
  bad_file_name.file->name = "notes/a.txt";
  const std::vector<Row> rows = {
      {"another peer's origin", other_origin, kSyncInvalidRecordOrigin},
      {"the same new key twice", same_key_twice, kSyncInvalidRecordOrigin},
      {"update of a record the sender does not hold", unknown_update, kSyncRecordOutsideSession},
      {"a transfer key", transfer, kSyncRecordOutsideSession},
      {"update under another kind", kind_changed, kSyncInvalidData},
      {"a transfer group", grouped, kSyncInvalidData},
      {"a key of 257 bytes", long_key, kSyncInvalidData},
      {"a created change without its time", no_timestamp, kSyncInvalidData},
      {"a file name with a slash", bad_file_name, kSyncFileInvalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HubRoom room = three_member_room();
    auto result = fan_out_changes(room, kAlice, {text_change(alice_key(0), true), row.bad});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.code);
    EXPECT_TRUE(room.events.empty());
    EXPECT_TRUE(room.session_records.empty());
    EXPECT_FALSE(room.members.at(kBob).known_records.contains(alice_key(0)));
  }

  // A creation followed by an update of the same key is one good batch; the content check's own
  // message comes back as it is.
  HubRoom room = three_member_room();
  ASSERT_TRUE(
      fan_out_changes(room, kAlice, {text_change(alice_key(0), true), text_change(alice_key(0), false, "b")}).ok());
  EXPECT_EQ(event_keys(room), (std::vector<std::string>{alice_key(0), alice_key(0)}));
  auto refused = fan_out_changes(room, kAlice, {empty_update});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("同步事件没有可应用的内容"), std::string::npos) << refused.error();
  EXPECT_EQ(room.events.size(), 2u);
}

TEST(FanOutChanges, SenderMustBeAMemberAndOnlyTheOriginCreatesAKnownKeyAgain) {
  HubRoom room = three_member_room();
  auto stranger = fan_out_changes(room, kCarol, {text_change(kCarol + ":1", true)});
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(), kSyncSessionExpired);

  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(1), true)}).ok());
  // Another member cannot create Alice's record, nor Alice twice in one batch.
  auto foreign = fan_out_changes(room, kBob, {text_change(alice_key(1), true)});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), kSyncInvalidRecordOrigin);
  auto twice = fan_out_changes(room, kAlice, {text_change(alice_key(2), true), text_change(alice_key(2), true)});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), kSyncInvalidRecordOrigin);
  // Alice offering her record again (after a lost host or an expiry) is taken.
  EXPECT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(1), true)}).ok());
  // Another member's update of a record it holds is fine.
  EXPECT_TRUE(fan_out_changes(room, kBob, {text_change(alice_key(1), false, "edited")}).ok());
  EXPECT_EQ(event_keys(room), (std::vector<std::string>{alice_key(1), alice_key(1), alice_key(1)}));
  EXPECT_EQ(room.session_records.size(), 1u);
}

TEST(FanOutChanges, ARecordOfferedAgainReachesEveryMemberWhateverTheRoomNoted) {
  HubRoom room = three_member_room();
  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(1), true)}).ok());
  // Carol comes back (a restarted host, a member that expired) after Alice's last exchange, and
  // Bob's note of the record went with a host that died.
  room.join_count = 3;
  insert_room_member(room, kCarol, "Carol");
  room.members.at(kBob).known_records.erase(alice_key(1));
  room.members.at(kAlice).epoch = 2;
  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(1), true)}).ok());
  ASSERT_EQ(room.events.size(), 2u);
  EXPECT_EQ(room.events[1].recipients, (PeerSet{kHost, kAlice, kBob, kCarol}));
  EXPECT_TRUE(room.events[1].change.created);
  for (const std::string& peer : {kHost, kAlice, kBob, kCarol})
    EXPECT_TRUE(room.members.at(peer).known_records.contains(alice_key(1))) << peer;
  // A new record reaches every member in the room, Carol too although she joined after Alice's
  // last exchange.
  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(2), true)}).ok());
  EXPECT_EQ(room.events[2].recipients, (PeerSet{kHost, kAlice, kBob, kCarol}));
}

TEST(FanOutChanges, PrecomputedChecksAreReportedAtTheirOwnSteps) {
  HubRoom room = three_member_room();
  std::vector<SyncChange> batch = {text_change(kBob + ":x", true)};
  std::vector<SyncChangeCheck> checks(1);
  checks[0].content_error = "数据格式错误：worked out before the lock";
  // The origin check comes before the content check.
  auto origin = fan_out_changes(room, kAlice, batch, std::nullopt, &checks);
  ASSERT_FALSE(origin.ok());
  EXPECT_EQ(origin.error(), kSyncInvalidRecordOrigin);

  batch = {text_change(alice_key(1), true)};
  auto content = fan_out_changes(room, kAlice, batch, std::nullopt, &checks);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error(), "数据格式错误：worked out before the lock");

  checks[0] = SyncChangeCheck{std::string(kSyncMessageTooLarge), std::nullopt, 0};
  auto shape = fan_out_changes(room, kAlice, batch, std::nullopt, &checks);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error(), kSyncMessageTooLarge);
  EXPECT_TRUE(room.events.empty());
}

// A room at its limit of session records forgets the ones nothing waits for instead of refusing
// what comes next; a change about a forgotten record still reaches every member that was there.
TEST(FanOutChanges, AFullRoomForgetsSettledRecordsAndStillRelaysTheirChanges) {
  HubRoom room = three_member_room();
  for (int i = 0; i < 10'000; ++i) {
    const std::string key = kHost + ":r" + std::to_string(i);
    room.session_records.emplace(key, static_cast<std::uint8_t>(SyncRecordKind::PasteText));
    room.members.at(kAlice).known_records.insert(key);
  }
  // One of them still has an event Bob has not taken: it is not forgotten.
  queued_event(room, text_change(kHost + ":r7", false, "waiting"), kHost, {kBob}, 10);

  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(1), true), text_change(alice_key(2), true)}).ok());
  EXPECT_TRUE(room.session_records.contains(alice_key(1)));
  EXPECT_TRUE(room.session_records.contains(kHost + ":r7"));
  EXPECT_FALSE(room.session_records.contains(kHost + ":r1"));
  EXPECT_FALSE(room.members.at(kAlice).known_records.contains(kHost + ":r1"));
  EXPECT_EQ(room.forgot_through, std::optional<std::uint64_t>(room.join_count));

  // Alice's edit of a forgotten record is no longer known to the room, yet it goes to everybody.
  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(kHost + ":r1", false, "edited")}).ok());
  EXPECT_EQ(room.events.back().change.key, kHost + ":r1");
  EXPECT_EQ(room.events.back().recipients, (PeerSet{kHost, kAlice, kBob}));
  // A key the room never knew is still refused while nothing was forgotten.
  HubRoom fresh = three_member_room();
  EXPECT_EQ(fan_out_changes(fresh, kAlice, {text_change(kHost + ":r1", false, "edited")}).error(),
            kSyncRecordOutsideSession);
}

TEST(FanOutChanges, QueueLimitCountsOnlyEventsSomeoneStillNeeds) {
  HubRoom room = three_member_room();
  // One event of 100,000,000 bytes that Bob has not taken yet.
  queued_event(room, text_change(kHost + ":big", true), kHost, {kBob}, 100'000'000);
  room.members.at(kAlice).cursor = room.event_sequence;
  const SyncChange large = text_change(alice_key(1), true, std::string(700'000, 'x'));

  auto full = fan_out_changes(room, kAlice, {large});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), kSyncQueueFull);
  EXPECT_EQ(room.events.size(), 1u);
  EXPECT_TRUE(room.session_records.empty());

  // Once Bob has passed it, the refresh before the limit test frees its bytes.
  room.members.at(kBob).cursor = room.event_sequence;
  ASSERT_TRUE(fan_out_changes(room, kAlice, {large}).ok());
  ASSERT_EQ(room.events.size(), 1u);
  EXPECT_EQ(room.events.front().change.key, alice_key(1));
  EXPECT_EQ(room.queued_bytes, room.events.front().size);
}

// A room knows who holds a record only from what passed through it: after a room switch or a
// host's restart the members and the host hold records the room never saw them take. An edit by
// a holder still reaches every member present (one that lacks the record notes it as wanted), so
// that no holder waits for a reconciliation to see it.
TEST(FanOutChanges, AnEditReachesEveryMemberPresentWhateverTheRoomNoted) {
  const struct {
    const char* name;
    std::vector<std::string> known;  // the members the room notes as holding the record
    std::string sender;
    PeerSet recipients;
  } cases[] = {
      {"only the sender noted", {kBob}, kBob, PeerSet{kHost, kAlice, kBob}},
      {"the sender and another member noted", {kAlice, kBob}, kBob, PeerSet{kHost, kAlice, kBob}},
      {"the host edits", {kHost}, kHost, PeerSet{kHost, kAlice, kBob}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubRoom room = three_member_room();
    const std::string key = kHost + ":old";
    room.session_records.emplace(key, static_cast<std::uint8_t>(SyncRecordKind::PasteText));
    for (const std::string& peer : c.known) room.members.at(peer).known_records.insert(key);
    const auto fanned = fan_out_changes(room, c.sender, {text_change(key, false, "edited")});
    ASSERT_TRUE(fanned.ok()) << fanned.error();
    ASSERT_EQ(room.events.size(), 1u);
    EXPECT_EQ(room.events[0].recipients, c.recipients);
  }
  // A departed member gets it only when the room noted it as holding the record: it reconciles
  // when it comes back.
  HubRoom room = three_member_room();
  const std::string key = kHost + ":old";
  room.session_records.emplace(key, static_cast<std::uint8_t>(SyncRecordKind::PasteText));
  room.members.at(kAlice).known_records.insert(key);
  keep_departed_member(room, kCarol, RoomMember{});
  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(key, false, "edited")}).ok());
  EXPECT_EQ(room.events.back().recipients, (PeerSet{kHost, kAlice, kBob}));
  room.departed.at(kCarol).member.known_records.insert(key);
  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(key, false, "again")}).ok());
  EXPECT_EQ(room.events.back().recipients, (PeerSet{kHost, kAlice, kBob, kCarol}));
}

TEST(FanOutChanges, RecordsReachEveryMemberInTheRoomAndAGivenEpochBoundsThem) {
  HubRoom room = three_member_room();
  room.join_count = 3;
  insert_room_member(room, kCarol, "Carol");
  // Alice last exchanged before Carol joined (epoch 2): her next record still reaches Carol.
  room.members.at(kAlice).epoch = 2;
  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(1), true)}).ok());
  ASSERT_EQ(room.events.size(), 1u);
  EXPECT_EQ(room.events[0].recipients, (PeerSet{kHost, kAlice, kBob, kCarol}));
  EXPECT_TRUE(room.members.at(kCarol).known_records.contains(alice_key(1)));

  // A batch with a given rule reaches the members that joined by its epoch.
  ASSERT_TRUE(fan_out_changes(room, kHost, {text_change(kHost + ":h", true)}, FanOutRule{room.scope, 2}).ok());
  EXPECT_EQ(room.events.back().recipients, (PeerSet{kHost, kAlice, kBob}));
}

TEST(FanOutChanges, ACreatedRecordOutsideTheRuleIsWithdrawnUntilAnnouncedAgainInsideIt) {
  HubRoom room = three_member_room();
  const SelectionRule rule = marked_favorites_rule();
  room.members.at(kAlice).selection_rule = rule;
  room.members.at(kAlice).effective_scope = scope_with_selection(room.scope, rule);

  ASSERT_TRUE(fan_out_changes(room, kAlice, {text_change(alice_key(1), true)}).ok());
  EXPECT_TRUE(room.events.empty());
  EXPECT_TRUE(room.session_records.contains(alice_key(1)));
  EXPECT_TRUE(room.withdrawn_keys.contains(alice_key(1)));

  SyncChange update = text_change(alice_key(1), false, "edited");
  update.organization = selection_mark(true, rule);
  ASSERT_TRUE(fan_out_changes(room, kAlice, {update}).ok());
  EXPECT_TRUE(room.events.empty()) << "updates of a withdrawn record stay back";

  SyncChange announced = text_change(alice_key(1), true, "edited");
  announced.organization = selection_mark(true, rule);
  ASSERT_TRUE(fan_out_changes(room, kAlice, {announced}).ok());
  EXPECT_FALSE(room.withdrawn_keys.contains(alice_key(1)));
  ASSERT_EQ(room.events.size(), 1u);
  EXPECT_TRUE(room.events[0].change.created);
  EXPECT_EQ(room.events[0].change.text, "edited");
}

TEST(FanOutChanges, ADeselectionEmptiesTheRecordsEarlierEventsAndStopsItsAutomaticFile) {
  auto files = std::make_shared<RecordingFileTable>();
  HubRoom room = three_member_room(files);
  const SelectionRule rule = marked_favorites_rule();
  room.members.at(kAlice).selection_rule = rule;
  room.members.at(kAlice).effective_scope = scope_with_selection(room.scope, rule);
  SyncChange selected = text_change(alice_key(1), true);
  selected.organization = selection_mark(true, rule);
  ASSERT_TRUE(fan_out_changes(room, kAlice, {selected}).ok());
  const std::string path_key = kAlice + ":path-1";
  room.file_deliveries[path_key] =
      FileDelivery{kAlice, SyncFile{"a", 1, kSha}, {{kBob, {kBob, std::nullopt, 0, false}}}};
  room.announced_uploads[path_key] = AnnouncedUpload{path_key, SyncFile{"a", 1, kSha}};
  room.session_records.emplace(path_key, 3);
  room.members.at(kAlice).known_records.insert(path_key);

  SyncChange deselected = text_change(alice_key(1), false);
  deselected.text.reset();
  deselected.organization = selection_mark(false, rule);
  SyncChange path_deselected;
  path_deselected.key = path_key;
  path_deselected.record_kind = SyncRecordKind::PathFile;
  path_deselected.organization = selection_mark(false, rule);
  ASSERT_TRUE(fan_out_changes(room, kAlice, {deselected, path_deselected}).ok());

  ASSERT_EQ(room.events.size(), 3u);
  EXPECT_TRUE(room.events[0].recipients.empty()) << "Bob never gets the selection he has not fetched";
  EXPECT_EQ(room.events[1].change.organization->selected, false);
  EXPECT_FALSE(room.events[1].recipients.empty());
  EXPECT_TRUE(room.transfer_controls.at(path_key).cancelled);
  EXPECT_EQ(files->released, (std::vector<std::string>{"delivery:" + path_key + ":" + kSha}));
  EXPECT_FALSE(room.announced_uploads.contains(path_key));
  EXPECT_EQ(files->discarded, (std::vector<std::string>{path_key + ":" + kSha}));
}

TEST(FanOutChanges, AChangeForAnOpenReservationTravelsWithItsFileInstead) {
  HubRoom room = three_member_room();
  const std::string key = kAlice + ":path-7";
  room.session_records.emplace(key, 3);
  room.members.at(kAlice).known_records.insert(key);
  open_reservation(room, key, kAlice, false);

  SyncChange update;
  update.key = key;
  update.record_kind = SyncRecordKind::PathFile;
  update.favorite = true;
  SyncOrganization organization;
  organization.group = GroupChange{SyncGroup{"path_ref:g1", "Work", 0, std::nullopt}};
  organization.tags = std::vector<std::string>{"t"};
  organization.note = "not taken over";
  update.organization = organization;
  ASSERT_TRUE(fan_out_changes(room, kAlice, {update}).ok());

  EXPECT_TRUE(room.events.empty());
  const AutoFileReservation& merged = room.auto_files.at(key);
  EXPECT_FALSE(merged.withdrawn);
  EXPECT_EQ(merged.favorite, true);
  ASSERT_TRUE(merged.organization.has_value());
  EXPECT_EQ(merged.organization->group, organization.group);
  EXPECT_FALSE(merged.organization->tags.has_value()) << "file tags are off in the room";
  EXPECT_FALSE(merged.organization->note.has_value());
}

TEST(FanOutChanges, FanOutAFileChangeNeedsItsPreparedFileAndTheSendersHold) {
  auto files = std::make_shared<RecordingFileTable>();
  HubRoom room = three_member_room(files);
  const SyncChange change = file_change(alice_key(1), true);

  auto unprepared = fan_out_changes(room, kAlice, {change});
  ASSERT_FALSE(unprepared.ok());
  EXPECT_EQ(unprepared.error(), kSyncFileNotReady);
  files->prepared[kSha] = RecordingFileTable::Prepared{*change.file, std::string(12, 'x')};
  files->entries.insert("local:" + kSha);  // the host's hold is not Alice's
  auto unheld = fan_out_changes(room, kAlice, {change});
  ASSERT_FALSE(unheld.ok());
  EXPECT_EQ(unheld.error(), kSyncFileNotReady);

  files->entries.insert(kAlice + ":" + kSha);
  ASSERT_TRUE(fan_out_changes(room, kAlice, {change}).ok());
  ASSERT_EQ(room.events.size(), 1u);
  const FileDelivery& delivery = room.file_deliveries.at(alice_key(1));
  EXPECT_EQ(delivery.sender, kAlice);
  EXPECT_EQ(delivery.targets.size(), 3u);
  EXPECT_TRUE(files->entries.contains("delivery:" + alice_key(1) + ":" + kSha));
}

TEST(RefreshFanOut, PrunesTheHeadUntilTheFirstEventAPresentRecipientStillNeeds) {
  HubRoom room = three_member_room();
  queued_event(room, text_change(kHost + ":1", true), kHost, {kAlice}, 10);
  queued_event(room, text_change(kHost + ":2", true), kHost, {kBob}, 20);
  queued_event(room, text_change(kHost + ":3", true), kHost, {kAlice}, 40);
  room.members.at(kAlice).cursor = 1;  // equal to the first event's sequence: taken
  room.members.at(kBob).cursor = 1;    // below the second's
  refresh_fan_out(room);
  EXPECT_EQ(event_keys(room), (std::vector<std::string>{kHost + ":2", kHost + ":3"}));
  EXPECT_EQ(room.queued_bytes, 60u);

  // A recipient that left is not waited for; an emptied event goes too.
  room.members.erase(kBob);
  room.events.back().recipients.clear();
  refresh_fan_out(room);
  EXPECT_TRUE(room.events.empty());
  EXPECT_EQ(room.queued_bytes, 0u);
}

TEST(RefreshFanOut, DropsWhatDepartedMembersLeaveBehind) {
  auto files = std::make_shared<RecordingFileTable>();
  HubRoom room = three_member_room(files);
  const SyncFile file{"a", 1, kSha};
  room.device_bindings[DeviceIdentity{1}] = kAlice;
  room.device_bindings[DeviceIdentity{2}] = kCarol;
  room.announced_uploads[kCarol + ":transfer-1"] = AnnouncedUpload{kCarol + ":transfer-1", file};
  room.announced_uploads[kAlice + ":transfer-2"] = AnnouncedUpload{kAlice + ":transfer-2", file};
  room.announced_uploads["no-colon"] = AnnouncedUpload{"no-colon", file};
  // From a departed sender; to a departed target only; to a present target still receiving.
  room.file_deliveries["d1"] = FileDelivery{kCarol, file, {{kBob, {kBob, std::nullopt, 0, false}}}};
  room.file_deliveries["d2"] =
      FileDelivery{kAlice, file, {{kCarol, {kCarol, std::nullopt, 0, false}}, {kBob, {kBob, std::nullopt, 1, true}}}};
  room.file_deliveries["d3"] = FileDelivery{kAlice, file, {{kBob, {kBob, std::nullopt, 0, false}}}};
  auto text = std::make_shared<const LiveText>(LiveText{1, "t", kCarol, "Carol"});
  room.live_sources[kCarol] = LiveTextSource{1, text};
  room.live_sources[kAlice] = LiveTextSource{1, text};
  room.live_inboxes[kBob][kCarol] = text;
  room.live_inboxes[kCarol][kAlice] = text;
  room.live_inboxes[kAlice][kBob] = text;

  refresh_fan_out(room);

  EXPECT_EQ(room.device_bindings.size(), 1u);
  EXPECT_TRUE(room.transfer_controls.at(kCarol + ":transfer-1").cancelled);
  EXPECT_FALSE(room.announced_uploads.contains(kCarol + ":transfer-1"));
  EXPECT_TRUE(room.announced_uploads.contains(kAlice + ":transfer-2"));
  EXPECT_TRUE(room.announced_uploads.contains("no-colon"));
  EXPECT_TRUE(room.transfer_controls.at("d1").cancelled);
  EXPECT_FALSE(room.transfer_controls.contains("d2")) << "a present sender's delivery is not cancelled";
  std::sort(files->released.begin(), files->released.end());
  EXPECT_EQ(files->released, (std::vector<std::string>{"delivery:d1:" + kSha, "delivery:d2:" + kSha}));
  EXPECT_EQ(room.file_deliveries.size(), 3u) << "entries stay for the receipts";
  EXPECT_FALSE(room.live_sources.contains(kCarol));
  EXPECT_TRUE(room.live_sources.contains(kAlice));
  EXPECT_FALSE(room.live_inboxes.contains(kBob)) << "emptied inbox";
  EXPECT_FALSE(room.live_inboxes.contains(kCarol)) << "departed target";
  EXPECT_TRUE(room.live_inboxes.contains(kAlice));
}

}  // namespace
}  // namespace tova::lan_sync
