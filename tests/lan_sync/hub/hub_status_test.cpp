/*
 * Tests how session status is published, failed and cleaned up. Publishing changes the shared
 * status under its mutex and sends the whole record as an event, so the tests compare both the
 * stored status and the events sent. A failure also sets the stop flag and, when given the LAN
 * state and a session number, takes that session out of the slot and joins it. The last test
 * covers the separate recovery state and when it keeps its error.
 */
#include "lan_sync/hub/hub_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lan_sync/session/session_fixture.h"
#include "lan_sync/status/status_event.h"

namespace tova::lan_sync {
namespace {

using session_testing::FakeSessionHandle;
using session_testing::kHostPeer;
using session_testing::kLocalPeer;

// A payload that is not an object, or has no string state, gives "(none)", so a malformed event
// fails the comparison instead of throwing.
std::string hub_status_state(const json::Value& payload) {
  const json::Value* state = payload.is_object() ? payload.as_object().find("state") : nullptr;
  return state && state->is_string() ? state->as_string() : "(none)";
}

// Waits, bounded, for `done`.
template <typename F>
bool hub_status_wait(F done) {
  // Uses the real steady clock, so the 10 second limit holds whatever a test does to the installed
  // clock.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class HubStatusTest : public session_testing::LanSessionTest {};

TEST_F(HubStatusTest, HostingStatusReplacesTheWholeRecordAndIsSentOnce) {
  {
    // Fills fields that a hosting publish is not given, so that any value left over shows up in
    // the comparison below. The block releases the lock before the publish, which works on the
    // same status.
    PoisonLock lock(lan_->status->mutex);
    LanSyncStatus& s = lan_->status->status;
    s.error = "SYNC_TIMEOUT";
    s.last_sync_at = 123;
    s.sent_changes = 5;
    s.received_changes = 6;
    s.file_warnings = {"k: SYNC_FILE_NOT_READY"};
    s.file_session = 9;
    s.selection_report = SelectionReport{1, 2, 3};
  }
  HostingStatusValues values;
  values.device_name = "Desk";
  values.host_peer_id = kHostPeer;
  values.invitation = session_testing::session_test_invitation();
  values.interval_seconds = 10;
  values.scope.images = true;
  values.peers = {{kHostPeer, "Desk"}};
  publish_hosting_status(*lan_->status, values);

  // Starts from a default record and sets only what the publish was given, so the comparison also
  // proves that the error, counters, warnings and report were reset.
  LanSyncStatus expected;
  expected.state = std::string(kLanStateHosting);
  expected.device_name = "Desk";
  expected.local_peer_id = kHostPeer;
  expected.coordinator_peer_id = kHostPeer;
  expected.invitation = values.invitation;
  expected.interval_seconds = 10;
  expected.scope = values.scope;
  expected.peers = values.peers;
  EXPECT_EQ(status(), expected);

  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(hub_status_state(events[0].payload), "hosting");
}

TEST_F(HubStatusTest, RoomScopeChangesOnlyTheScope) {
  run_session();
  const LanSyncStatus before = status();
  SyncScope scope = before.scope;
  // Flipped rather than set, so the new scope differs from the old one whatever the session
  // started with.
  scope.files = !scope.files;
  scope.selection.notes = true;
  publish_room_scope(*lan_->status, scope);
  LanSyncStatus expected = before;
  expected.scope = scope;
  EXPECT_EQ(status(), expected);
  // Only the publish is counted here; starting the session through the fixture adds no event.
  EXPECT_EQ(sent_events().size(), 1u);
}

TEST_F(HubStatusTest, FailingASessionStopsItShowsTheFailureAndTakesItOutOfTheSlot) {
  auto handle = run_session();
  std::atomic<bool> stop{false};
  // The session number says which session failed, so that the clean-up cannot take down another
  // one that has since filled the slot.
  fail_lan_session(*lan_->status, stop, "error", "SYNC_IO_FAILED: reset", lan_, handle->shared()->session_number);
  EXPECT_TRUE(stop.load());
  const LanSyncStatus after = status();
  EXPECT_EQ(after.state, "error");
  EXPECT_EQ(after.error, std::optional<std::string>("SYNC_IO_FAILED: reset"));
  EXPECT_TRUE(after.peers.empty());
  EXPECT_FALSE(after.coordinator_peer_id.has_value());
  // What the session was stays readable.
  EXPECT_EQ(after.local_peer_id, std::optional<std::string>(kLocalPeer));
  ASSERT_FALSE(sent_events().empty());
  EXPECT_EQ(hub_status_state(sent_events()[0].payload), "error");

  // The clean-up may still be going on when the call returns, so the test waits for the join step
  // before it looks at the slot.
  ASSERT_TRUE(hub_status_wait([&] {
    const auto steps = handle->steps();
    return std::find(steps.begin(), steps.end(), "stop_and_join") != steps.end();
  }));
  PoisonLock lock(lan_->session->mutex);
  EXPECT_EQ(lan_->session->handle, nullptr);
}

TEST_F(HubStatusTest, TheCleanUpTakesOnlyTheFailedSessionOutOfTheSlot) {
  auto running = run_session();
  const std::uint64_t number = running->shared()->session_number;
  // With a number that is not the running session's, the call must neither empty the slot nor stop
  // the handle.
  take_down_failed_session(lan_, number - 1);  // an older session that failed
  {
    PoisonLock lock(lan_->session->mutex);
    EXPECT_EQ(lan_->session->handle, running);
  }
  EXPECT_TRUE(running->steps().empty());

  take_down_failed_session(lan_, number);
  EXPECT_EQ(running->steps(), std::vector<std::string>{"stop_and_join"});
  PoisonLock lock(lan_->session->mutex);
  EXPECT_EQ(lan_->session->handle, nullptr);
}

TEST_F(HubStatusTest, EveryUpdateSendsTheWholeStatusAsItStoodThen) {
  run_session();
  update_and_emit_lan_sync_status(*lan_->status, [](LanSyncStatus& s) { s.interval_seconds = 3; });
  // Snapshots are taken between the updates, so each event can be compared with the status of its
  // own moment. The first payload must not show the error set by the second update.
  const LanSyncStatus first = status();
  update_and_emit_lan_sync_status(*lan_->status, [](LanSyncStatus& s) { s.error = "SYNC_TIMEOUT"; });
  const LanSyncStatus second = status();
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, json::encode(first));
  EXPECT_EQ(events[1].payload, json::encode(second));
  EXPECT_EQ(events[1].target, "main");
}

TEST(HubStatusEvent, AStatusSentWithNobodyListeningChangesNothing) {
  // This handle has no event receiver, and the failure below is given no LAN state, so only the
  // stop flag and the stored status can change.
  LanSyncStatusHandle handle(LanSyncStatus{});
  publish_room_scope(handle, SyncScope{});
  std::atomic<bool> stop{false};
  fail_lan_session(handle, stop, "error", "SYNC_TIMEOUT");
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(lan_sync_status_snapshot(handle).state, "error");
}

TEST(HubRecoveryState, ConnectionStateKeepsTheLastErrorUnlessGivenOneOrConnected) {
  struct Case {
    std::string state;
    std::optional<std::string> error;
    std::optional<std::string> expected_error;
  };
  const std::vector<Case> cases = {
      {"waiting", std::nullopt, "SYNC_TIMEOUT"},
      {"recovering", std::nullopt, "SYNC_TIMEOUT"},
      {"idle", std::nullopt, "SYNC_TIMEOUT"},
      {"waiting", "SYNC_RECOVERY_UNREACHABLE", "SYNC_RECOVERY_UNREACHABLE"},
      {"connected", std::nullopt, std::nullopt},
      {"connected", "SYNC_QUEUE_FULL", "SYNC_QUEUE_FULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    RecoveryState recovery;
    // Each case starts with an old error. "waiting" without a new one keeps SYNC_TIMEOUT,
    // "connected" without one clears it, and a given error replaces it in either state.
    recovery.repair_error = "SYNC_TIMEOUT";
    set_recovery_connection_state(recovery, c.state, c.error);
    EXPECT_EQ(recovery.worker_state, c.state);
    EXPECT_EQ(recovery.repair_error, c.expected_error);
  }
}

}  // namespace
}  // namespace tova::lan_sync
