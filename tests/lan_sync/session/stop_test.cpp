/*
 * Covers ending a session at two levels: stop_lan_session works on the LAN state alone, while
 * stop_lan_sync_session also marks the remembered group as left and cancels open invitations when
 * a runtime exists. The fake handle notes request_stop and stop_and_join in order, and its on_join
 * hook looks at the locks while the session's threads would be ending. A member's disconnect first
 * has to match the running session, and a refusal there must leave the session, the events, the
 * invitations and the recovery file as they were. The last test reads the disconnect record itself
 * from JSON.
 */
#include "lan_sync/session/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "lan_sync/recovery/probe.h"
#include "lan_sync/session/session_fixture.h"

namespace tova::lan_sync::session_testing {
namespace {

class StopTest : public LanSessionTest {};

// The group recovery stops a session between two rooms: the device stays out of every room until
// the next session's status, so the status keeps saying why; a person's stop clears it.
TEST_F(StopTest, TheRecoverysStopKeepsTheErrorAPersonsStopClearsIt) {
  // Taken from the recovery's own default steps, so the test runs the stop that is wired in there
  // and not a copy of it.
  const auto recovery_stop = default_recovery_road_steps().stop_session;
  for (const bool by_recovery : {true, false}) {
    SCOPED_TRACE(by_recovery ? "the recovery's stop" : "a person's stop");
    // Both rounds share the fixture; the new session brings back the state that the stop before it
    // has cleared.
    auto handle = run_session();
    {
      PoisonLock lock(lan_->status->mutex);
      lan_->status->status.error = "SYNC_NO_LAN_ADDRESS";
    }
    auto stopped = by_recovery ? recovery_stop(*lan_) : stop_lan_session(*lan_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->state, "stopped");
    EXPECT_TRUE(stopped->peers.empty());
    EXPECT_EQ(stopped->error, by_recovery ? std::optional<std::string>("SYNC_NO_LAN_ADDRESS") : std::nullopt);
  }
}

TEST_F(StopTest, PlainStopEndsTheSessionThenCleansTheStatus) {
  auto handle = run_session();
  {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.error = "SYNC_NETWORK_ERROR";
    // The count has to survive the stop, while the error set beside it has to go.
    lan_->status->status.sent_changes = 4;
  }
  std::atomic<int> dropped_cleared{0};
  session_steps_->on_clear_pending_dropped_files = [&] { ++dropped_cleared; };
  // The session's threads end while neither the slot nor the status is held.
  bool slot_free = false;
  bool status_free = false;
  // Runs inside stop_and_join. A session thread may need the slot or the status to finish, so a
  // stop that held either while joining could wait for ever.
  handle->on_join = [&] {
    slot_free = lan_->session->mutex.try_lock();
    if (slot_free) lan_->session->mutex.unlock();
    status_free = lan_->status->mutex.try_lock();
    if (status_free) lan_->status->mutex.unlock();
  };

  // With nullopt this is a plain stop: nobody's peer id or session number is compared.
  auto stopped = stop_lan_sync_session(*discovery_, *lan_, std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error();

  // The whole list is compared, so a swapped, repeated or left-out step fails the test.
  EXPECT_EQ(handle->steps(), (std::vector<std::string>{"request_stop", "stop_and_join"}));
  EXPECT_TRUE(slot_free);
  EXPECT_TRUE(status_free);
  EXPECT_EQ(dropped_cleared.load(), 1);
  EXPECT_EQ(lan_->session->handle, nullptr);

  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_EQ(stopped->local_peer_id, kLocalPeer);
  EXPECT_FALSE(stopped->coordinator_peer_id);
  EXPECT_FALSE(stopped->invitation);
  EXPECT_FALSE(stopped->error);
  EXPECT_TRUE(stopped->peers.empty());
  EXPECT_EQ(stopped->sent_changes, 4u);

  auto events = sent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "main");
  // The first event: stopped, no host, still the peers and the invitation.
  EXPECT_EQ(events[0].payload.get("state")->as_string(), "stopped");
  EXPECT_TRUE(events[0].payload.get("coordinatorPeerId")->is_null());
  EXPECT_EQ(events[0].payload.get("peers")->as_array().size(), 2u);
  EXPECT_FALSE(events[0].payload.get("invitation")->is_null());
  EXPECT_TRUE(events[1].payload.get("peers")->as_array().empty());
  EXPECT_TRUE(events[1].payload.get("invitation")->is_null());
  EXPECT_TRUE(events[1].payload.get("error")->is_null());
}

TEST_F(StopTest, StopWithoutSessionStillSendsBothEvents) {
  auto stopped = stop_lan_session(*lan_);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->state, "stopped");
  // The two events belong to the change of status and not to the ending of threads, so they are
  // sent even with an empty slot.
  EXPECT_EQ(sent_events().size(), 2u);
}

TEST_F(StopTest, WithoutRuntimeNoRememberedGroupIsTouched) {
  run_session();
  auto stopped = stop_lan_sync_session(*discovery_, *lan_, std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(lan_->session->handle, nullptr);
  // The remembered group is reached through the runtime; without one the session ends and no
  // recovery file appears.
  EXPECT_FALSE(recovery_file());
}

TEST_F(StopTest, WithRuntimeTheGroupIsLeftButRemembered) {
  start_runtime();
  run_session();
  ASSERT_TRUE(remember_recovery_room(recovery(), status(), true));
  add_invitation("out-sending", kInvitationOutgoing, kInvitationSending);
  add_invitation("in-declined", kInvitationIncoming, kInvitationDeclined);
  std::uint64_t generation_before = 0;
  {
    PoisonLock lock(recovery().mutex);
    // Traces of a recovery at work: a busy state, an error and a connection time. The stop has to
    // reset all three, or they would outlive the group they belong to.
    recovery().worker_state = "recovering";
    recovery().repair_error = "SYNC_RECOVERY_UNREACHABLE";
    recovery().connected_at = MonoInstant(5);
    generation_before = recovery().generation;
  }

  auto stopped = stop_lan_sync_session(*discovery_, *lan_, std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error();

  auto file = recovery_file();
  ASSERT_TRUE(file);
  // Leaving sets a mark and keeps the room, so the file still tells which group it was.
  EXPECT_TRUE(file->left);
  ASSERT_TRUE(file->room);
  EXPECT_EQ(file->room->local_peer, kLocalPeer);
  {
    PoisonLock lock(recovery().mutex);
    EXPECT_TRUE(recovery().document.left);
    EXPECT_EQ(recovery().worker_state, "idle");
    EXPECT_FALSE(recovery().repair_error);
    EXPECT_FALSE(recovery().connected_at);
    // Left once before and once under the session-change lock.
    EXPECT_EQ(recovery().generation, generation_before + 2);
  }
  // Only the open invitation is cancelled; the declined one has already reached its end.
  EXPECT_EQ(phase_of("out-sending"), "cancelled");
  EXPECT_EQ(phase_of("in-declined"), "declined");
}

TEST_F(StopTest, FailedRecoverySaveIsReportedAfterTheStop) {
  start_runtime();
  run_session();
  // A folder where the file should be: the save cannot move its temporary file there.
  std::filesystem::create_directory(config_.path() / kRecoveryFileName);

  auto stopped = stop_lan_sync_session(*discovery_, *lan_, std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "SYNC_RECOVERY_SAVE_FAILED");
  // The failed save does not hold the stop back: the session is gone and the status says so, and
  // only the answer carries the error.
  EXPECT_EQ(status().state, "stopped");
  EXPECT_EQ(lan_->session->handle, nullptr);
  PoisonLock lock(recovery().mutex);
  // In memory the group counts as left even though the file could not be written.
  EXPECT_TRUE(recovery().document.left);
}

TEST_F(StopTest, PoisonedLocksRefuse) {
  struct Case {
    const char* what;
    bool with_runtime;
    // Index into the locks array in the loop below, so the order of that array must match the
    // cases.
    int lock;
    bool left_and_cancelled;  // what happened before the refusal
  };
  // The holder is taken before anything else, so a poisoned one changes nothing. The
  // session-change lock comes after the first leaving and cancelling, so these have already
  // happened when it refuses.
  const std::vector<Case> cases = {
      {"runtime holder", true, 0, false},
      {"session-change lock", true, 1, true},
      {"control lock", false, 2, false},
      {"session slot", false, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.with_runtime) {
      // The recovery state and the invitations are checked only in the cases with a runtime, so
      // the invitation is added only there.
      start_runtime();
      add_invitation("out", kInvitationOutgoing, kInvitationPending);
    }
    auto handle = run_session();
    PoisonMutex* locks[] = {&discovery_->runtime_mutex, &lan_->runtime->session_change, lan_->control.get(),
                            &lan_->session->mutex};
    locks[c.lock]->mark_poisoned();

    auto stopped = stop_lan_sync_session(*discovery_, *lan_, std::nullopt);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "SYNC_STATE_UNAVAILABLE");
    // Whichever lock refuses, the session must go on untouched: no stop asked for, still hosting,
    // no event sent.
    EXPECT_FALSE(handle->stop_requested());
    EXPECT_EQ(status().state, "hosting");
    EXPECT_TRUE(sent_events().empty());
    if (c.with_runtime) {
      EXPECT_EQ(phase_of("out"), c.left_and_cancelled ? "cancelled" : "pending");
      PoisonLock lock(recovery().mutex);
      EXPECT_EQ(recovery().document.left, c.left_and_cancelled);
    }
  }
}

TEST_F(StopTest, MemberDisconnectRefusesWhatIsNotTheRunningMemberSession) {
  struct Case {
    const char* what;
    std::string_view state;  // "" runs no session
    bool stop_flag;
    bool transfers;
    std::string peer;
    int session_offset;  // added to the running session's number
    bool confirmed;
    std::string expected;
  };
  // Each case spoils one condition and keeps the others right, so its code can be traced to that
  // condition. The id in upper case shows that ids are compared letter by letter.
  const std::vector<Case> cases = {
      {"no session", "", false, false, kLocalPeer, 0, false, "SYNC_NOT_RUNNING"},
      {"session stopping", kLanStateConnected, true, false, kLocalPeer, 0, false, "SYNC_NOT_RUNNING"},
      {"this device hosts", kLanStateHosting, false, false, kLocalPeer, 0, false, "SYNC_SESSION_EXPIRED"},
      {"another peer id", kLanStateConnected, false, false, kHostPeer, 0, false, "SYNC_SESSION_EXPIRED"},
      {"peer id in upper case", kLanStateConnected, false, false, "10112233445566778899AABBCCDDEEFF", 0, false,
       "SYNC_SESSION_EXPIRED"},
      {"an earlier session", kLanStateConnected, false, false, kLocalPeer, -1, false, "SYNC_SESSION_EXPIRED"},
      {"transfers not confirmed", kLanStateConnected, false, true, kLocalPeer, 0, false,
       "SYNC_DISCONNECT_CONFIRM_FILES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    start_runtime();
    // Serves as a detector: a plain stop would cancel it, so a phase that stays pending proves
    // that the check came before any change.
    add_invitation("out", kInvitationOutgoing, kInvitationPending);
    // Used only in the case without a session, where there is no real number to name.
    std::uint64_t number = 1;
    std::shared_ptr<FakeSessionHandle> handle;
    if (!c.state.empty()) {
      handle = run_session(c.state);
      if (c.stop_flag) handle->set_stop_flag();
      number = handle->shared()->session_number;
      // Guards the count and is released at the end of this block, before the stop needs to look
      // at it.
      PoisonLock lock(handle->shared()->transfer_mutex);
      handle->shared()->active_transfers = c.transfers ? 1 : 0;
    }
    // The offset is converted to unsigned for the sum, so -1 wraps around and still gives the
    // number before: 7 becomes 6.
    const MemberDisconnect member{c.peer, number + c.session_offset, c.confirmed};

    auto stopped = stop_lan_sync_session(*discovery_, *lan_, member);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), c.expected);
    // Nothing has changed.
    if (handle) EXPECT_TRUE(handle->steps().empty());
    EXPECT_TRUE(sent_events().empty());
    EXPECT_EQ(phase_of("out"), "pending");
    EXPECT_FALSE(recovery_file());
  }
}

TEST_F(StopTest, ConfirmedMemberDisconnectBreaksOffTransfersAndStops) {
  start_runtime();
  auto handle = run_session(kLanStateConnected);
  {
    PoisonLock lock(handle->shared()->transfer_mutex);
    // Two deliveries are under way; since the request is confirmed, they do not hold the stop
    // back.
    handle->shared()->active_deliveries = 2;
  }
  add_invitation("out", kInvitationOutgoing, kInvitationPending);
  // Carries the peer id and the number of the session that runs now, which the check compares
  // before it stops anything.
  const MemberDisconnect member{kLocalPeer, handle->shared()->session_number, true};

  auto stopped = stop_lan_sync_session(*discovery_, *lan_, member);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->state, "stopped");
  EXPECT_EQ(handle->steps(), (std::vector<std::string>{"request_stop", "stop_and_join"}));
  EXPECT_EQ(phase_of("out"), "cancelled");
  auto file = recovery_file();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->left);
}

