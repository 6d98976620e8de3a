/*
 * Checks how announcements of file records become reservations before their files exist. A batch
 * is taken whole or not at all, so the refusal tests also look for leftovers in the room. An
 * accepted new record is entered in auto_files, in session_records and in the known_records of its
 * owner and targets, and these entries decide how a later announcement of the same key is treated.
 * The sender's rule settles whether the reservation starts withdrawn and which favourite and
 * organisation it keeps for delivery.
 */
#include "lan_sync/hub/auto_files/reserve.h"

#include "auto_files_fixture.h"
#include "lan_sync/hub/scope_rules.h"

namespace tova::lan_sync::hub_files_test {
namespace {

using AutoFileReserveTest = AutoFileTest;

// Starts from a valid announcement and spoils it in one way per case. A wrong shape gives
// kSyncInvalidData; a key that is not a path key of the sender gives kSyncInvalidRecordOrigin.
TEST_F(AutoFileReserveTest, RefusesWhatIsNoReservation) {
  SyncChange empty_rest = path_announcement(kA, "");
  SyncChange not_created = path_announcement(kA);
  not_created.created = false;
  SyncChange no_time = path_announcement(kA);
  no_time.timestamp.reset();
  SyncChange paste = path_announcement(kA);
  paste.record_kind = SyncRecordKind::PasteText;
  SyncChange text = path_announcement(kA);
  text.text = "body";
  // The key still begins with A's path prefix, so the prefix alone does not make it acceptable.
  SyncChange transfer = path_announcement(kA, "x:transfer-1");
  struct Case {
    const char* name;
    SyncChange change;
    std::string_view expected;
  };
  const Case cases[] = {
      {"nothing after the prefix", empty_rest, kSyncInvalidData},
      {"already carrying its file", with_file(path_announcement(kA)), kSyncInvalidData},
      {"not created", not_created, kSyncInvalidData},
      {"no timestamp", no_time, kSyncInvalidData},
      {"not a path reference", paste, kSyncInvalidData},
      {"carrying a text", text, kSyncInvalidData},
      {"a transfer key", transfer, kSyncInvalidData},
      {"another peer's key", path_announcement(kB), kSyncInvalidRecordOrigin},
      {"not a path key", [] {
         // The owner is right and the kind is still PathFile; only the key lacks the path part.
         SyncChange c = path_announcement(kA);
         c.key = kA + ":paste-1";
         return c;
       }(), kSyncInvalidRecordOrigin},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(reserve(kA, {c.change})), c.expected) << c.name;
  // No case may leave a trace, since they all run against the same room.
  EXPECT_TRUE(room_.auto_files.empty());
  EXPECT_TRUE(room_.session_records.empty());
}

TEST_F(AutoFileReserveTest, RefusesNonMembersAndOversizedBatches) {
  // Even an empty batch is refused for a peer that is no member.
  EXPECT_EQ(error_of(reserve("e4444444444444444444444444444444", {})), kSyncSessionExpired);
  std::vector<SyncChange> batch;
  // The index keeps the keys distinct, as a repeated key would be refused for another reason. The
  // 201 changes are one too many; with the last removed, 200 pass.
  for (int i = 0; i < 201; ++i) batch.push_back(path_announcement(kA, std::to_string(i)));
  EXPECT_EQ(error_of(reserve(kA, batch)), kSyncTooManyChanges);
  batch.pop_back();
  EXPECT_EQ(error_of(reserve(kA, batch)), "ok");
  EXPECT_EQ(room_.auto_files.size(), 200u);
}

TEST_F(AutoFileReserveTest, NewRecordGoesToEveryMemberInTheRoom) {
  // A's epoch now ends at B's join, before C's. C is a target all the same, so the epoch in A's
  // member entry does not narrow the targets of a new record.
  room_.members.at(kA).epoch = room_.members.at(kB).join_number;  // C joined after A's exchange
  auto result = reserve(kA, {path_announcement(kA)});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->peer_id, kA);
  const std::string key = kA + ":path-doc";
  const AutoFileReservation& reservation = room_.auto_files.at(key);
  EXPECT_EQ(reservation.owner, kA);
  EXPECT_EQ(reservation.targets, (PeerSet{kHost, kB, kC}));
  EXPECT_FALSE(reservation.withdrawn);
  EXPECT_FALSE(reservation.fingerprint);
  EXPECT_EQ(room_.session_records.at(key), static_cast<std::uint8_t>(SyncRecordKind::PathFile));
  // The owner is marked as knowing the record along with the targets; a later announcement of a
  // known record depends on these marks.
  for (const std::string& peer : {kA, kHost, kB, kC})
    EXPECT_TRUE(room_.members.at(peer).known_records.contains(key)) << peer;
  // A reservation queues nothing: the change travels with its file.
  EXPECT_TRUE(room_.events.empty());
}

TEST_F(AutoFileReserveTest, SameAnnouncementTwiceKeepsOneReservation) {
  ASSERT_TRUE(reserve(kA, {path_announcement(kA)}).ok());
  // A copy, not a reference, so that a change made by the second call would show.
  const AutoFileReservation before = room_.auto_files.at(kA + ":path-doc");
  ASSERT_TRUE(reserve(kA, {path_announcement(kA)}).ok());
  EXPECT_EQ(room_.auto_files.size(), 1u);
  EXPECT_EQ(room_.auto_files.at(kA + ":path-doc").targets, before.targets);
}

// Both announcements carry generation 2, so the changed timestamp is refused and the stored change
// stays as first announced.
TEST_F(AutoFileReserveTest, DifferentAnnouncementNeedsANewerSelection) {
  SyncChange first = path_announcement(kA);
  first.organization = selection_mark(2);
  ASSERT_TRUE(reserve(kA, {first}).ok());

  SyncChange other = first;
  other.timestamp = 5;
  EXPECT_EQ(error_of(reserve(kA, {other})), kSyncTransferChanged);
  other.organization->selection_generation = 2;  // not newer
  EXPECT_EQ(error_of(reserve(kA, {other})), kSyncTransferChanged);
  EXPECT_EQ(room_.auto_files.at(first.key).reserved_change, first);
}

TEST_F(AutoFileReserveTest, AnotherMemberCannotAnnounceTheKey) {
  ASSERT_TRUE(reserve(kA, {path_announcement(kA)}).ok());
  // The key names its owner, so the announcement of anyone else is refused on its origin.
  EXPECT_EQ(error_of(reserve(kB, {path_announcement(kA)})), kSyncInvalidRecordOrigin);
}

// Repeating an announcement in a second batch is accepted, but inside one batch the repeated key
// refuses the whole batch, its first entry included.
TEST_F(AutoFileReserveTest, DuplicateNewKeyInOneBatchIsRefused) {
  EXPECT_EQ(error_of(reserve(kA, {path_announcement(kA), path_announcement(kA)})), kSyncInvalidRecordOrigin);
  EXPECT_TRUE(room_.auto_files.empty());
}

// The first change would be accepted alone. It comes before the bad one, so nothing may be written
// until the whole batch has been checked.
TEST_F(AutoFileReserveTest, RefusedBatchReservesNothing) {
  EXPECT_EQ(error_of(reserve(kA, {path_announcement(kA, "one"), path_announcement(kB, "two")})),
            kSyncInvalidRecordOrigin);
  EXPECT_TRUE(room_.auto_files.empty());
  EXPECT_TRUE(room_.session_records.empty());
  EXPECT_FALSE(room_.members.at(kA).known_records.contains(kA + ":path-one"));
}

// At the limit, settled records make room; records that files still wait for do not.
TEST_F(AutoFileReserveTest, SessionRecordLimitForgetsOnlySettledRecords) {
  // These 9,999 records and the 2 new ones make 10,001, over the limit. No reservation names the
  // old ones, so they are all forgotten and 2 remain.
  for (int i = 0; i < 9'999; ++i) room_.session_records["x:" + std::to_string(i)] = 1;
  EXPECT_EQ(error_of(reserve(kA, {path_announcement(kA, "1"), path_announcement(kA, "2")})), "ok");
  EXPECT_EQ(room_.auto_files.size(), 2u);
  EXPECT_EQ(room_.session_records.size(), 2u);

  // Every record a reservation names stays: a room full of them refuses one more.
  room_.session_records.clear();
  room_.auto_files.clear();
  for (int i = 0; i < 10'000; ++i) {
    const std::string key = "x:" + std::to_string(i);
    room_.session_records[key] = 1;
    // The reservation's key is what ties it to the record, so its contents can stay at their
    // defaults.
    room_.auto_files[key] = AutoFileReservation{};
  }
  EXPECT_EQ(error_of(reserve(kA, {path_announcement(kA, "3")})), kSyncSessionLimit);
}

// The call succeeds although the rule sends no files. The record still enters the session, and the
// withdrawal is noted both on the reservation and in withdrawn_keys.
TEST_F(AutoFileReserveTest, OutsideTheOwnersRuleIsRecordedButWithdrawn) {
  room_.scope.files = false;
  ASSERT_TRUE(reserve(kA, {path_announcement(kA)}).ok());
  const std::string key = kA + ":path-doc";
  EXPECT_TRUE(room_.auto_files.at(key).withdrawn);
  EXPECT_TRUE(room_.withdrawn_keys.contains(key));
  EXPECT_TRUE(room_.session_records.contains(key));
}

// Builds a record the session already knows, with no reservation, held by A and C but not by B or
// the host. It can be announced again only with a fitting selection mark, and then goes to C
// alone.
TEST_F(AutoFileReserveTest, KnownRecordSelectedAgainGoesToTheMembersThatHoldIt) {
  const std::string key = kA + ":path-doc";
  room_.session_records[key] = static_cast<std::uint8_t>(SyncRecordKind::PathFile);
  for (const std::string& peer : {kA, kC}) room_.members.at(peer).known_records.insert(key);
  // Leftovers of an earlier cancellation, put in place so that the test can see them cleared.
  room_.withdrawn_keys.insert(key);
  room_.transfer_controls[key] = HubTransferControl{.paused = false, .cancelled = true};

  // A marked-only rule under which the record carries its selection mark.
  SelectionRule marked = default_selection_rule();
  marked.marked_only = true;
  marked.favorites = true;

  // Carries no organisation and so no selection mark, which a known record needs.
  SyncChange unselected = path_announcement(kA);
  EXPECT_EQ(error_of(reserve(kA, {unselected})), kSyncInvalidRecordOrigin);
  SyncChange reselected = path_announcement(kA);
  reselected.organization = selection_mark(1, marked);
  EXPECT_EQ(error_of(reserve(kB, {path_announcement(kB)})), "ok");  // B's own record is unrelated
  // The mark does not help while A itself is not listed as holding the record.
  room_.members.at(kA).known_records.erase(key);
  EXPECT_EQ(error_of(reserve(kA, {reselected})), kSyncInvalidRecordOrigin);
  room_.members.at(kA).known_records.insert(key);

  // Puts the rule the mark was made with into both places of A's member entry, so that the mark
  // and A's current selection agree.
  room_.members.at(kA).selection_rule = marked;
  room_.members.at(kA).effective_scope.selection = marked;
  ASSERT_EQ(error_of(reserve(kA, {reselected})), "ok");
  const AutoFileReservation& reservation = room_.auto_files.at(key);
  EXPECT_EQ(reservation.targets, (PeerSet{kC}));
  EXPECT_FALSE(reservation.withdrawn);
  // An earlier cancellation of the record's file no longer applies.
  EXPECT_FALSE(room_.withdrawn_keys.contains(key));
  EXPECT_FALSE(room_.transfer_controls.contains(key));
}

TEST_F(AutoFileReserveTest, FavouriteTravelsOnlyWhenTheRuleSendsFileFavourites) {
  SyncChange change = path_announcement(kA);
  change.favorite = true;
  ASSERT_TRUE(reserve(kA, {change}).ok());
  EXPECT_EQ(room_.auto_files.at(change.key).favorite, true);

  // The first record is already reserved, so the changed scope is tried on a new key. The
  // favourite is then left unset, which is not the same as false.
  room_.scope.file_favorites = false;
  SyncChange second = path_announcement(kA, "two");
  second.favorite = true;
  ASSERT_TRUE(reserve(kA, {second}).ok());
  EXPECT_FALSE(room_.auto_files.at(second.key).favorite.has_value());
}

// Switching off file notes takes the note away and leaves the pins. The trimming is done on a
// separate copy, because the later report of the file is compared with the announcement as it was
// made.
TEST_F(AutoFileReserveTest, OrganisationToDeliverIsTrimmedToTheRule) {
  room_.scope.file_notes = false;
  SyncChange change = path_announcement(kA);
  change.organization = SyncOrganization{.pins = SyncPins{true, false, false}, .note = "private"};
  ASSERT_TRUE(reserve(kA, {change}).ok());
  const AutoFileReservation& reservation = room_.auto_files.at(change.key);
  ASSERT_TRUE(reservation.organization);
  EXPECT_FALSE(reservation.organization->note);
  EXPECT_EQ(reservation.organization->pins, (SyncPins{true, false, false}));
  // The reserved change itself is kept as announced.
  EXPECT_EQ(reservation.reserved_change, change);
}

TEST_F(AutoFileReserveTest, HostReservesUnderTheGivenRule) {
  // The room's own scope still sends files, so the withdrawal below can come only from the rule
  // passed in.
  SyncScope no_files = room_.scope;
  no_files.files = false;
  auto result = reserve_auto_file_changes(room_, kHost, {path_announcement(kHost)}, FanOutRule{no_files, 1});
  ASSERT_TRUE(result.ok()) << result.error();
  const AutoFileReservation& reservation = room_.auto_files.at(kHost + ":path-doc");
  EXPECT_TRUE(reservation.withdrawn);
  // Epoch 1: only A had joined by then.
  EXPECT_EQ(reservation.targets, (PeerSet{kA}));
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
