/*
 * Plays the host's half of a pairing conversation against a scripted invited device and checks
 * what it leaves in the invitation table, the hub room, the trust document and the socket
 * registry. In the flow tests `on_pause` acts for the host's user between two exchanges, while the
 * `ScriptedResponder` callback answers each message by its index, counted from 0. `run_flow` has
 * to return before `responder.finish()` is asked for the log, and the log is read after that. The
 * fixture's shared state outlives a single case, so loops over cases put it back before each run.
 * Later tests cover connecting to candidate addresses and launching the flow on a thread.
 */
#include "lan_sync/pairing/initiator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lan_sync/discovery/listeners.h"
#include "lan_sync/pairing/host_context.h"
#include "lan_sync/pairing/initiator_fixture.h"
#include "lan_sync/pairing/pairing_codes.h"
#include "lan_sync/pairing/table_checks.h"
#include "lan_sync/transport/network_failures.h"
#include "lan_sync/trust/link_store.h"
#include "support/scratch.h"

namespace tova::lan_sync::initiator_testing {
namespace {

using namespace std::chrono_literals;

// Stands for a third party in two roles: a member who joins the room during a flow, and a device
// that is not the one invited.
const std::string kOtherMember = "40112233445566778899aabbccddeeff";

// Works on its own copy, so the id constants stay as they are. The result differs from the
// constant in letter case alone, which shows whether ids are compared and stored without regard to
// case.
std::string upper_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// The usual invited device: waiting for its user on the first offer, accepted from then on, and
// joined (as the join leaves the hub) when granted.
class InitiatorFlowTest : public InitiatorTest {
 protected:
  // The member is admitted to the room before the answer is returned, because the flow looks the
  // reported peer up there: a peer the room does not have ends in SYNC_INVALID_PEER.
  std::optional<ServerMessage> cooperative(const ClientMessage& message, std::size_t index) {
    if (is_grant(message)) {
      admit_member(kJoinedPeer);
      return joined(kJoinedPeer);
    }
    // Index 0 is the first offer. Answering it with "waiting" forces one pause, which is where the
    // tests let the host's user act.
    return index == 0 ? waiting() : accepted();
  }
  // The host's user confirms the code at the first pause.
  void host_confirms_at_first_pause() {
    // Pauses are numbered from 1. The check keeps the confirmation to a single one, since an entry
    // that was already answered is no longer pending and would refuse a second.
    on_pause = [this](int pause) {
      if (pause == 1) EXPECT_TRUE(host_answers(true).ok());
    };
  }
};

// Traces the whole successful run. Offers 0 to 2 meet a pending entry and are each followed by a
// pause; the host confirms in pause 3, offer 3 finds the entry accepted, and the grant follows as
// message 4 without another pause.
TEST_F(InitiatorFlowTest, GrantsOnlyAfterBothUsersConfirmedAndThenBindsAndTrustsTheDevice) {
  std::optional<std::string> host_code;
  std::vector<std::uint64_t> revisions;
  // The invited user accepts at once; the host's user confirms at the third pause only.
  on_pause = [this](int pause) {
    if (pause == 3) EXPECT_TRUE(host_answers(true).ok());
  };
  // The callback runs while the flow is waiting for its answer, so `entry()` shows the host's
  // table as it stood during that exchange. What it collects is compared after `finish()`.
  ScriptedResponder responder([&](const ClientMessage& message, std::size_t index) -> std::optional<ServerMessage> {
    const InvitationEntry now = entry();
    if (!host_code) host_code = now.pairing_code;
    revisions.push_back(now.revision);
    if (is_grant(message)) {
      const auto& grant = std::get<ClientMessage::Grant>(message.message);
      EXPECT_EQ(grant.invitation, *status().invitation);
      // The entry has to be in the connecting phase before the grant is out, because from that
      // phase on a cancel is refused.
      EXPECT_EQ(now.phase, kInvitationConnecting);
      admit_member(kJoinedPeer);
      return joined(kJoinedPeer);
    }
    EXPECT_EQ(now.phase, index < 3 ? kInvitationPending : kInvitationAccepted);
    return accepted();
  });
  run_flow(responder);
  const ResponderLog log = responder.finish();

  // Three offers answered "accepted" while the host's own entry was pending, then the grant.
  ASSERT_EQ(log.received.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(is_offer(log.received[i])) << i;
  EXPECT_TRUE(is_grant(log.received[4]));
  EXPECT_EQ(pauses_.load(), 3);
  // The member list is spelled out because `status()` already includes the joined tablet by now,
  // while the offer and the grant were made when the host was the sole member.
  const Offer expected{room_id(), "Desk", status().scope, {{kHostPeerId, "Desk"}}};
  EXPECT_EQ(std::get<ClientMessage::Offer>(log.received[0].message).offer, expected);
  EXPECT_EQ(std::get<ClientMessage::Grant>(log.received[4].message).offer, expected);
  // Both sides show the same code; the offer never changed, so the revision stayed 1.
  ASSERT_TRUE(host_code.has_value());
  EXPECT_EQ(*host_code, log.code);
  EXPECT_EQ(revisions, std::vector<std::uint64_t>(5, 1));

  const InvitationEntry done = entry();
  EXPECT_EQ(done.phase, kInvitationConnected);
  EXPECT_EQ(done.peer_id, kJoinedPeer);
  EXPECT_EQ(done.error, std::nullopt);
  {
    auto room = lock_hub_room(*room_);
    ASSERT_TRUE(room.ok());
    // The binding ties the device's lasting id to the peer id it got in this room, two different
    // identifiers for the same tablet.
    EXPECT_EQ((*room)->device_bindings.at(initiator_test_id(kInvitedDevice)), kJoinedPeer);
  }
  EXPECT_EQ(status().peers, (std::vector<PeerInfo>{{kHostPeerId, "Desk"}, {kJoinedPeer, "Tablet"}}));
  // Read back from disk, so a trust entry that was changed in memory but not saved would fail
  // here.
  auto file = read_device_identity_document(testing::read_file(trust_->path));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->peers, (std::vector<trust::Peer>{{kInvitedDevice, "Tablet"}}));
  // The secret is looked up separately from the identity document and must equal the one the
  // invited side derived, or the two could not recognise each other later.
  EXPECT_EQ(device_link_secret(config_.path(), kInvitedDevice), std::optional(log.link_secret));
  PoisonLock lock(registry_->mutex);
  EXPECT_TRUE(registry_->sockets.empty());
}

// The host's user never answers here, so acceptance by the invited side alone must run into the
// time limit: 150 pauses of 400 ms are 60 s.
TEST_F(InitiatorFlowTest, AnInvitedDeviceThatAcceptsEverythingNeverGetsAGrantWithoutTheHost) {
  ScriptedResponder responder([](const ClientMessage&, std::size_t) { return std::optional(accepted()); });
  run_flow(responder);
  const ResponderLog log = responder.finish();

  EXPECT_EQ(count_grants(log), 0u);
  ASSERT_FALSE(log.received.empty());
  // Expiry is announced to the invited device, so that it does not keep showing an offer the host
  // has given up.
  EXPECT_TRUE(is_cancel(log.received.back()));
  // One offer every 400 ms until the minute was over.
  EXPECT_EQ(pauses_.load(), 150);
  const InvitationEntry done = entry();
  EXPECT_EQ(done.phase, kInvitationExpired);
  // Running out of time is an ordinary ending and leaves no error, unlike the failed phase.
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(trust_->document.peers.empty());
}

// Covers the endings a user chooses. The host's decline or cancel is passed on with a cancel
// message; a decline by the invited user needs none, as that side already knows.
TEST_F(InitiatorFlowTest, EndsWithoutFailureWhenAUserDeclinesOrCancels) {
  struct Case {
    const char* what;
    std::function<void()> at_first_pause;
    bool invited_declines;
    std::string_view phase;
    bool cancel_sent;
  };
  const std::vector<Case> cases = {
      {"host user declines", [this]() { EXPECT_TRUE(host_answers(false).ok()); }, false,
       kInvitationDeclined, true},
      {"host user cancels",
       [this]() {
         // The phase is written straight into the table, so the running flow has to discover the
         // cancellation from its entry.
         set_invitation_phase(*table_, kEntryId, kInvitationCancelled, std::nullopt, std::nullopt);
       },
       false, kInvitationCancelled, true},
      {"invited user declines", nullptr, true, kInvitationDeclined, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same fixture serves each case, so the finished entry and the pause count of the previous
    // one are removed first.
    table_->entries.clear();
    pauses_ = 0;
    on_pause = [&](int pause) {
      // The invited user's case has no host action, and calling an empty `std::function` would
      // throw.
      if (pause == 1 && c.at_first_pause) c.at_first_pause();
    };
    ScriptedResponder responder([&](const ClientMessage&, std::size_t index) {
      // The first answer is "waiting" in each case, which gives the host's action its pause. In
      // the third case the decline then arrives with the second offer.
      return std::optional(index == 0 ? waiting() : c.invited_declines ? declined() : accepted());
    });
    run_flow(responder);
    const ResponderLog log = responder.finish();
    EXPECT_EQ(count_grants(log), 0u);
    ASSERT_FALSE(log.received.empty());
    EXPECT_EQ(is_cancel(log.received.back()), c.cancel_sent);
    const InvitationEntry done = entry();
    EXPECT_EQ(done.phase, c.phase);
    EXPECT_EQ(done.error, std::nullopt);
  }
}

// Follows a change between acceptance and grant. Offer 0 waits and the host confirms in pause 1;
// during offer 1 a member is added; offer 2 carries the new list and puts the entry back to
// pending; the host confirms again in pause 2; offer 3 is accepted and message 4 is the grant.
// That makes five messages and two pauses.
TEST_F(InitiatorFlowTest, AnOfferThatChangesAfterBothAcceptedMustBeConfirmedAgainOnBothSides) {
  std::uint64_t first_revision = 0;
  std::string first_code;
  on_pause = [&](int pause) {
    if (pause == 1) {
      // Revision and code are saved before confirming, so that the same, by then outdated, pair
      // can be presented again in pause 2.
      first_revision = entry().revision;
      first_code = *entry().pairing_code;
      EXPECT_TRUE(host_answers(true).ok());
    }
    if (pause == 2) {
      // The host's user saw the first offer; that confirmation no longer counts.
      EXPECT_EQ(answer_pending_invitation(*table_, kEntryId, true, first_revision, first_code, kInvitationOutgoing)
                    .error(),
                "SYNC_PAIR_OFFER_CHANGED");
      // A refused answer must leave the entry pending, otherwise the renewed confirmation on the
      // next line would have nothing to answer.
      EXPECT_EQ(entry().phase, kInvitationPending);
      EXPECT_TRUE(host_answers(true).ok());
    }
  };
  ScriptedResponder responder([&](const ClientMessage& message, std::size_t index) -> std::optional<ServerMessage> {
    if (is_grant(message)) {
      admit_member(kJoinedPeer);
      return joined(kJoinedPeer);
    }
    // The room changes before the answer goes back, so the acceptance the flow receives belongs to
    // an offer that is already out of date and must not lead to a grant.
    if (index == 1) {
      // Both users have accepted the first offer; now another member joins the room.
      edit_status([](LanSyncStatus& s) { s.peers.push_back({kOtherMember, "Phone"}); });
    }
    return index == 0 ? waiting() : accepted();
  });
  run_flow(responder);
  const ResponderLog log = responder.finish();

  ASSERT_EQ(log.received.size(), 5u);
  const auto& first = std::get<ClientMessage::Offer>(log.received[1].message).offer;
  const auto& changed = std::get<ClientMessage::Offer>(log.received[2].message).offer;
  EXPECT_EQ(first.members.size(), 1u);
  EXPECT_EQ(changed.members.size(), 2u);
  // The changed offer went out at once, without a pause; the grant carries it.
  EXPECT_EQ(pauses_.load(), 2);
  ASSERT_TRUE(is_grant(log.received[4]));
  EXPECT_EQ(std::get<ClientMessage::Grant>(log.received[4].message).offer, changed);
  EXPECT_EQ(entry().phase, kInvitationConnected);
  // Adding one member raises the revision once; sending the unchanged offer again does not raise
  // it.
  EXPECT_EQ(entry().revision, first_revision + 1);
}

// Binding comes before saving trust and is not undone when the save fails. The device really is in
// the room by then, so the entry ends as connected and carries an error at the same time.
TEST_F(InitiatorFlowTest, AFailedTrustStepLeavesTheBoundMemberConnectedWithTheFailureShown) {
  // The identity file cannot be replaced: a folder stands where it would go.
  const auto blocked = config_.path() / "identity-folder";
  std::filesystem::create_directory(blocked);
  {
    PoisonLock lock(trust_->mutex);
    trust_->path = blocked;
  }
  host_confirms_at_first_pause();
  ScriptedResponder responder([this](const ClientMessage& message, std::size_t index) {
    return cooperative(message, index);
  });
  run_flow(responder);
  (void)responder.finish();
  const InvitationEntry done = entry();
  EXPECT_EQ(done.phase, kInvitationConnected);
  EXPECT_EQ(done.peer_id, kJoinedPeer);
  ASSERT_TRUE(done.error.has_value());
  // The recorded text may go on after the code with details of the failure, so the code is taken
  // out before comparing.
  EXPECT_EQ(sync_error_code(*done.error), "SYNC_TRUST_SAVE_FAILED") << *done.error;
  auto room = lock_hub_room(*room_);
  ASSERT_TRUE(room.ok());
  EXPECT_EQ((*room)->device_bindings.count(initiator_test_id(kInvitedDevice)), 1u);
  // The trusted list in memory must match what could be saved, so the failed write leaves it empty
  // as well.
  EXPECT_TRUE(trust_->document.peers.empty());
}

// Failures of the conversation, and the code the entry records for the phase it broke in.
TEST_F(InitiatorFlowTest, FailedConversationsRecordTheCodeOfTheirPhase) {
  // The callback receives whether the message is the grant, which lets one function describe both
  // halves of the conversation after the first offer.
  struct Case {
    const char* what;
    // The answer to the first offer after the invited user accepted (index 1), or to the grant.
    std::function<std::optional<ServerMessage>(bool grant)> answer;
    std::string error;  // exact, or the start of the error when `prefix`
    // Off by default, so a case states it just where the end of the error text is left open.
    bool prefix = false;
  };
  // The expected codes show how answers are translated. A join that could not connect becomes
  // SYNC_INVITE_JOIN_FAILED, another well-formed code such as SYNC_AUTH_FAILED passes through, and
  // free text like "busy right now" is replaced by SYNC_PAIR_FAILED. A reported peer id is refused
  // when it is malformed, absent from the room or already in the offer, whatever its letter case.
  const std::vector<Case> cases = {
      {"join cannot reach the host",
       [](bool grant) { return std::optional(grant ? failed("SYNC_JOIN_CONNECT_FAILED") : accepted()); },
       "SYNC_INVITE_JOIN_FAILED"},
      {"join fails with another code",
       [](bool grant) { return std::optional(grant ? failed("SYNC_AUTH_FAILED") : accepted()); },
       "SYNC_AUTH_FAILED"},
      {"joined as a member of the offer",
       [](bool grant) { return std::optional(grant ? joined(kHostPeerId) : accepted()); },
       "SYNC_INVALID_PEER"},
      {"joined as the offer's member in upper case",
       [](bool grant) { return std::optional(grant ? joined(upper_case(kHostPeerId)) : accepted()); },
       "SYNC_INVALID_PEER"},
      {"joined with a malformed peer id",
       [](bool grant) { return std::optional(grant ? joined("xyz") : accepted()); },
       "SYNC_INVALID_PEER"},
      {"joined as a peer the room does not have",
       [](bool grant) { return std::optional(grant ? joined(kJoinedPeer) : accepted()); },
       "SYNC_INVALID_PEER"},
      {"grant answered with accepted",
       [](bool) { return std::optional(accepted()); }, "SYNC_INVALID_MESSAGE"},
      {"offer answered with joined",
       [](bool) { return std::optional(joined(kJoinedPeer)); }, "SYNC_INVALID_MESSAGE"},
      {"offer answered with a failure code",
       [](bool) { return std::optional(failed("SYNC_PAIR_DEVICE_BUSY")); },
       "SYNC_PAIR_DEVICE_BUSY"},
      {"offer answered with a failure that is no code",
       [](bool) { return std::optional(failed("busy right now")); }, "SYNC_PAIR_FAILED"},
      {"connection closed while the users decide",
       [](bool grant) -> std::optional<ServerMessage> {
         // An empty answer stands for closing the connection. It comes with the second offer here,
         // so the grant branch is not reached and the confirmation is what gets interrupted.
         if (grant) return accepted();
         return std::nullopt;
       },
       "SYNC_INVITE_CONFIRMATION_INTERRUPTED: SYNC_", true},
      {"connection closed during the join",
       [](bool grant) -> std::optional<ServerMessage> {
         // Closing after the grant instead places the same kind of break in the join, which gives
         // it another leading code.
         if (grant) return std::nullopt;
         return accepted();
       },
       "SYNC_INVITE_JOIN_FAILED: SYNC_", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_->entries.clear();
    pauses_ = 0;
    host_confirms_at_first_pause();
    ScriptedResponder responder([&](const ClientMessage& message, std::size_t index) -> std::optional<ServerMessage> {
      // The "waiting" answer opens the pause in which the host confirms, so the case's own answers
      // start at index 1 and an accepted offer leads directly to the grant.
      if (index == 0) return waiting();
      return c.answer(is_grant(message));
    });
    run_flow(responder);
    (void)responder.finish();
    const InvitationEntry done = entry();
    EXPECT_EQ(done.phase, kInvitationFailed);
    ASSERT_TRUE(done.error.has_value());
    if (c.prefix)
      EXPECT_EQ(done.error->substr(0, c.error.size()), c.error) << *done.error;
    else
      EXPECT_EQ(*done.error, c.error);
    EXPECT_EQ(done.peer_id, std::nullopt);
    auto room = lock_hub_room(*room_);
    ASSERT_TRUE(room.ok());
    // The joined answer is checked before anything is bound or trusted, so a rejected one leaves
    // no trace in the room or in the trust document.
    EXPECT_TRUE((*room)->device_bindings.empty());
    EXPECT_TRUE(trust_->document.peers.empty());
  }
}

// What happens on the host while its user decides ends the invitation at the next exchange.
TEST_F(InitiatorFlowTest, HostSideChangesEndTheInvitationAtTheNextExchange) {
  // `change` runs in pause 1, between two exchanges, and `error` is what the flow must record when
  // it looks at the host's state again.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the host stopped hosting",
       [this]() { edit_status([](LanSyncStatus& s) { s.state = std::string(kLanStateStopped); }); },
       "SYNC_PAIR_HOST_REQUIRED"},
      {"the hosted room was replaced",
       [this]() {
         // Another seed than the 7 used by `host_room` below gives a different room invitation
         // while the state remains hosting.
         edit_status([](LanSyncStatus& s) { s.invitation = session_testing::session_test_invitation(9); });
       },
       "SYNC_PAIR_EXPIRED"},
      {"the invited device was forgotten",
       [this]() {
         PoisonLock lock(trust_->mutex);
         // Forgetting is stamped with a newly raised generation. Starting from 0 the stamp is 1,
         // which is later than the generation the invitation began with.
         trust_->forgotten_peer_generations[kInvitedDevice] = ++trust_->trust_generation;
       },
       "SYNC_PAIR_EXPIRED"},
      {"the identity was reset",
       [this]() {
         PoisonLock lock(trust_->mutex);
         // Uses the same counter as forgetting a device, but the stamp applies to the whole
         // identity and not to one peer.
         trust_->trust_reset_generation = ++trust_->trust_generation;
       },
       "SYNC_PAIR_EXPIRED"},
      {"the runtime stopped",
       [this]() {
         // The flag is set before the sockets are shut down, so a transfer that breaks off finds
         // the stop already marked and the entry says SYNC_STOPPED instead of a connection error.
         stop_->store(true);
         shutdown_pairing_sockets(*registry_);
       },
       "SYNC_STOPPED"},
      {"the invitation table's lock was poisoned", [this]() { table_->mutex.mark_poisoned(); },
       "SYNC_STATE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table and not just an emptied one, because a poisoned lock belongs to the table. The
    // cases capture `this`, so they act on the table made here.
    table_ = std::make_shared<InvitationTable>();
    pauses_ = 0;
    stop_->store(false);
    host_room(session_testing::session_test_invitation(7));
    {
      // Without this reset a device forgotten in one case would still end the following ones with
      // SYNC_PAIR_EXPIRED. The block gives the lock back before the flow starts.
      PoisonLock lock(trust_->mutex);
      trust_->trust_generation = 0;
      trust_->trust_reset_generation = 0;
      trust_->forgotten_peer_generations.clear();
    }
    on_pause = [&](int pause) {
      if (pause == 1) c.change();
    };
    ScriptedResponder responder([](const ClientMessage&, std::size_t) { return std::optional(waiting()); });
    run_flow(responder);
    const ResponderLog log = responder.finish();
    EXPECT_EQ(count_grants(log), 0u);
    // Holds for the poisoned table too: the failure must still reach the entry, or the invitation
    // would appear to be running forever.
    EXPECT_EQ(entry().phase, kInvitationFailed);
    EXPECT_EQ(entry().error, c.error);
    PoisonLock lock(registry_->mutex);
    EXPECT_TRUE(registry_->sockets.empty());
  }
}

// Looks into the registry while the conversation is paused and its connection still open, then
// again after the flow has ended.
TEST_F(InitiatorFlowTest, TheConnectionIsRegisteredForTheRuntimeStopWhileItRuns) {
  bool registered = false;
  on_pause = [&](int) {
    PoisonLock lock(registry_->mutex);
    registered = registry_->sockets.count(kEntryId) == 1;
    // Ends the flow at this pause; with a responder that keeps answering "waiting" it would
    // otherwise go on until the invitation expired.
    stop_->store(true);
  };
  ScriptedResponder responder([](const ClientMessage&, std::size_t) { return std::optional(waiting()); });
  run_flow(responder);
  (void)responder.finish();
  EXPECT_TRUE(registered);
  EXPECT_EQ(entry().error, "SYNC_STOPPED");
  PoisonLock lock(registry_->mutex);
  EXPECT_TRUE(registry_->sockets.empty());
}

TEST_F(InitiatorFlowTest, FailuresBeforeTheConfirmationRecordTheirOwnCodes) {
  // `before` may be empty, and `responder_device` is the identity the answering side uses, which
  // need not be the invited one.
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string responder_device;
    bool use_responder;
    std::string error;  // the start of the recorded error
    bool may_connect;   // whether the invited device sees a connection (the flow connects, then fails)
  };
  const std::vector<Case> cases = {
      {"runtime already stopped", [this]() { stop_->store(true); }, kInvitedDevice, true,
       "SYNC_STOPPED", false},
      {"no address to try", nullptr, kInvitedDevice, false, "SYNC_INVITE_CONNECT_FAILED", false},
      {"this device's id changed",
       [this]() {
         PoisonLock lock(trust_->mutex);
         trust_->document.id = kOtherMember;
       },
       kInvitedDevice, true, "SYNC_AUTH_FAILED", true},
      // Another device answers on the port: it refuses the hello and closes.
      {"another device answers", nullptr, kOtherMember, true, "SYNC_INVITE_HANDSHAKE_FAILED: SYNC_", true},
      {"the socket registry's lock was poisoned", [this]() { registry_->mutex.mark_poisoned(); }, kInvitedDevice,
       true, "SYNC_STATE_UNAVAILABLE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_->entries.clear();
    // Replaced ahead of `before`, so the poisoning case marks the registry its own flow will use
    // and no other case inherits it.
    registry_ = std::make_shared<PairingSocketRegistry>();
    stop_->store(false);
    {
      PoisonLock lock(trust_->mutex);
      // Undoes the changed id of an earlier case; it has to happen before `before` runs, or that
      // case would lose its own change.
      trust_->document.id = kHostDevice;
    }
    if (c.before) c.before();
    ScriptedResponder responder([](const ClientMessage&, std::size_t) { return std::optional(waiting()); },
                                c.responder_device);
    // The flow is called directly here to choose its addresses, so the entry it reports its
    // failure in must be queued by hand first.
    queue_entry();
    run_outgoing_invitation(invitation(c.use_responder ? std::vector{responder.address()}
                                                       : std::vector<SyncPeerAddress>{}));
    const ResponderLog log = responder.finish();
    // Checked in one direction only: a case that may connect is not required to have done so.
    if (!c.may_connect) EXPECT_FALSE(log.connected);
    // No key agreement was finished, so nothing of the room went out.
    EXPECT_TRUE(log.code.empty());
    EXPECT_TRUE(log.received.empty());
    EXPECT_EQ(entry().phase, kInvitationFailed);
    ASSERT_TRUE(entry().error.has_value());
    EXPECT_EQ(entry().error->substr(0, c.error.size()), c.error) << *entry().error;
  }
}

// A port nobody listens on.
SyncPeerAddress refusing_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the system for a free one, and `getsockname` reads back which it was. As
  // the socket never listens and is closed again, connecting there is refused at once.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return SyncPeerAddress::v4({127, 0, 0, 1}, ntohs(address.sin_port));
}

// A listener whose accept queue is full, so a further connection is never accepted in time.
class SaturatedListener {
 public:
  SaturatedListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    address_ = SyncPeerAddress::v4({127, 0, 0, 1}, ntohs(address.sin_port));
    // With a backlog of 0 Linux still lets one connection wait, so the first filler takes that
    // place and the second may run into its 200 ms limit. Either result is fine, since the aim is
    // a full queue.
    for (int i = 0; i < 2; ++i) (void)fillers_.emplace_back(connect_sync_socket(address_, 200ms));
  }
  ~SaturatedListener() { ::close(listener_); }
  SyncPeerAddress address() const { return address_; }