TEST_F(StopTest, MemberDisconnectHoldsTheControlLockAcrossCheckAndStop) {
  auto handle = run_session(kLanStateConnected);
  bool control_held = false;
  // Looks at the control lock at the latest point, while the session is being joined. If it were
  // given up after the check, another session could start in between and be stopped in place of
  // the one the member named.
  handle->on_join = [&] {
    control_held = !lan_->control->try_lock();
    if (!control_held) lan_->control->unlock();
  };
  const MemberDisconnect member{kLocalPeer, handle->shared()->session_number, false};
  auto stopped = stop_lan_sync_session(*discovery_, *lan_, member);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(control_held);
}

// The record may be an object with exactly its three fields or an array of exactly three values,
// in the order peer id, session number, confirmed.
TEST(MemberDisconnectRecord, ReadsObjectsAndArraysStrictly) {
  struct Case {
    std::string json;
    std::optional<MemberDisconnect> expected;
  };
  const std::string peer = kLocalPeer;
  // After the two good forms come a field too many, a field too few, a negative and a fractional
  // number, a repeated field, and arrays one value too short and one too long.
  const std::vector<Case> cases = {
      {R"({"localPeerId":")" + peer + R"(","fileSession":3,"confirmed":true})", MemberDisconnect{peer, 3, true}},
      {R"([")" + peer + R"(",3,false])", MemberDisconnect{peer, 3, false}},
      {R"({"localPeerId":")" + peer + R"(","fileSession":3,"confirmed":true,"reason":"x"})", std::nullopt},
      {R"({"localPeerId":")" + peer + R"(","fileSession":3})", std::nullopt},
      {R"({"localPeerId":")" + peer + R"(","fileSession":-1,"confirmed":true})", std::nullopt},
      {R"({"localPeerId":")" + peer + R"(","fileSession":1.5,"confirmed":true})", std::nullopt},
      {R"({"localPeerId":")" + peer + R"(","fileSession":1,"fileSession":1,"confirmed":true})", std::nullopt},
      {R"([")" + peer + R"(",3])", std::nullopt},
      {R"([")" + peer + R"(",3,true,1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    // Each text is valid JSON for the parser, even the one with the repeated field, so the
    // refusals below come from decoding the record.
    ASSERT_TRUE(value);
    auto read = json::decode<MemberDisconnect>(*value);
    ASSERT_EQ(read.ok(), c.expected.has_value()) << (read ? "" : read.error());
    if (c.expected) EXPECT_EQ(*read, *c.expected);
  }
  // A plain text is neither of the two forms, and the error has to name the record that was
  // expected.
  auto wrong_type = json::decode<MemberDisconnect>(json::Value("member"));
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().find("struct MemberDisconnect"), std::string::npos) << wrong_type.error();
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
