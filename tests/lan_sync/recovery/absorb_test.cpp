/*
 * Checks how a recovery view received from another group member is taken into the remembered room.
 * Each test passes a view and the address its sender was seen at to answer_group_recovery_request,
 * then compares the room in memory, the document on disk, the peer table and the number of saves.
 * An accepted view updates members and the peer table, while a refused one must leave everything
 * as it was. The final test covers recovery_room_is_current, which tells whether a room id and
 * generation still match the loaded state.
 */
#include "lan_sync/recovery/absorb.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lan_sync/codes.h"
#include "lan_sync/recovery/recovery_answer_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;

const SyncPeerAddress kSenderSeenAt = SyncPeerAddress::v4({192, 168, 5, 77}, 50'000);
// Same host as above, but with the port the view gives for recovery. Port 50'000 is just where the
// connection came from, so storing it would leave an address nobody can call back.
const SyncPeerAddress kSenderRecoveryAt = SyncPeerAddress::v4({192, 168, 5, 77}, 41'001);

class AbsorbRecoveryView : public RecoveryAnswerFixture {
 protected:
  // The defaults stand for a call that is not explicit; tests of explicit calls pass the
  // generation they captured.
  Status<> absorb(const View& view, const SyncPeerAddress& peer = kSenderSeenAt, bool explicit_call = false,
                  std::uint64_t generation = 0) {
    return answer_group_recovery_request(*state_, view, peer, explicit_call, generation);
  }
};

TEST_F(AbsorbRecoveryView, TheSenderIsStoredAtTheAddressItWasReachedAtWithItsRecoveryPort) {
  // The default view passes all checks, so each test changes just the part it is about.
  View view = member_test_view();
  // What the sender says about its own addresses is never believed.
  view.member.addresses = {SyncPeerAddress::v4({10, 0, 0, 1}, 7000), SyncPeerAddress::v4({10, 0, 0, 2}, 7001)};
  ASSERT_TRUE(absorb(view));

  const std::vector<SyncPeerAddress> expected{kSenderRecoveryAt};
  EXPECT_EQ(room().members.at(kOtherDevice).addresses, expected);
  // Memory and file are checked separately, since a change kept only in memory would be lost on
  // the next load.
  EXPECT_EQ(on_disk().room->members.at(kOtherDevice).addresses, expected);
  ASSERT_TRUE(state_->peer_table.contains(kOtherDevice));
  EXPECT_EQ(state_->peer_table.at(kOtherDevice).view->member.addresses, expected);
  // The time of receipt is the test clock's monotonic time, so it can be compared exactly.
  EXPECT_EQ(state_->peer_table.at(kOtherDevice).received, clock_->monotonic());
}

// A scope id has meaning only on the device that uses it. Seen at port 50'000 with scope 3, the
// sender is stored at port 41'001 with scope 0.
TEST_F(AbsorbRecoveryView, AnIpv6SenderLosesItsScopeId) {
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  ASSERT_TRUE(absorb(member_test_view(), SyncPeerAddress::v6(link_local, 50'000, 3)));
  const std::vector<SyncPeerAddress> expected{SyncPeerAddress::v6(link_local, 41'001, 0)};
  EXPECT_EQ(room().members.at(kOtherDevice).addresses, expected);
}

TEST_F(AbsorbRecoveryView, AHostInvitationIsReaddressedToTheSenderKeepingItsPortAndKey) {
  ASSERT_TRUE(absorb(host_test_view()));
  // The reference points into the peer table and is used before anything else can change it.
  const auto& stored = *state_->peer_table.at(kOtherDevice).view;
  ASSERT_TRUE(stored.invitation);
  EXPECT_EQ(*stored.invitation,
            format_lan_invitation(SyncPeerAddress::v4({192, 168, 5, 77}, 40'000), recovery_test_key(1)));
  // Only the stored copy changes; term and scope of the room are not absorbed.
  EXPECT_EQ(room().term, recovery_test_document().room->term);
}

TEST_F(AbsorbRecoveryView, MembersAreMergedByTheirRules) {
  View view = member_test_view();
  const std::string newcomer = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  // Taken from the test document, so the entry is sure to be on the blocked list.
  const std::string blocked = recovery_test_document().blocked.front();
  view.members = {
      // This device's own entry is never replaced.
      Member{kLocalDevice, "99999999999999999999999999999999", "Impostor", {}},
      // A known member is replaced whole.
      Member{kOtherDevice, kOtherPeer, "Renamed", {SyncPeerAddress::v4({192, 168, 5, 10}, 41000)}},
      // A new device with a known member's peer id is left out.
      Member{newcomer, kLocalPeer, "Copycat", {}},
      // A blocked device is left out.
      Member{blocked, "c1c1c2c3c4c5c6c7c8c9cacbcccdcecf", "Blocked", {}},
      // A new device in upper case is stored as the room writes ids.
      Member{"D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF", "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEF", "Third", {}},
  };
  // The sender itself comes last and wins over its listed copy.
  view.member.name = "Other, speaking";
  ASSERT_TRUE(absorb(view));

  // Built from the untouched test document, so the whole room is compared: an impostor, copycat or
  // blocked entry that slipped in would make it unequal.
  recovery::Room expected = *recovery_test_document().room;
  expected.members.at(kOtherDevice) = Member{kOtherDevice, kOtherPeer, "Other, speaking", {kSenderRecoveryAt}};
  // The view had these ids in upper case; the room holds them in lower case.
  expected.members.emplace(kThirdDevice, Member{kThirdDevice, kThirdPeer, "Third", {}});
  EXPECT_EQ(room(), expected);
  EXPECT_EQ(on_disk().room, expected);
  // Several member changes in one view are written together, in one save.
  EXPECT_EQ(saves(), 1);
}

TEST_F(AbsorbRecoveryView, TheSameViewTwiceWritesOnceAndThenOnlyRenewsThePeerTable) {
  ASSERT_TRUE(absorb(member_test_view()));
  EXPECT_EQ(saves(), 1);
  // Kept to show that the second view leaves the document equal in every field.
  const recovery::Document after_first = state_->document;

  // Without a step in time, a renewed time of receipt would look the same as the old one.
  clock_->advance(std::chrono::seconds(3));
  ASSERT_TRUE(absorb(member_test_view()));
  // saves() counts from its previous call, so 0 here means the second view wrote nothing.
  EXPECT_EQ(saves(), 0);
  EXPECT_EQ(state_->document, after_first);
  EXPECT_EQ(state_->peer_table.at(kOtherDevice).received, clock_->monotonic());
  EXPECT_EQ(state_->peer_table.size(), 1u);
}

TEST_F(AbsorbRecoveryView, OneChangedMemberIsOneSave) {
  ASSERT_TRUE(absorb(member_test_view()));
  // Besides checking the first save, this call resets the count, so the next 1 belongs to the
  // renamed member alone.
  ASSERT_EQ(saves(), 1);
  View view = member_test_view();
  view.members.back().name = "Third, renamed";
  ASSERT_TRUE(absorb(view));
  EXPECT_EQ(saves(), 1);
  EXPECT_EQ(on_disk().room->members.at(kThirdDevice).name, "Third, renamed");
}

TEST_F(AbsorbRecoveryView, AFullRoomIgnoresNewDevicesButUpdatesKnownOnes) {
  recovery::Document full = state_->document;
  // Starts at the current member count, so the room ends up holding exactly kMaxRoomMembers.
  for (std::size_t i = full.room->members.size(); i < kMaxRoomMembers; ++i) {
    // 32 hex digits and the terminating zero.
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", i + 0x1000);
    char peer[33];
    // A different offset from the device id's 0x1000 keeps the two series apart and each peer id
    // unique.
    std::snprintf(peer, sizeof peer, "%032zx", i + 0x900000);
    full.room->members.emplace(id, Member{id, peer, "Filler", {}});
  }
  {
    // As in the other tests, the caller holds the mutex during the save.
    PoisonLock lock(state_->mutex);
    ASSERT_TRUE(save_group_recovery_state(*state_, full));
  }
  ASSERT_EQ(room().members.size(), kMaxRoomMembers);
  // Discards the save that filled the room, so the count below covers the absorb alone.
  saves();

  ASSERT_TRUE(absorb(member_test_view()));
  EXPECT_EQ(room().members.size(), kMaxRoomMembers);
  EXPECT_FALSE(room().members.contains(kThirdDevice));
  // The sender is already a member and needs no free place, so its address is still updated.
  EXPECT_EQ(room().members.at(kOtherDevice).addresses, std::vector<SyncPeerAddress>{kSenderRecoveryAt});
  EXPECT_EQ(saves(), 1);
}

// Each case spoils one thing and names the code expected for it. The checks after the call cover
// the document, the generation, the peer table and the saves.
TEST_F(AbsorbRecoveryView, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    // May change the view, the peer address or the state, so one table covers faults on either
    // side.
    std::function<void(View&, SyncPeerAddress&, RecoveryState&)> arrange;
    bool explicit_call;
    std::string code;
  };
  const Case cases[] = {
      {"an invalid view", [](View& v, SyncPeerAddress&, RecoveryState&) { v.port = 0; }, false,
       std::string(kSyncRecoveryInvalid)},
      {"a peer outside the local network",
       [](View&, SyncPeerAddress& p, RecoveryState&) { p = SyncPeerAddress::v4({8, 8, 8, 8}, 50'000); }, false,
       "SYNC_ADDRESS_NOT_LOCAL"},
      {"a blocked sender",
       [](View& v, SyncPeerAddress&, RecoveryState& s) { s.document.blocked.push_back(v.member.device_id); }, false,
       std::string(kSyncAutoConnectUntrusted)},
      {"a blocked sender in upper case",
       [](View& v, SyncPeerAddress&, RecoveryState& s) {
         s.document.blocked.push_back("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
       },
       false, std::string(kSyncAutoConnectUntrusted)},
      {"a sender claiming this device's id",
       [](View& v, SyncPeerAddress&, RecoveryState&) { v.member.device_id = kLocalDevice; }, false,
       std::string(kSyncAutoConnectUntrusted)},
      {"another group", [](View& v, SyncPeerAddress&, RecoveryState&) { v = member_test_view(2); }, false,
       std::string(kSyncAuthFailed)},
      {"no remembered room", [](View&, SyncPeerAddress&, RecoveryState& s) { s.document.room.reset(); }, false,
       std::string(kSyncAuthFailed)},
      {"a group the user left", [](View&, SyncPeerAddress&, RecoveryState& s) { s.document.left = true; }, false,
       std::string(kSyncAuthFailed)},
      {"an explicit call whose generation moved", [](View&, SyncPeerAddress&, RecoveryState& s) { ++s.generation; },
       true, std::string(kSyncAutoConnectDisabled)},
      {"an explicit call while not loaded", [](View&, SyncPeerAddress&, RecoveryState& s) { s.path.reset(); }, true,
       std::string(kSyncAutoConnectDisabled)},
      {"an explicit call after a failed save",
       [](View&, SyncPeerAddress&, RecoveryState& s) { s.storage_error = std::string(kSyncRecoverySaveFailed); },
       true, std::string(kSyncAutoConnectDisabled)},
  };
  // Captured before any case runs. The explicit case that raises the generation thus passes an
  // outdated number.
  const std::uint64_t captured = state_->generation;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryState& state = *state_;
    // The cases edit the document in memory only, so the file still holds the sound one to restart
    // from.
    const recovery::Document loaded = on_disk();
    const auto path = state.path;
    state.document = loaded;
    state.path = path;
    state.generation = captured;
    state.storage_error.reset();
    state.peer_table.clear();

    View view = member_test_view();
    SyncPeerAddress peer = kSenderSeenAt;
    c.arrange(view, peer, state);
    // Taken after arrange, because the change made there, such as a block added or a room removed,
    // must itself survive the refusal.
    const recovery::Document before = state.document;
    const std::uint64_t generation_before = state.generation;

    expect_refused(absorb(view, peer, c.explicit_call, captured), c.code, before, generation_before);
    EXPECT_TRUE(state.peer_table.empty());
    // The case that resets the path would otherwise leave the following ones in an unloaded state.
    state.path = path;
  }
  // One count for all cases: not a single refusal may have written.
  EXPECT_EQ(saves(), 0);
}

// The same left state refuses a call that is not explicit with kSyncAuthFailed, as the cases above
// show.
TEST_F(AbsorbRecoveryView, AnExplicitCallMayAbsorbAfterTheUserLeft) {
  recovery::Document left = state_->document;
  left.left = true;
  {
    PoisonLock lock(state_->mutex);
    ASSERT_TRUE(save_group_recovery_state(*state_, left));
  }
  // The generation is read after the save above, so it is current whatever that save did to it.
  ASSERT_TRUE(absorb(member_test_view(), kSenderSeenAt, true, state_->generation));
  EXPECT_TRUE(room().members.contains(kThirdDevice));
  // Absorbing never rejoins: the user's leave stays.
  EXPECT_TRUE(state_->document.left);
}

TEST_F(AbsorbRecoveryView, AFailedSaveKeepsMemoryAsItWasAndRecordsTheCode) {
  const recovery::Document before = state_->document;
  // The folder does not exist, so the save fails in the same way on every run.
  state_->path = scratch_.path() / "missing-folder" / kRecoveryFileName;
  auto absorbed = absorb(member_test_view());
  ASSERT_FALSE(absorbed);
  EXPECT_EQ(absorbed.error(), kSyncRecoverySaveFailed);
  EXPECT_EQ(state_->document, before);
  // The peer table must stay empty as well, or the sender would appear known while its room change
  // was lost.
  EXPECT_TRUE(state_->peer_table.empty());
  EXPECT_EQ(state_->storage_error, std::string(kSyncRecoverySaveFailed));
}

// Among storage errors, a failed save or load makes the room not current, while the unrelated code
// tested here does not. The id is compared exactly, so upper case does not match, unlike the
// device ids above.
TEST_F(AbsorbRecoveryView, TheRoomIsCurrentOnlyForItsGenerationKeyAndSoundStorage) {
  const std::string room_id = room_id_from_key(recovery_test_key(1));
  const std::uint64_t generation = state_->generation;
  struct Case {
    const char* name;
    std::function<void(RecoveryState&)> arrange;
    std::string room_id;
    bool current;
  };
  std::string upper = room_id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"as loaded", [](RecoveryState&) {}, room_id, true},
      {"an unrelated storage error", [](RecoveryState& s) { s.storage_error = "SYNC_RANDOM_FAILED"; }, room_id, true},
      {"the generation moved", [](RecoveryState& s) { ++s.generation; }, room_id, false},
      {"not loaded", [](RecoveryState& s) { s.path.reset(); }, room_id, false},
      {"a failed save", [](RecoveryState& s) { s.storage_error = "SYNC_RECOVERY_SAVE_FAILED"; }, room_id, false},
      {"a failed load", [](RecoveryState& s) { s.storage_error = "SYNC_RECOVERY_LOAD_FAILED"; }, room_id, false},
      {"no room", [](RecoveryState& s) { s.document.room.reset(); }, room_id, false},
      {"another room", [](RecoveryState&) {}, room_id_from_key(recovery_test_key(2)), false},
      {"the room's id in upper case", [](RecoveryState&) {}, upper, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate state per case leaves the fixture's own untouched.
    RecoveryState state;
    state.document = state_->document;
    state.path = state_->path;
    state.generation = generation;
    c.arrange(state);
    // Locked after arrange has finished, and held while recovery_room_is_current reads the state.
    PoisonLock lock(state.mutex);
    EXPECT_EQ(recovery_room_is_current(state, c.room_id, generation), c.current);
  }
}

}  // namespace
}  // namespace tova::lan_sync
