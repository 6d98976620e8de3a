/*
 * Runs start_lan_sync_session and join_lan_sync_session with scripted host and join steps and
 * follows a request from the raw name to the remembered group. Both need the runtime, then hold
 * the runtime holder and the session-change lock, cancel the open invitations and call the step;
 * only a success is written to the recovery file. The scripted hub changes the shared LAN status
 * through run_session, and that status is the answer the tests see. Tests therefore call
 * start_runtime first, except the one that checks the refusal without it.
 */
#include "lan_sync/session/start_join.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/stop.h"

namespace tova::lan_sync::session_testing {
namespace {

using namespace std::chrono_literals;

// Records what reaches the host step and which locks are held at that moment, so the tests can
// judge the start from inside the step as well as by its answer.
class StartJoinTest : public LanSessionTest {
 protected:
  // A hub that refuses while a session runs and otherwise hosts, the way the real one does.
  void install_hosting_hub() {
    session_steps_->on_host = [this](const StartSyncHostRequest& request) -> Result<LanSyncStatus> {
      // Noted before the running check, so hub_requests_ counts refused calls too, while
      // host_locks_ counts only the calls that went on to host.
      hub_requests_.push_back(request);
      if (status().state != kLanStateStopped) return err(std::string("SYNC_ALREADY_RUNNING"));
      // Long enough for a second start to overtake this one if nothing serialised them.
      std::this_thread::sleep_for(hub_delay_);
      host_locks_.push_back(locks_held());
      run_session(kLanStateHosting);
      {
        PoisonLock lock(lan_->status->mutex);
        lan_->status->status.device_name = request.device_name;
        lan_->status->status.interval_seconds = request.interval_seconds;
        lan_->status->status.scope = request.scope;
      }
      return status();
    };
  }

  struct LocksHeld {
    bool holder = false;
    bool session_change = false;
    bool control = false;
  };
  // Tries each lock and returns it at once if it was free, so that looking changes nothing for the
  // caller.
  LocksHeld locks_held() {
    auto held = [](PoisonMutex& m) {
      if (!m.try_lock()) return true;
      m.unlock();
      return false;
    };
    // The values follow the order of the fields in LocksHeld: holder, session_change, control.
    return {held(discovery_->runtime_mutex), held(lan_->runtime->session_change), held(*lan_->control)};
  }

  // An unset scope is passed on as such; the start then hands default_start_scope to the hub.
  Result<LanSyncStatus> start(std::string_view name = "Desk", std::uint32_t interval = 5,
                              std::optional<SyncScope> scope = std::nullopt) {
    return start_lan_sync_session(*discovery_, lan_, nullptr, name, interval, scope);
  }
  Result<LanSyncStatus> join(std::string_view name, std::string_view invitation) {
    return join_lan_sync_session(*discovery_, lan_, nullptr, name, invitation);
  }

  std::vector<StartSyncHostRequest> hub_requests_;
  std::vector<LocksHeld> host_locks_;
  std::chrono::milliseconds hub_delay_{0};
};

// No start_runtime here: start and join must both refuse before their step is reached, which the
// empty request list and the joined flag prove.
TEST_F(StartJoinTest, WithoutRuntimeNothingStarts) {
  install_hosting_hub();
  bool joined = false;
  session_steps_->on_join = [&](const LanJoinRequest&) -> Result<LanSyncStatus> {
    joined = true;
    return status();
  };
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "SYNC_TRUST_LOAD_FAILED");
  auto join_result = join("Desk", session_test_invitation());
  ASSERT_FALSE(join_result);
  EXPECT_EQ(join_result.error(), "SYNC_TRUST_LOAD_FAILED");
  EXPECT_TRUE(hub_requests_.empty());
  EXPECT_FALSE(joined);
}

TEST_F(StartJoinTest, PoisonedLocksRefuseBeforeInvitationsAreCancelled) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "runtime holder" : "session-change lock");
    start_runtime();
    install_hosting_hub();
    // A start that got past the locks would cancel this invitation, so its unchanged phase shows
    // how early the refusal came.
    add_invitation("out", kInvitationOutgoing, kInvitationSending);
    (which == 0 ? discovery_->runtime_mutex : lan_->runtime->session_change).mark_poisoned();
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "SYNC_STATE_UNAVAILABLE");
    EXPECT_EQ(phase_of("out"), "sending");
    EXPECT_TRUE(hub_requests_.empty());
    TearDown();
    SetUp();
  }
}

