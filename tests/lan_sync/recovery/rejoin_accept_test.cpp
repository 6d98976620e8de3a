/*
 * Tries accept_recovery_rejoin, which takes a host's view into the remembered room and marks the
 * room as connected. The outcome is read in memory, in the file on disk and in the number of file
 * replacements, so a needless save shows as clearly as a lost one. Since saves() empties its
 * count, a test calls it after its own preparation and again after the call under test. Automatic
 * and explicit calls are tried apart, because only the explicit ones depend on the generation the
 * caller captured.
 */
#include "lan_sync/recovery/rejoin_accept.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lan_sync/codes.h"
#include "lan_sync/recovery/recovery_answer_fixture.h"

namespace tova::lan_sync {
namespace {

using namespace recovery_testing;

class AcceptRecoveryRejoin : public RecoveryAnswerFixture {
 protected:
  // The host's view with another term, other switches and another interval than the room's.
  static View changed_host_view() {
    View view = host_test_view();
    view.scope.images = false;
    view.scope.paste = true;
    view.scope.selection.favorites = true;
    view.interval = 10;
    return view;
  }
};

TEST_F(AcceptRecoveryRejoin, AdoptsTermSwitchesAndIntervalButKeepsTheOwnSelection) {
  recovery::Document own = state_->document;
  // The own selection has pins and the host's has favorites, so the result shows whose selection
  // was kept.
  own.room->scope.selection.pins = true;
  {
    PoisonLock lock(state_->mutex);
    ASSERT_TRUE(save_group_recovery_state(*state_, own));
  }
  // Drops the replacement made by the preparation, so the count below covers the accept alone.
  saves();
  clock_->advance(std::chrono::seconds(7));

  const View host = changed_host_view();
  ASSERT_TRUE(accept_recovery_rejoin(*state_, host, false, 0));

  recovery::Room expected = *own.room;
  expected.term = *host.term;
  expected.scope = host.scope;
  // The host's scope is copied whole first and the own selection put back after it; the other
  // order would overwrite the selection.
  expected.scope.selection = own.room->scope.selection;
  expected.interval = 10;
  EXPECT_EQ(room(), expected);
  EXPECT_EQ(on_disk().room, expected);
  EXPECT_EQ(saves(), 1);
  EXPECT_TRUE(state_->room_active);
  EXPECT_EQ(state_->connected_at, clock_->monotonic());
  EXPECT_EQ(state_->worker_state, "connected");
}

TEST_F(AcceptRecoveryRejoin, FollowingAnUnchangedHostWritesNothingButStampsTheConnection) {
  ASSERT_TRUE(accept_recovery_rejoin(*state_, changed_host_view(), false, 0));
  ASSERT_EQ(saves(), 1);
  const std::uint64_t generation = state_->generation;
  clock_->advance(std::chrono::seconds(2));
  // Moved off "connected" so that the second accept has to set it again.
  state_->worker_state = "waiting";

  ASSERT_TRUE(accept_recovery_rejoin(*state_, changed_host_view(), false, 0));
  EXPECT_EQ(saves(), 0);
  EXPECT_EQ(state_->connected_at, clock_->monotonic());
  EXPECT_EQ(state_->worker_state, "connected");
  EXPECT_EQ(state_->generation, generation);
}

TEST_F(AcceptRecoveryRejoin, AnExplicitRejoinClearsLeftSavesAndRaisesTheGeneration) {
  recovery::Document left = state_->document;
  left.left = true;
  {
    PoisonLock lock(state_->mutex);
    // Saved and not just set in memory, so that the later look at the file proves the flag was
    // cleared there too.
    ASSERT_TRUE(save_group_recovery_state(*state_, left));
  }
  saves();
  // Not explicit: the user's leave is respected.
  auto automatic = accept_recovery_rejoin(*state_, host_test_view(), false, 0);
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error(), kSyncAuthFailed);