 private:
  int listener_ = -1;
  SyncPeerAddress address_;
  // Keeps the outcome of each filler, success or error, so that a connected one is held for as
  // long as the listener.
  std::vector<Result<UniqueFd, int>> fillers_;
};

// The specific codes need a uniform outcome. One timeout and one refusal give the general
// SYNC_INVITE_CONNECT_FAILED, and so does an empty list, although "every attempt" would hold
// trivially for it.
TEST(InviteConnectTest, TheCodeTellsWhetherEveryAttemptTimedOutOrWasRefused) {
  SaturatedListener saturated;
  const SyncPeerAddress refused = refusing_address();
  struct Case {
    const char* what;
    std::vector<SyncPeerAddress> addresses;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"every attempt refused", {refused, refused}, "SYNC_INVITE_CONNECT_REFUSED"},
      {"every attempt timed out", {saturated.address()}, "SYNC_INVITE_CONNECT_TIMEOUT"},
      {"one timed out, one refused", {saturated.address(), refused}, "SYNC_INVITE_CONNECT_FAILED"},
      {"no candidate", {}, "SYNC_INVITE_CONNECT_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = network_failure_record().entries().size();
    auto connected = connect_invited_device(c.addresses, 300ms);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error(), c.error);
    // Every failed attempt is in the failure ring under the invitation's operation.
    const auto failures = network_failure_record().entries();
    // The ring keeps a limited number of entries, hence the cap: with 23 before and two attempts,
    // 24 are expected and not 25.
    ASSERT_GE(failures.size(), std::min<std::size_t>(before + c.addresses.size(), 24));
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
      // New failures stand at the end in the order of the addresses. With ten entries and two
      // addresses, `i` of 0 and 1 reads indexes 8 and 9.
      const NetworkFailure& failure = failures[failures.size() - c.addresses.size() + i];
      EXPECT_EQ(failure.operation, "invite_connect");
      EXPECT_EQ(failure.address, format_sync_peer_address(c.addresses[i]));
    }
  }
}

