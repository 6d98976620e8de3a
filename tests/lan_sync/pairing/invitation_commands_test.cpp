/*
 * Exercises inviting a device and answering or cancelling an invitation, mostly by calling the
 * command bodies directly and reading back the error code and the entry's phase. `start_runtime`
 * comes first in nearly all tests, because the device and invitation tables belong to the
 * discovery runtime. Hosting and the outgoing flow are replaced by recorders, so an invite can be
 * followed from device lookup through hosting and the host context to the target handed over,
 * without a network. The last test sends JSON through the command registry instead.
 */
#include "lan_sync/pairing/invitation_commands.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lan_sync/discovery/invitation_bindings.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/start_join.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync::session_testing {
namespace {

using namespace std::chrono_literals;

// Adds a device table filler, recorders for hosting and inviting, and short forms of the command
// bodies to the common command fixture.
class InvitationCommandsTest : public LanCommandTest {
 protected:
  void add_device(std::string id, bool online, std::string availability) {
    DiscoveredDevice device;
    device.id = id;
    device.name = "Tablet";
    device.online = online;
    device.availability = std::move(availability);
    device.addresses = {SyncPeerAddress::v4({192, 168, 1, 44}, 41234)};
    DiscoveredDeviceTable& table = *discovery_->runtime->devices;
    PoisonLock lock(table.mutex);
    // `id` was copied into the device above, so it can still serve as the key here. Adding the
    // same id again replaces the device.
    table.devices[id] = std::move(device);
  }

  // A hub that hosts with what it is given, a host context, and an invitation start that records.
  void install_pairing_fakes() {
    // Moves the session to hosting before taking the status lock, then writes the requested
    // interval and scope into the status. Later checks of the running group therefore see what the
    // invite asked for.
    session_steps_->on_host = [this](const StartSyncHostRequest& request) -> Result<LanSyncStatus> {
      hub_requests_.push_back(request);
      run_session(kLanStateHosting);
      PoisonLock lock(lan_->status->mutex);
      lan_->status->status.interval_seconds = request.interval_seconds;
      lan_->status->status.scope = request.scope;
      return lan_->status->status;
    };
    invitation_steps_.on_host_context = [this](LanSyncState&) -> Result<InvitationHostContext> {
      // Counted because an invite should ask for the context once, after the room exists.
      ++host_context_calls_;
      return InvitationHostContext{"room", session_test_invitation(), {}};
    };
    invitation_steps_.on_start_outgoing = [this](const OutgoingInvitationStart& start) -> Status<> {
      // The flow must share the runtime's own table and stop flag; with copies, a cancel or a
      // shutdown would not reach it.
      EXPECT_EQ(start.invitations, discovery_->runtime->invitations);
      EXPECT_EQ(start.stop, discovery_->runtime->stop);
      // Recorded before the prepared answer is returned, so a refused start leaves its target in
      // the list too.
      targets_.push_back(start.target);
      return outgoing_answer_;
    };
  }

  // The initiator's two steps as a case sets them; one not set refuses.
  struct InvitationStepsTwin final : InvitationSteps {
    std::function<Result<InvitationHostContext>(LanSyncState&)> on_host_context;
    std::function<Status<>(const OutgoingInvitationStart&)> on_start_outgoing;
    Result<InvitationHostContext> host_context(LanSyncState& lan) const override {
      // This text is no SYNC_ code, so a step that is called unexpectedly shows up as a mismatch
      // in the test's comparison.
      if (!on_host_context) return err(std::string("no host context in this case"));
      return on_host_context(lan);
    }
    Status<> start_outgoing(const OutgoingInvitationStart& start) const override {
      if (!on_start_outgoing) return err(std::string("no invitation start in this case"));
      return on_start_outgoing(start);
    }
  };
  InvitationStepsTwin invitation_steps_;

  // The defaults describe an ordinary request, which lets a test name just the device when the
  // rest does not matter.
  Status<> invite(std::string_view device_id, std::string_view name = "Desk", SyncScope scope = default_start_scope()) {
    return invite_lan_device_body(*discovery_, lan_, nullptr, device_id, name, scope, invitation_steps_);
  }
  Status<> answer(const std::string& id, bool accept, std::uint64_t revision, const std::string& code,
                  std::optional<SelectionRule> local_sending) {
    return answer_lan_invitation_body(*discovery_, *lan_, id, accept, revision, code, local_sending);
  }
  // Reads the rule at the time of the call, as a user would see it just before accepting.
  SelectionRule current_rule() { return status().scope.selection; }