  const std::uint64_t generation = state_->generation;
  // The generation passed must be the current one, and success raises it by one, which is why the
  // next explicit call passes generation + 1.
  ASSERT_TRUE(accept_recovery_rejoin(*state_, host_test_view(), true, generation));
  EXPECT_FALSE(state_->document.left);
  EXPECT_FALSE(on_disk().left);
  EXPECT_EQ(state_->generation, generation + 1);
  // Covers the refused automatic call as well, which therefore wrote nothing.
  EXPECT_EQ(saves(), 1);

  // Explicit calls save even when nothing of the room changes.
  ASSERT_TRUE(accept_recovery_rejoin(*state_, host_test_view(), true, generation + 1));
  EXPECT_EQ(saves(), 1);
}

TEST_F(AcceptRecoveryRejoin, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(View&, RecoveryState&)> arrange;
    bool explicit_call;
    std::string code;
  };
  const Case cases[] = {
      {"an invalid view", [](View& v, RecoveryState&) { v.interval = 4; }, false, std::string(kSyncRecoveryInvalid)},
      {"a member's view without a term",
       [](View& v, RecoveryState&) {
         v.term.reset();
         v.invitation.reset();
       },
       false, std::string(kSyncRecoveryInvalid)},
      {"a blocked host", [](View& v, RecoveryState& s) { s.document.blocked.push_back(v.member.device_id); }, false,
       std::string(kSyncAutoConnectUntrusted)},
      {"another group", [](View& v, RecoveryState&) { v = host_test_view(2); }, false, std::string(kSyncAuthFailed)},
      {"no remembered room", [](View&, RecoveryState& s) { s.document.room.reset(); }, false,
       std::string(kSyncAuthFailed)},
      {"an explicit call whose generation moved", [](View&, RecoveryState& s) { ++s.generation; }, true,
       std::string(kSyncAutoConnectDisabled)},
      {"an explicit call after a failed load",
       [](View&, RecoveryState& s) { s.storage_error = std::string(kSyncRecoveryLoadFailed); }, true,
       std::string(kSyncAutoConnectDisabled)},
  };
  const recovery::Document loaded = state_->document;
  // Taken before a case is arranged, so the case that raises the generation leaves this value one
  // behind.
  const std::uint64_t captured = state_->generation;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryState& state = *state_;
    // Undoes the last case's arrangement. The connection marks are not reset, because a refusal
    // must never have set them.
    state.document = loaded;
    state.generation = captured;
    state.storage_error.reset();
    View view = changed_host_view();
    c.arrange(view, state);
    // Copied after arranging, since some cases change the document themselves.
    const recovery::Document before = state.document;
    const std::uint64_t generation_before = state.generation;

    expect_refused(accept_recovery_rejoin(state, view, c.explicit_call, captured), c.code, before,
                   generation_before);
    EXPECT_FALSE(state.room_active);
    EXPECT_FALSE(state.connected_at);
    EXPECT_EQ(state.worker_state, "idle");
  }
  // Nothing empties the count inside the loop, so this one look covers all the cases.
  EXPECT_EQ(saves(), 0);
}

TEST_F(AcceptRecoveryRejoin, AFailedSaveLeavesTheRoomUnconnected) {
  const recovery::Document before = state_->document;
  // The folder does not exist, so the save fails after the view itself has been found acceptable.
  state_->path = scratch_.path() / "missing-folder" / kRecoveryFileName;
  auto accepted = accept_recovery_rejoin(*state_, changed_host_view(), false, 0);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), kSyncRecoverySaveFailed);
  EXPECT_EQ(state_->document, before);
  EXPECT_EQ(state_->storage_error, std::string(kSyncRecoverySaveFailed));
  EXPECT_FALSE(state_->room_active);
  EXPECT_FALSE(state_->connected_at);
  EXPECT_EQ(state_->worker_state, "idle");
}

}  // namespace
}  // namespace tova::lan_sync