TEST_F(StartJoinTest, RefusedHubOrJoinStillCancelsInvitations) {
  session_steps_->on_host = [](const StartSyncHostRequest&) -> Result<LanSyncStatus> {
    return err(std::string("SYNC_LISTEN_FAILED"));
  };
  session_steps_->on_join = [](const LanJoinRequest&) -> Result<LanSyncStatus> {
    return err(std::string("SYNC_JOIN_CONNECT_FAILED"));
  };
  start_runtime();
  // Sending and pending are open phases and end as cancelled, whoever sent the invitation;
  // declined is final and has to stay.
  add_invitation("out", kInvitationOutgoing, kInvitationSending);
  add_invitation("in", kInvitationIncoming, kInvitationPending);
  add_invitation("done", kInvitationOutgoing, kInvitationDeclined);
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "SYNC_LISTEN_FAILED");
  EXPECT_EQ(phase_of("out"), "cancelled");
  EXPECT_EQ(phase_of("in"), "cancelled");
  EXPECT_EQ(phase_of("done"), "declined");

  // Added after the start, so only the join can have cancelled it. It also shows that an accepted
  // invitation still counts as open.
  add_invitation("later", kInvitationIncoming, kInvitationAccepted);
  auto joined = join("Desk", session_test_invitation());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "SYNC_JOIN_CONNECT_FAILED");
  EXPECT_EQ(phase_of("later"), "cancelled");
  EXPECT_FALSE(recovery_file());
}

TEST_F(StartJoinTest, StartHandsTheTrimmedNameAndTheScopeToTheHubUnderBothLocks) {
  start_runtime();
  install_hosting_hub();
  // The outer blanks, newline and tab go, while the blank inside the name stays: the hub sees
  // "Desk two".
  auto started = start(" \n Desk two\t", 10);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(hub_requests_.size(), 1u);
  EXPECT_EQ(hub_requests_[0].device_name, "Desk two");
  EXPECT_EQ(hub_requests_[0].interval_seconds, 10u);
  EXPECT_EQ(hub_requests_[0].scope, default_start_scope());
  // Compares pointers: the hub must work on this very LAN state, not on a copy.
  EXPECT_EQ(hub_requests_[0].lan, lan_);
  ASSERT_EQ(host_locks_.size(), 1u);
  EXPECT_TRUE(host_locks_[0].holder);
  EXPECT_TRUE(host_locks_[0].session_change);
  // The LAN control lock is the hub's own to take.
  EXPECT_FALSE(host_locks_[0].control);
  EXPECT_EQ(started->state, "hosting");
  EXPECT_EQ(started->device_name, "Desk two");

  SyncScope chosen = default_start_scope();
  chosen.files = true;
  chosen.images = false;
  // The hub refuses while a session runs, so the first one has to end before the second start.
  ASSERT_TRUE(stop_lan_session(*lan_));
  auto again = start("Desk", 3, chosen);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(hub_requests_.back().scope, chosen);
}

TEST_F(StartJoinTest, DefaultStartScope) {
  const SyncScope scope = default_start_scope();
  EXPECT_EQ(scope.selection, default_selection_rule());
  EXPECT_TRUE(scope.selection.all_tags);
  const std::vector<bool> on = {scope.images, scope.ocr, scope.favorites, scope.annotations,
                                scope.paste_text, scope.paste_images, scope.paste_favorites, scope.file_favorites};
  for (bool flag : on) EXPECT_TRUE(flag);
  // Switches off the eight flags checked above and compares the rest with a plain SyncScope. A
  // ninth flag changed by default_start_scope would show up as a difference; the rule is left out
  // because it was compared on its own.
  SyncScope others = scope;
  others.images = others.ocr = others.favorites = others.annotations = false;
  others.paste_text = others.paste_images = others.paste_favorites = others.file_favorites = false;
  EXPECT_EQ(scope_without_rule(others), scope_without_rule(SyncScope{}));
}