  std::vector<StartSyncHostRequest> hub_requests_;
  int host_context_calls_ = 0;
  std::vector<OutgoingInvitationTarget> targets_;
  // What the recorded start returns; success unless a test puts an error here.
  Status<> outgoing_answer_ = ok_status();

  Status<> stop_session_in_test() {
    // The result's value is dropped and its error kept, so the test can assert on a plain status.
    auto stopped = stop_lan_session(*lan_);
    if (!stopped) return err(stopped.error());
    return ok_status();
  }
};

// `start_runtime` is deliberately left out, so the bodies must refuse before they look for the id
// or the device.
TEST_F(InvitationCommandsTest, WithoutRuntimeEveryCommandAnswersDiscoveryFailed) {
  EXPECT_EQ(cancel_lan_invitation_body(*discovery_, "x").error(), "SYNC_DISCOVERY_FAILED");
  EXPECT_EQ(answer("x", false, 0, "", std::nullopt).error(), "SYNC_DISCOVERY_FAILED");
  EXPECT_EQ(invite(kOtherDevice).error(), "SYNC_DISCOVERY_FAILED");
  // The name is checked first, even for an unreachable device.
  EXPECT_EQ(invite(kOtherDevice, "   ").error(), "SYNC_INVALID_DEVICE_NAME");
}

// An outgoing invitation can be withdrawn while it is being sent or is pending, and also after it
// was declined or failed. From connecting on it is refused, because the grant may already be out.
// Refused calls leave the phase untouched.
TEST_F(InvitationCommandsTest, CancelOnlyWithdrawsOutgoingInvitationsNotYetAccepted) {
  start_runtime();
  struct Case {
    std::string_view direction;
    std::string_view phase;
    std::string expected_error;  // "" for success
    std::string_view phase_after;
  };
  const std::vector<Case> cases = {
      {kInvitationOutgoing, kInvitationSending, "", kInvitationCancelled},
      {kInvitationOutgoing, kInvitationPending, "", kInvitationCancelled},
      {kInvitationOutgoing, kInvitationDeclined, "", kInvitationCancelled},
      {kInvitationOutgoing, kInvitationFailed, "", kInvitationCancelled},
      {kInvitationOutgoing, kInvitationConnecting, "SYNC_PAIR_ALREADY_ACCEPTED", kInvitationConnecting},
      {kInvitationOutgoing, kInvitationConnected, "SYNC_PAIR_ALREADY_ACCEPTED", kInvitationConnected},
      {kInvitationIncoming, kInvitationPending, "SYNC_INVALID_PEER", kInvitationPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::string(c.phase));
    add_invitation("inv", c.direction, c.phase);
    auto cancelled = cancel_lan_invitation_body(*discovery_, "inv");
    EXPECT_EQ(cancelled.ok(), c.expected_error.empty());
    if (!cancelled) EXPECT_EQ(cancelled.error(), c.expected_error);
    EXPECT_EQ(phase_of("inv"), c.phase_after);
  }
  // An unknown id counts as expired, whereas an incoming entry that does exist is reported as
  // SYNC_INVALID_PEER above.
  EXPECT_EQ(cancel_lan_invitation_body(*discovery_, "missing").error(), "SYNC_PAIR_EXPIRED");
}

// Uses a clock the test moves itself, so the age limit can be met exactly without waiting.
TEST_F(InvitationCommandsTest, AnsweringAnOfferChecksItsRevisionCodeAndAge) {
  TestClock& test_clock = fix_clock();
  start_runtime();
  struct Case {
    const char* what;
    std::string_view direction;
    std::string_view phase;
    std::optional<std::string> code;
    bool accept;
    std::uint64_t revision;
    std::string given_code;
    std::chrono::milliseconds age;
    std::string expected_error;
    std::string_view phase_after;
  };
  // The entry is stored with revision 4. Accepting requires that number and the shown code, and a
  // missing code is not matched by an empty one; declining requires neither. At 59 s the offer can
  // still be accepted, at 60 s it is expired, and that answer also moves the entry to the expired
  // phase.
  const std::vector<Case> cases = {
      {"accepted", kInvitationIncoming, kInvitationPending, "123456", true, 4, "123456", 0ms, "", kInvitationAccepted},
      {"declined with any revision", kInvitationIncoming, kInvitationPending, "123456", false, 1, "x", 0ms, "",
       kInvitationDeclined},
      {"stale revision", kInvitationIncoming, kInvitationPending, "123456", true, 3, "123456", 0ms,
       "SYNC_PAIR_OFFER_CHANGED", kInvitationPending},
      {"no code yet", kInvitationIncoming, kInvitationPending, std::nullopt, true, 4, "", 0ms,
       "SYNC_PAIR_OFFER_CHANGED", kInvitationPending},
      {"another code", kInvitationIncoming, kInvitationPending, "123456", true, 4, "123457", 0ms,
       "SYNC_PAIR_OFFER_CHANGED", kInvitationPending},
      {"60 s old", kInvitationIncoming, kInvitationPending, "123456", true, 4, "123456", 60s, "SYNC_PAIR_EXPIRED",
       kInvitationExpired},
      {"59 s old", kInvitationIncoming, kInvitationPending, "123456", true, 4, "123456", 59s, "",
       kInvitationAccepted},
      {"outgoing", kInvitationOutgoing, kInvitationPending, "123456", true, 4, "123456", 0ms, "SYNC_PAIR_EXPIRED",
       kInvitationPending},
      {"already declined", kInvitationIncoming, kInvitationDeclined, "123456", false, 4, "123456", 0ms,
       "SYNC_PAIR_EXPIRED", kInvitationDeclined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The block ends before `add_invitation`, which puts a new entry into the same table.
      PoisonLock lock(invitations().mutex);
      invitations().entries.clear();
    }
    add_invitation("offer", c.direction, c.phase, 4, c.code);
    // The clock advances after the entry was added, so the step is its age. Time that earlier
    // cases added does not count against it.
    test_clock.advance(c.age);
    // Called without a direction, which means incoming; the outgoing case is therefore treated as
    // not found and reported as expired.
    auto answered = answer_pending_invitation(invitations(), "offer", c.accept, c.revision, c.given_code);
    EXPECT_EQ(answered.ok(), c.expected_error.empty());
    if (!answered) EXPECT_EQ(answered.error(), c.expected_error);
    EXPECT_EQ(phase_of("offer"), c.phase_after);
  }
}

// An accepted incoming invitation blocks accepting another, so this device cannot join two groups
// at once. The second stays pending and can still be declined.
TEST_F(InvitationCommandsTest, OnlyOneIncomingInvitationOnItsWay) {
  start_runtime();
  add_invitation("first", kInvitationIncoming, kInvitationAccepted, 1, "111111");
  add_invitation("second", kInvitationIncoming, kInvitationPending, 1, "222222");
  EXPECT_EQ(answer_pending_invitation(invitations(), "second", true, 1, "222222").error(), "SYNC_PAIR_DEVICE_BUSY");
  EXPECT_EQ(phase_of("second"), "pending");
  EXPECT_TRUE(answer_pending_invitation(invitations(), "second", false, 0, ""));
  EXPECT_EQ(phase_of("second"), "declined");
  // An empty table, and an id that is not in it.
  EXPECT_EQ(answer_pending_invitation(invitations(), "third", false, 0, "").error(), "SYNC_PAIR_EXPIRED");
  {
    // "first" was present until now, so the last check shows the table being consulted anew.
    PoisonLock lock(invitations().mutex);
    invitations().entries.clear();
  }
  EXPECT_EQ(answer_pending_invitation(invitations(), "first", false, 0, "").error(), "SYNC_PAIR_EXPIRED");
}

// Accepting also starts this device's own sending, so the caller has to hand back the rule the
// user saw. A missing rule or a different one is refused and the offer stays pending.
TEST_F(InvitationCommandsTest, AcceptanceNeedsAnIdleDeviceAndTheSendingRuleTheUserSaw) {
  start_runtime();
  add_invitation("offer", kInvitationIncoming, kInvitationPending, 2, "654321");
  // Equals the rule set below except for the order of the tags: {"a", "b"} here against {"b", "a"}
  // in the status. That alone counts as a change.
  SelectionRule reordered = current_rule();
  reordered.tags_enabled = true;
  reordered.tag_names = {"a", "b"};
  {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.scope.selection.tags_enabled = true;
    lan_->status->status.scope.selection.tag_names = {"b", "a"};
  }
  EXPECT_EQ(answer("offer", true, 2, "654321", std::nullopt).error(), "SYNC_LOCAL_SENDING_CHANGED");
  EXPECT_EQ(answer("offer", true, 2, "654321", reordered).error(), "SYNC_LOCAL_SENDING_CHANGED");
  EXPECT_EQ(phase_of("offer"), "pending");
  {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.error = "SYNC_SENDING_LOAD_FAILED";
  }
  // The rule passed is the current one, yet a sending setup that failed to load is reported with
  // its own code, since what the user saw may not be what is stored.
  EXPECT_EQ(answer("offer", true, 2, "654321", current_rule()).error(), "SYNC_SENDING_LOAD_FAILED");
  {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.error.reset();
  }
  EXPECT_TRUE(answer("offer", true, 2, "654321", current_rule()));
  EXPECT_EQ(phase_of("offer"), "accepted");

  // While this device hosts, before the table is consulted (an unknown id would say expired).
  run_session(kLanStateHosting);
  EXPECT_EQ(answer("unknown", true, 0, "", current_rule()).error(), "SYNC_PAIR_DEVICE_BUSY");
  // Declining skips the check for an idle device, so this call gets as far as the table and finds
  // no such id.
  EXPECT_EQ(answer("unknown", false, 0, "", std::nullopt).error(), "SYNC_PAIR_EXPIRED");
}

// Confirming an outgoing invitation belongs to the host. The tests go from idle to connected as a
// member to hosting, and the same correct code is accepted in the last state only.
TEST_F(InvitationCommandsTest, TheHostConfirmsItsOutgoingInvitationsCodeWhileHosting) {
  start_runtime();
  add_invitation("out", kInvitationOutgoing, kInvitationPending, 3, "424242");
  // Not hosting: the host's confirmation has nothing to grant, accept or decline.
  EXPECT_EQ(answer("out", true, 3, "424242", std::nullopt).error(), "SYNC_PAIR_HOST_REQUIRED");
  EXPECT_EQ(answer("out", false, 3, "424242", std::nullopt).error(), "SYNC_PAIR_HOST_REQUIRED");
  // Being connected to someone else's group is not enough, because a member cannot admit devices.
  run_session(kLanStateConnected);
  EXPECT_EQ(answer("out", true, 3, "424242", std::nullopt).error(), "SYNC_PAIR_HOST_REQUIRED");
  EXPECT_EQ(phase_of("out"), "pending");

  run_session(kLanStateHosting);
  // An incoming invitation on its way does not hold up the host's own confirmation.
  add_invitation("in", kInvitationIncoming, kInvitationAccepted, 1, "111111");
  // The code and the revision must be the ones shown; no sending rule is asked for.
  EXPECT_EQ(answer("out", true, 3, "424243", std::nullopt).error(), "SYNC_PAIR_OFFER_CHANGED");
  EXPECT_EQ(answer("out", true, 2, "424242", std::nullopt).error(), "SYNC_PAIR_OFFER_CHANGED");
  EXPECT_EQ(phase_of("out"), "pending");
  EXPECT_TRUE(answer("out", true, 3, "424242", std::nullopt));
  EXPECT_EQ(phase_of("out"), "accepted");
  // Answered once; a second answer finds it no longer pending.
  EXPECT_EQ(answer("out", false, 3, "424242", std::nullopt).error(), "SYNC_PAIR_EXPIRED");

  // Declining takes revision 0 and an empty code here, just as it does for an incoming offer.
  add_invitation("out2", kInvitationOutgoing, kInvitationPending, 1, "000001");
  EXPECT_TRUE(answer("out2", false, 0, "", std::nullopt));
  EXPECT_EQ(phase_of("out2"), "declined");
  // An accepted outgoing entry is no incoming one on its way: an incoming offer can still be accepted.
  {
    // "in" is accepted and would itself make the device busy. Once it is gone, the accepted "out"
    // is the entry that must not block "in2".
    PoisonLock lock(invitations().mutex);
    invitations().entries.erase("in");
  }
  add_invitation("in2", kInvitationIncoming, kInvitationPending, 1, "222222");
  EXPECT_TRUE(answer_pending_invitation(invitations(), "in2", true, 1, "222222"));
}

// Each refusal has to come before hosting begins, so that a failed invite does not turn an idle
// device into a host.
TEST_F(InvitationCommandsTest, InviteRefusesUnreachableOrBusyDevicesAndMembers) {
  start_runtime();
  install_pairing_fakes();
  add_device("offline", false, "available");
  // Online but taken: such a device gets the busy code and is not reported as unreachable.
  add_device("busy", true, "busy");
  add_device(kOtherDevice, true, "available");
  struct Case {
    const char* what;
    std::string device;
    std::string_view state;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not found", "missing", kLanStateStopped, "SYNC_PEER_UNREACHABLE"},
      {"offline", "offline", kLanStateStopped, "SYNC_PEER_UNREACHABLE"},
      {"busy", "busy", kLanStateStopped, "SYNC_PAIR_DEVICE_BUSY"},
      {"member of another group", kOtherDevice, kLanStateConnected, "SYNC_PAIR_HOST_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing sets the state back between cases, so the one that changes it has to come last.
    if (c.state != kLanStateStopped) run_session(c.state);
    EXPECT_EQ(invite(c.device).error(), c.expected);
    EXPECT_TRUE(hub_requests_.empty());
    EXPECT_TRUE(targets_.empty());
  }
}

// An idle device becomes host first, then the context is taken and the flow started. The spaces
// around the name are trimmed, and the interval is 5 seconds although the caller gave none.
TEST_F(InvitationCommandsTest, InviteWhileIdleHostsFirstWithFiveSeconds) {
  start_runtime();
  install_pairing_fakes();
  add_device(kOtherDevice, true, "available");
  SyncScope scope = default_start_scope();
  scope.files = true;
  ASSERT_TRUE(invite(kOtherDevice, "  Desk  ", scope));
  ASSERT_EQ(hub_requests_.size(), 1u);
  EXPECT_EQ(hub_requests_[0].device_name, "Desk");
  EXPECT_EQ(hub_requests_[0].interval_seconds, 5u);
  EXPECT_EQ(hub_requests_[0].scope, scope);
  EXPECT_EQ(host_context_calls_, 1);
  ASSERT_EQ(targets_.size(), 1u);
  EXPECT_EQ(targets_[0].peer_id, kOtherDevice);
  // The target carries the name from the device table, not "Desk", which is the name of the
  // inviting device.
  EXPECT_EQ(targets_[0].device_name, "Tablet");
  EXPECT_EQ(targets_[0].addresses, (std::vector<SyncPeerAddress>{SyncPeerAddress::v4({192, 168, 1, 44}, 41234)}));
  // The hosted group is remembered.
  auto file = recovery_file();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->room);

  // Already hosting: the running group stays as it is.
  {
    PoisonLock lock(lan_->status->mutex);
    // Changed to 10 so that hosting a second time, which would write 5 again, could not go
    // unnoticed.
    lan_->status->status.interval_seconds = 10;
  }
  // The other name and the default scope have no effect on a running group: no further hub request
  // is made and `files` stays on in its scope.
  ASSERT_TRUE(invite(kOtherDevice, "Other name", default_start_scope()));
  EXPECT_EQ(hub_requests_.size(), 1u);
  EXPECT_EQ(status().interval_seconds, 10u);
  EXPECT_EQ(status().scope, scope);
  EXPECT_EQ(targets_.size(), 2u);
}

// A device that stopped sync keeps its old group marked left; hosting again through an invitation
// must remember the new group, or a restarted member finds nobody who claims it.
TEST_F(InvitationCommandsTest, InviteAfterAStopRemembersTheNewGroup) {
  start_runtime();
  install_pairing_fakes();
  add_device(kOtherDevice, true, "available");
  {
    PoisonLock lock(recovery().mutex);
    // Works on a copy and saves it with the recovery lock held, so the left mark is in the stored
    // state before the invite reads it.
    recovery::Document left = recovery().document;
    left.left = true;
    ASSERT_TRUE(save_group_recovery_state(recovery(), left));
  }
  ASSERT_TRUE(invite(kOtherDevice));
  auto file = recovery_file();
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->left);
  ASSERT_TRUE(file->room);
  EXPECT_EQ(file->room->local_peer, kLocalPeer);
  // The remembered interval is the 5 seconds used for hosting, so a group restored from it runs as
  // it did before.
  EXPECT_EQ(file->room->interval, 5u);
  EXPECT_TRUE(recovery().room_active);
}