// The refusing address comes first, so success shows that a failed candidate does not end the
// search.
TEST(InviteConnectTest, TheFirstReachableAddressWins) {
  ScriptedResponder responder([](const ClientMessage&, std::size_t) { return std::optional(waiting()); });
  auto connected = connect_invited_device({refusing_address(), responder.address()}, 1500ms);
  ASSERT_TRUE(connected.ok()) << connected.error();
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  // The port at the other end of the returned socket tells which of the two candidates was
  // reached.
  ASSERT_EQ(::getpeername(connected->get(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(ntohs(peer.sin_port), responder.address().port);
}

// Invalid targets are refused in the calling thread and leave the table empty; a valid one gets
// its entry and a thread the caller has to join.
TEST_F(InitiatorTest, LaunchChecksTheTargetQueuesTheEntryAndRunsTheFlowOnItsThread) {
  EXPECT_EQ(launch_outgoing_invitation(outgoing_start("abc", "Tablet")).error(), "SYNC_INVALID_PEER");
  EXPECT_EQ(launch_outgoing_invitation(outgoing_start(kInvitedDevice, " ")).error(), "SYNC_INVALID_DEVICE_NAME");
  OutgoingInvitationStart unbuilt = outgoing_start(kInvitedDevice, "Tablet");
  unbuilt.pairing_sockets = nullptr;
  EXPECT_EQ(launch_outgoing_invitation(unbuilt).error(), "SYNC_DISCOVERY_FAILED");
  EXPECT_TRUE(table_->entries.empty());

  // Passed in upper case while the entry is expected to hold the lower-case id, so the launch
  // normalises it before queuing.
  auto thread = launch_outgoing_invitation(outgoing_start(upper_case(kInvitedDevice), "Tablet"));
  ASSERT_TRUE(thread.ok()) << thread.error();
  // Joined before the table is read, because the flow writes its result there from that thread.
  thread->join();
  ASSERT_EQ(table_->entries.size(), 1u);
  const InvitationEntry& made = table_->entries.begin()->second;
  EXPECT_EQ(made.id.size(), 32u);
  EXPECT_EQ(made.device_id, kInvitedDevice);
  EXPECT_EQ(made.direction, kInvitationOutgoing);
  EXPECT_EQ(made.device_name, "Tablet");
  // With no address to try the flow failed before any offer.
  EXPECT_EQ(made.phase, kInvitationFailed);
  EXPECT_EQ(made.error, "SYNC_INVITE_CONNECT_FAILED");

  // The queue's own refusals come back: the device already has an active invitation.
  table_->entries.clear();
  queue_entry();
  EXPECT_EQ(launch_outgoing_invitation(outgoing_start(kInvitedDevice, "Tablet")).error(), "SYNC_PAIR_ALREADY_PENDING");
}

TEST_F(InitiatorTest, ItsStepsServeTheInvitationCommands) {
  // `start_outgoing` returns a status and no thread, so its end can be seen in the entry alone.
  const auto steps = initiator_invitation_steps();
  auto context = steps->host_context(*lan_);
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->room_id, room_id());
  EXPECT_EQ(context->name, "Desk");

  ASSERT_TRUE(steps->start_outgoing(outgoing_start(kInvitedDevice, "Tablet")).ok());
  // The detached thread ends the entry (no address to try); wait for it, bounded.
  for (int i = 0; i < 2000 && entry_phase() != kInvitationFailed; ++i) std::this_thread::sleep_for(1ms);
  // Checked again because the loop also stops after 2000 rounds without the phase having been
  // reached.
  EXPECT_EQ(entry_phase(), kInvitationFailed);
}

}  // namespace
}  // namespace tova::lan_sync::initiator_testing