TEST_F(StartJoinTest, HubRefusalIsTheAnswerAndNothingIsRemembered) {
  start_runtime();
  session_steps_->on_host = [](const StartSyncHostRequest&) -> Result<LanSyncStatus> {
    return err(std::string("SYNC_INVALID_INTERVAL"));
  };
  add_invitation("out", kInvitationOutgoing, kInvitationPending);
  auto started = start("Desk", 4);
  ASSERT_FALSE(started);
  // The hub's own code comes back unchanged, and the group that never started leaves no recovery
  // file.
  EXPECT_EQ(started.error(), "SYNC_INVALID_INTERVAL");
  EXPECT_EQ(phase_of("out"), "cancelled");
  EXPECT_FALSE(recovery_file());
}

TEST_F(StartJoinTest, StartedGroupIsRememberedEvenWhenLeftBefore) {
  start_runtime();
  install_hosting_hub();
  {
    // The user had stopped sync: the remembered group was marked left.
    PoisonLock lock(recovery().mutex);
    // The document is copied, marked and saved under one hold of the lock. The block then ends
    // before the start, which changes the same document.
    recovery::Document left = recovery().document;
    left.left = true;
    ASSERT_TRUE(save_group_recovery_state(recovery(), left));
  }
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  auto file = recovery_file();
  ASSERT_TRUE(file);
  // A successful start takes back the left mark and stores the new room; its interval of 5 is the
  // default of the start helper.
  EXPECT_FALSE(file->left);
  ASSERT_TRUE(file->room);
  EXPECT_EQ(file->room->local_peer, kLocalPeer);
  EXPECT_EQ(file->room->interval, 5u);
}

TEST_F(StartJoinTest, FailureToRememberDoesNotFailTheStart) {
  start_runtime();
  install_hosting_hub();
  // A folder under the file's name makes the save fail. The group is already running by then, so
  // the start still reports success.
  std::filesystem::create_directory(config_.path() / kRecoveryFileName);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->state, "hosting");
}

TEST_F(StartJoinTest, JoinTrimsNameAndInvitationAndRemembersTheGroup) {
  start_runtime();
  std::optional<LanJoinRequest> seen;
  session_steps_->on_join = [&](const LanJoinRequest& request) -> Result<LanSyncStatus> {
    // The request is only a reference for the length of the call, so it is copied for the checks
    // below.
    seen = request;
    run_session(kLanStateConnected);
    return status();
  };
  const std::string invitation = session_test_invitation(9);
  // The newline is added here, so a match with the plain invitation further down proves that it
  // was trimmed.
  auto joined = join("  Laptop ", invitation + "\n");
  ASSERT_TRUE(joined) << joined.error();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->device_name, "Laptop");
  EXPECT_EQ(seen->invitation, invitation);
  EXPECT_EQ(joined->state, "connected");
  auto file = recovery_file();
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->room);
  // A member knows no leader yet.
  EXPECT_EQ(file->room->term.round, 0u);
}

TEST_F(StartJoinTest, ConcurrentStartsRunOneAfterTheOther) {
  start_runtime();
  install_hosting_hub();
  // Keeps the first start inside the hub for 50 ms. Without the locks the second would still find
  // the state stopped, and both would host.
  hub_delay_ = 50ms;
  auto first = std::async(std::launch::async, [&] { return start(); });
  auto second = std::async(std::launch::async, [&] { return start(); });
  auto a = first.get();
  auto b = second.get();
  EXPECT_NE(a.ok(), b.ok());
  // Which thread gets in first is open, so the test accepts either one as the winner and looks at
  // the other's error.
  const auto& refused = a.ok() ? b : a;
  EXPECT_EQ(refused.error(), "SYNC_ALREADY_RUNNING");
  EXPECT_EQ(host_locks_.size(), 1u);
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