// A refused start does not roll the hosting back: the group is valid without the guest, and the
// user can invite again.
TEST_F(InvitationCommandsTest, InviteFailuresAfterHostingKeepTheGroup) {
  start_runtime();
  install_pairing_fakes();
  add_device(kOtherDevice, true, "available");
  outgoing_answer_ = err(std::string("SYNC_PAIR_QUEUE_FULL"));
  EXPECT_EQ(invite(kOtherDevice).error(), "SYNC_PAIR_QUEUE_FULL");
  EXPECT_EQ(status().state, "hosting");

  session_steps_->on_host = [](const StartSyncHostRequest&) -> Result<LanSyncStatus> {
    return err(std::string("SYNC_INVALID_DATA"));
  };
  // The session is stopped first because a hosting device would skip the hub. The queue error is
  // still prepared, so SYNC_INVALID_DATA shows that the hub's failure ends the invite earlier.
  ASSERT_TRUE(stop_session_in_test());
  EXPECT_EQ(invite(kOtherDevice).error(), "SYNC_INVALID_DATA");
}

// Nothing is restored between the steps, so the poisoned locks add up. Entries and devices are
// therefore put in before the first one is marked.
TEST_F(InvitationCommandsTest, PoisonedLocksRefuse) {
  start_runtime();
  install_pairing_fakes();
  add_device(kOtherDevice, true, "available");
  add_invitation("out", kInvitationOutgoing, kInvitationPending);
  invitations().mutex.mark_poisoned();
  EXPECT_EQ(cancel_lan_invitation_body(*discovery_, "out").error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(answer("out", false, 0, "", std::nullopt).error(), "SYNC_STATE_UNAVAILABLE");

  discovery_->runtime->devices->mutex.mark_poisoned();
  EXPECT_EQ(invite(kOtherDevice).error(), "SYNC_STATE_UNAVAILABLE");

  auto trust = std::make_shared<DeviceTrustState>();
  trust->mutex.mark_poisoned();
  // A fresh trust state is poisoned and swapped in together with the runtime lock, so the invite
  // has to refuse before it hosts.
  set_current_trust_state(*lan_->runtime, trust);
  discovery_->runtime_mutex.mark_poisoned();
  EXPECT_EQ(invite(kOtherDevice).error(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_TRUE(hub_requests_.empty());
}

// Goes through the registry to check what the bodies do not cover: parsing the arguments, and
// answering with the discovery status so the caller sees the new phase at once.
TEST_F(InvitationCommandsTest, CommandsAnswerWithTheDiscoveryStatus) {
  start_runtime();
  start_commands([](CommandRegistry& registry) { register_lan_invitation_commands(registry); });
  add_invitation("out", kInvitationOutgoing, kInvitationPending);
  auto cancelled = call("cancel_lan_invitation", R"({"id":"out"})");
  ASSERT_TRUE(cancelled) << cancelled.error();
  const json::Value* listed = cancelled->get("invitations");
  // `get` gives a pointer that may be null, so it is tested before the value is used.
  ASSERT_TRUE(listed && listed->is_array());
  ASSERT_EQ(listed->as_array().size(), 1u);
  const json::Value* phase = listed->as_array()[0].get("phase");
  ASSERT_TRUE(phase && phase->is_string());
  EXPECT_EQ(phase->as_string(), "cancelled");

  EXPECT_EQ(refusal("cancel_lan_invitation", R"({"id":"gone"})"), "SYNC_PAIR_EXPIRED");
  // Argument refusals come before anything is looked at.
  add_invitation("offer", kInvitationIncoming, kInvitationPending, 1, "123456");
  // Each line breaks one argument: a negative revision, text for `accept`, a fractional revision,
  // an unknown key in `localSending`. The last two are declines, which would not compare the
  // revision, so their refusal comes from parsing.
  for (const std::string args : {
           R"({"id":"offer","accept":true,"revision":-1,"pairingCode":"123456"})",
           R"({"id":"offer","accept":"yes","revision":1,"pairingCode":"123456"})",
           R"({"id":"offer","accept":false,"revision":1.5,"pairingCode":"123456"})",
           R"({"id":"offer","accept":false,"revision":1,"pairingCode":"123456","localSending":{"bogus":true}})",
       }) {
    EXPECT_NE(refusal("answer_lan_invitation", args).find("invalid args"), std::string::npos) << args;
    EXPECT_EQ(phase_of("offer"), "pending");
  }
  auto declined = call("answer_lan_invitation", R"({"id":"offer","accept":false,"revision":0,"pairingCode":""})");
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_EQ(phase_of("offer"), "declined");
  // The missing scope is named in the refusal although no device "x" was added, so the arguments
  // are checked before the device is looked up.
  EXPECT_NE(refusal("invite_lan_device", R"({"deviceId":"x","deviceName":"Desk"})").find("scope"), std::string::npos);
}

}  // namespace
}  // namespace tova::lan_sync::session_testing
