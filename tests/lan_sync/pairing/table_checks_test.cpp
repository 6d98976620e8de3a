/*
 * Checks the rules by which a LAN pairing goes on or stops. The table tests place one invitation
 * entry with a chosen phase and age, then let refresh_pairing_invitation store an offer,
 * current_invitation_state read the phase, or begin_pairing_join move it to connecting. Others
 * check how a forget or reset after a noted trust generation revokes a pairing, and which address
 * the join uses. The last group runs trust_paired_device and unblock_paired_device against a
 * scratch folder and reads the blocked list back from disk. The table tests run on a test clock,
 * so ages such as 59 and 60 seconds are exact.
 */
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/pairing/table_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/pairing/join_after_pairing.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "lan_sync/trust/link_store.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

using std::chrono::seconds;

const std::string kChecksEntry = "0a0b0c0d0e0f00112233445566778899";
// The id contains letters, so its upper-case form really differs; the revocation and blocked-list
// tests depend on that.
const std::string kChecksDevice = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kChecksLocal = "00112233445566778899aabbccddeeff";

// Each call builds a new offer with the same values, so two results with the same name compare
// equal. The room id is 64 characters long; a later test shortens it to 63 to have it refused.
Offer checks_offer(std::string name = "Laptop") {
  Offer offer;
  offer.room_id = std::string(64, 'c');
  offer.name = std::move(name);
  offer.scope = initial_lan_sync_scope(default_selection_rule());
  offer.members = {{"10112233445566778899aabbccddeeff", "Laptop"}};
  return offer;
}

// Installs a fresh test clock before each test and takes it out afterwards, so time moves only
// when a test advances it and no later test inherits the clock.
class PairingTableChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(clock_); }
  void TearDown() override { set_clock(nullptr); }

  // Replaces whatever is stored under kChecksEntry, so a loop can call it for each case and start
  // again at revision 0 without a pairing code. The age of the entry counts from this call,
  // because created is read from the clock here.
  void add_entry(std::string_view direction, std::string_view phase, std::optional<Offer> offer = std::nullopt) {
    InvitationEntry entry;
    entry.id = kChecksEntry;
    entry.device_id = kChecksDevice;
    entry.device_name = "Before";
    entry.direction = std::string(direction);
    entry.phase = std::string(phase);
    entry.offer = std::move(offer);
    entry.created = clock_->monotonic();
    entry.expires_at = clock_->now_ms() + kInvitationLifetimeMs;
    table_.entries[kChecksEntry] = std::move(entry);
  }
  // Uses at(), which throws when the entry is gone; operator[] would quietly create an empty one
  // and hide the loss.
  InvitationEntry& entry() { return table_.entries.at(kChecksEntry); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  InvitationTable table_;
};

// Each case changes a single field of a copy, so a comparison that skips one field fails under
// that case's name.
TEST_F(PairingTableChecksTest, OffersAreEqualOnlyWithTheSameFieldsAndMemberOrder) {
  const Offer base = checks_offer();
  struct Case {
    const char* name;
    std::function<void(Offer&)> change;
  } cases[] = {
      {"room", [](Offer& o) { o.room_id = std::string(64, 'd'); }},
      {"name", [](Offer& o) { o.name = "Other"; }},
      {"scope flag", [](Offer& o) { o.scope.files = !o.scope.files; }},
      {"scope selection", [](Offer& o) { o.scope.selection.marked_only = !o.scope.selection.marked_only; }},
      {"member added", [](Offer& o) { o.members.push_back({"20112233445566778899aabbccddeeff", "Desk"}); }},
      {"member renamed", [](Offer& o) { o.members[0].name = "Renamed"; }},
      {"member id", [](Offer& o) { o.members[0].id = "30112233445566778899aabbccddeeff"; }},
  };
  // Equality of two separately built offers comes first: a comparison that always said no would
  // otherwise pass every case below.
  EXPECT_TRUE(offers_equal(base, checks_offer()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy per case keeps the changes from adding up.
    Offer changed = base;
    c.change(changed);
    EXPECT_FALSE(offers_equal(base, changed));
  }
  // Order can only be tested with two members. Both offers hold the same pair, so the swap is
  // their sole difference.
  Offer two = base;
  two.members.push_back({"20112233445566778899aabbccddeeff", "Desk"});
  Offer swapped = two;
  std::swap(swapped.members[0], swapped.members[1]);
  EXPECT_FALSE(offers_equal(two, swapped));
}

TEST_F(PairingTableChecksTest, AFirstOfferIsStoredWithItsCodeNameScopeAndMembers) {
  add_entry(kInvitationIncoming, kInvitationPending);
  Offer offer = checks_offer();
  offer.scope.files = true;
  // The entry starts at revision 0 with no offer. Storing the first one makes it revision 1 and
  // leaves the phase pending.
  auto phase = refresh_pairing_invitation(table_, kChecksEntry, offer, "004213");
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(*phase, kInvitationPending);
  EXPECT_EQ(entry().revision, 1u);
  EXPECT_EQ(entry().offer, offer);
  EXPECT_EQ(entry().scope, offer.scope);
  EXPECT_EQ(entry().members, offer.members);
  EXPECT_EQ(entry().pairing_code, "004213");
  // An incoming entry takes the name from the offer, so "Before" gives way to "Laptop".
  EXPECT_EQ(entry().device_name, "Laptop");

  // The same offer again changes nothing of what the user is deciding on.
  ASSERT_TRUE(refresh_pairing_invitation(table_, kChecksEntry, offer, "004213"));
  EXPECT_EQ(entry().revision, 1u);
}

// The path is pending at revision 1, then accepted, then pending again at revision 2. What the
// user accepted was one exact offer, so a different one needs a new decision.
TEST_F(PairingTableChecksTest, AChangedOfferVoidsAnAcceptanceAndRaisesTheRevision) {
  add_entry(kInvitationIncoming, kInvitationPending);
  ASSERT_TRUE(refresh_pairing_invitation(table_, kChecksEntry, checks_offer(), "111111"));
  // The acceptance is written straight into the entry, so the test depends on no other table
  // function.
  entry().phase = std::string(kInvitationAccepted);
  // Repeating the equal offer must keep the acceptance; otherwise each repeated refresh would ask
  // the user again.
  auto same = refresh_pairing_invitation(table_, kChecksEntry, checks_offer(), "111111");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, kInvitationAccepted);

  Offer grown = checks_offer();
  // One more member is enough to make the offers unequal. The code stays "111111", so the member
  // list alone causes the reset.
  grown.members.push_back({"20112233445566778899aabbccddeeff", "Desk"});
  auto changed = refresh_pairing_invitation(table_, kChecksEntry, grown, "111111");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, kInvitationPending);
  EXPECT_EQ(entry().revision, 2u);
  EXPECT_EQ(entry().members.size(), 2u);
}

// For an outgoing entry the name belongs to the device that was invited. The offer here is called
// "Host", yet "Before" stays, while the code is stored and sending turns into pending.
TEST_F(PairingTableChecksTest, AnOutgoingEntryKeepsTheInvitedDevicesName) {
  add_entry(kInvitationOutgoing, kInvitationSending);
  auto phase = refresh_pairing_invitation(table_, kChecksEntry, checks_offer("Host"), "222222");
  ASSERT_TRUE(phase);
  EXPECT_EQ(*phase, kInvitationPending);
  EXPECT_EQ(entry().device_name, "Before");
  EXPECT_EQ(entry().pairing_code, "222222");
}

// The limit is inclusive: at 59 s the entry is still pending, at exactly 60 s it is expired,
// whether it was pending or accepted. An ended entry is no error; the call returns the phase it
// already had.
TEST_F(PairingTableChecksTest, RefreshExpiresAtSixtySecondsAndLeavesEndedEntriesAlone) {
  struct Case {
    const char* name;
    std::string_view phase;
    seconds age;
    std::string_view expected;
  } cases[] = {
      {"pending at 59 s", kInvitationPending, seconds(59), kInvitationPending},
      {"pending at 60 s", kInvitationPending, seconds(60), kInvitationExpired},
      {"accepted at 60 s", kInvitationAccepted, seconds(60), kInvitationExpired},
      {"declined", kInvitationDeclined, seconds(1), kInvitationDeclined},
      {"cancelled", kInvitationCancelled, seconds(1), kInvitationCancelled},
      {"interrupted", kInvitationInterrupted, seconds(1), kInvitationInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock keeps running from case to case, but the entry is created anew at the current
    // time. The second case therefore ages 60 s, not 59 + 60.
    add_entry(kInvitationIncoming, c.phase, checks_offer());
    entry().pairing_code = "333333";
    clock_->advance(c.age);
    Offer other = checks_offer("Changed");
    auto phase = refresh_pairing_invitation(table_, kChecksEntry, other, "444444");
    ASSERT_TRUE(phase) << phase.error();
    EXPECT_EQ(*phase, c.expected);
    if (!is_active_invitation_phase(c.expected)) {
      // An ended entry takes neither the new offer nor the code.
      EXPECT_EQ(entry().revision, 0u);
      // Checks for the absence of the new code instead of the presence of "333333", so the check
      // holds whether the old code is kept or cleared on ending.
      EXPECT_NE(entry().pairing_code, std::optional<std::string>("444444"));
      EXPECT_EQ(entry().device_name, "Before");
    }
  }
}

TEST_F(PairingTableChecksTest, RefreshRefusesABadOfferAMissingEntryAndAPoisonedTable) {
  Offer bad_room = checks_offer();
  // One character short of the 64 a room id has here.
  bad_room.room_id = std::string(63, 'c');
  Offer bad_member = checks_offer();
  bad_member.members[0].id = "not an id";
  add_entry(kInvitationIncoming, kInvitationPending);
  // A bad room id and a bad member id are told apart by their codes. Revision 0 below shows that
  // neither offer was stored.
  EXPECT_EQ(refresh_pairing_invitation(table_, kChecksEntry, bad_room, "1").error(), kSyncPairInvalidOffer);
  EXPECT_EQ(refresh_pairing_invitation(table_, kChecksEntry, bad_member, "1").error(), kSyncInvalidPeer);
  EXPECT_EQ(entry().revision, 0u);
  // An id that is not in the table gives the same code as a pairing that ran out.
  EXPECT_EQ(refresh_pairing_invitation(table_, "ffffffffffffffffffffffffffffffff", checks_offer(), "1").error(),
            kSyncPairExpired);
  // Poisoning comes last, because from here on each table function answers kSyncStateUnavailable.
  // The entry also has no stored offer, which alone would refuse the join with kSyncPairExpired,
  // so the last check shows that the poisoned state is reported first.
  table_.mutex.mark_poisoned();
  EXPECT_EQ(refresh_pairing_invitation(table_, kChecksEntry, checks_offer(), "1").error(), kSyncStateUnavailable);
  EXPECT_EQ(current_invitation_state(table_, kChecksEntry).error(), kSyncStateUnavailable);
  EXPECT_EQ(begin_pairing_join(table_, kChecksEntry, kInvitationPending, checks_offer()).error(),
            kSyncStateUnavailable);
}

// The caller names the phase it expects: accepted in one case, pending for the initiator. A
// pending entry therefore begins for a caller expecting pending and is refused for one expecting
// accepted.
TEST_F(PairingTableChecksTest, BeginJoinNeedsTheExpectedPhaseTheSameOfferAndAnEntryUnderSixtySeconds) {
  struct Case {
    const char* name;
    std::string_view phase;
    std::optional<Offer> stored;
    seconds age;
    std::string_view expected;
    bool begins;
  } cases[] = {
      {"accepted, same offer", kInvitationAccepted, checks_offer(), seconds(59), kInvitationAccepted, true},
      {"initiator's pending", kInvitationPending, checks_offer(), seconds(0), kInvitationPending, true},
      {"still pending", kInvitationPending, checks_offer(), seconds(0), kInvitationAccepted, false},
      {"sixty seconds old", kInvitationAccepted, checks_offer(), seconds(60), kInvitationAccepted, false},
      {"no offer stored", kInvitationAccepted, std::nullopt, seconds(0), kInvitationAccepted, false},
      {"another offer stored", kInvitationAccepted, checks_offer("Other"), seconds(0), kInvitationAccepted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_entry(kInvitationIncoming, c.phase, c.stored);
    // Both sides of the limit are covered: 59 s still begins, 60 s does not.
    clock_->advance(c.age);
    Status<> begun = begin_pairing_join(table_, kChecksEntry, c.expected, checks_offer());
    if (c.begins) {
      EXPECT_TRUE(begun.ok()) << begun.error();
      EXPECT_EQ(entry().phase, kInvitationConnecting);
    } else {
      EXPECT_EQ(begun.error(), kSyncPairExpired);
      // A refusal leaves the phase alone, even for the entry that is 60 s old: it stays accepted
      // here and is not turned into expired.
      EXPECT_EQ(entry().phase, c.phase);
    }
  }
  // With the table emptied, a missing entry gets the same code as the refusals above.
  table_.entries.clear();
  EXPECT_EQ(begin_pairing_join(table_, kChecksEntry, kInvitationAccepted, checks_offer()).error(), kSyncPairExpired);
}

TEST_F(PairingTableChecksTest, TheStateReadExpiresActiveEntriesOnly) {
  // Connecting counts as an active phase, so a join that hangs also runs out after 60 s.
  add_entry(kInvitationIncoming, kInvitationConnecting);
  entry().pairing_code = "555555";
  EXPECT_EQ(*current_invitation_state(table_, kChecksEntry), kInvitationConnecting);
  clock_->advance(seconds(60));
  EXPECT_EQ(*current_invitation_state(table_, kChecksEntry), kInvitationExpired);
  // Expiry happens during the read itself and drops the pairing code from the entry.
  EXPECT_FALSE(entry().pairing_code);
  // A connected entry is past the time limit's reach: at 61 s it reads as connected.
  add_entry(kInvitationIncoming, kInvitationConnected);
  clock_->advance(seconds(61));
  EXPECT_EQ(*current_invitation_state(table_, kChecksEntry), kInvitationConnected);
  // An unknown id is an error with kSyncPairExpired, whereas an entry that ran out is a successful
  // read of the phase kInvitationExpired.
  EXPECT_EQ(current_invitation_state(table_, "ffffffffffffffffffffffffffffffff").error(), kSyncPairExpired);
}

// The pairing noted generation 3 and trust now stands at 4. A reset or forget recorded at 3 is not
// later than the note and is allowed; one recorded at 4 revokes. A forget counts only for the
// device it names.
TEST(PairingRevocation, AForgetOrResetAfterTheNotedGenerationRevokesThePairing) {
  struct Case {
    const char* name;
    std::uint64_t reset_generation;
    std::optional<std::uint64_t> forgotten_at;  // of the paired device
    bool other_forgotten;
    bool allowed;
  } cases[] = {
      {"nothing happened", 0, std::nullopt, false, true},
      {"reset before the pairing", 3, std::nullopt, false, true},
      {"reset after it", 4, std::nullopt, false, false},
      {"device forgotten before", 0, 3, false, true},
      {"device forgotten after", 0, 4, false, false},
      {"another device forgotten after", 0, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTrustState trust;
    trust.trust_generation = 4;
    trust.trust_reset_generation = c.reset_generation;
    if (c.forgotten_at) trust.forgotten_peer_generations[kChecksDevice] = *c.forgotten_at;
    // kChecksLocal serves here simply as an id other than the paired device's.
    if (c.other_forgotten) trust.forgotten_peer_generations[kChecksLocal] = 4;
    EXPECT_EQ(pairing_not_revoked(trust, 3, kChecksDevice), c.allowed);
    // Ids are taken in either case.
    std::string upper = kChecksDevice;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(pairing_not_revoked(trust, 3, upper), c.allowed);
  }
  DeviceTrustState poisoned;
  poisoned.trust_generation = 9;
  // Unlike the invitation table, a poisoned trust state is still read: generation 9 comes back,
  // and nothing counts as revoked.
  poisoned.mutex.mark_poisoned();
  EXPECT_EQ(pairing_trust_generation(poisoned), 9u);
  EXPECT_TRUE(pairing_not_revoked(poisoned, 9, kChecksDevice));
}

// The check is built once and called after each change, so it must look at the shared table and
// trust state anew on every call. Each change is undone before the next, so each refusal has one
// cause.
TEST_F(PairingTableChecksTest, TheJoinCheckFollowsTheEntryAndTheTrustGenerations) {
  // The check takes shared pointers, so this test makes its own table and uses the fixture for its
  // clock.
  auto table = std::make_shared<InvitationTable>();
  auto trust = std::make_shared<DeviceTrustState>();
  trust->trust_generation = 2;
  InvitationEntry connecting;
  connecting.id = kChecksEntry;
  connecting.phase = std::string(kInvitationConnecting);
  connecting.created = clock_->monotonic();
  table->entries[kChecksEntry] = connecting;
  auto allowed = pairing_join_allowed(table, kChecksEntry, trust, kChecksDevice, 2);
  EXPECT_TRUE(allowed());
  // The pairing noted generation 2, so a forget at 3 is later and revokes it.
  trust->forgotten_peer_generations[kChecksDevice] = 3;
  EXPECT_FALSE(allowed());
  trust->forgotten_peer_generations.clear();
  table->entries[kChecksEntry].phase = std::string(kInvitationCancelled);
  EXPECT_FALSE(allowed());
  table->entries[kChecksEntry].phase = std::string(kInvitationConnecting);
  table->mutex.mark_poisoned();
  EXPECT_FALSE(allowed());
}

TEST(PairingJoinAddress, TheJoinGoesToThePairingPeersAddressOnTheInvitationsPort) {
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> unique_local{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    const char* name;
    SyncPeerAddress invited;
    SyncPeerAddress peer;
    SyncPeerAddress expected;
  } cases[] = {
      {"both IPv4", SyncPeerAddress::v4({192, 168, 1, 20}, 40123), SyncPeerAddress::v4({10, 0, 0, 7}, 51000),
       SyncPeerAddress::v4({10, 0, 0, 7}, 40123)},
      {"both IPv6: scope id kept", SyncPeerAddress::v6(unique_local, 40123, 4),
       SyncPeerAddress::v6(link_local, 51000, 9), SyncPeerAddress::v6(link_local, 40123, 4)},
      {"IPv4 invitation, IPv6 peer", SyncPeerAddress::v4({192, 168, 1, 20}, 40123),
       SyncPeerAddress::v6(link_local, 51000, 9), SyncPeerAddress::v6(link_local, 40123, 0)},
      {"IPv6 invitation, IPv4 peer", SyncPeerAddress::v6(link_local, 40123, 4),
       SyncPeerAddress::v4({10, 0, 0, 7}, 51000), SyncPeerAddress::v4({10, 0, 0, 7}, 40123)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairing_join_address(c.invited, c.peer), c.expected);
  }

  GroupKey key{};
  key.fill(0x5A);
  const std::string grant = format_lan_invitation(SyncPeerAddress::v4({192, 168, 1, 20}, 40123), key);
  auto readdressed = pairing_join_invitation(grant, SyncPeerAddress::v4({127, 0, 0, 1}, 50000));
  ASSERT_TRUE(readdressed) << readdressed.error();
  // Port 40123 and the key survive; the peer's port 50000 is not used.
  EXPECT_EQ(*readdressed, format_lan_invitation(SyncPeerAddress::v4({127, 0, 0, 1}, 40123), key));
  // The room id must not change with the address, or the join would be aimed at another room.
  EXPECT_EQ(*room_id_from_invitation(*readdressed), *room_id_from_invitation(grant));
  EXPECT_EQ(pairing_join_invitation("tovaline-sync://nothing", SyncPeerAddress::v4({127, 0, 0, 1}, 1)).error(),
            kSyncInvalidInvitation);
}

// A paired device in the remembered group's blocked list, with the runtime context around it.
class PairedDeviceRecordTest : public ::testing::Test {
 protected:
  // The order matters: the recovery state lives in the runtime made by the first call, and it has
  // to be loaded from the scratch folder before the blocked list can be saved there.
  void SetUp() override {
    lan_ = new_lan_sync_state(config_.path(), "Desk", test_session_steps());
    ASSERT_TRUE(load_group_recovery_state(*lan_->runtime->recovery, config_.path(), kChecksLocal).ok());
    trust_ = std::make_shared<DeviceTrustState>();
    trust_->path = config_.path() / kDeviceIdentityFileName;
    trust_->document.id = kChecksLocal;
    // The tests pass 5 as the generation noted when the pairing began, so without a forget nothing
    // has changed since.
    trust_->trust_generation = 5;
    // The context shares these objects with the fixture, so the tests see what the calls change
    // through trust_ and lan_.
    context_.lan = lan_;
    context_.shared = lan_->runtime;
    context_.trust = trust_;
    RecoveryState& recovery = *lan_->runtime->recovery;
    // The mutex is held by the caller while save_group_recovery_state runs.
    PoisonLock lock(recovery.mutex);
    recovery::Document next = recovery.document;
    // One unrelated device, then the paired device twice, in upper and in lower case. Lifting the
    // block properly takes the list from 3 entries to 1.
    next.blocked = {"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", kChecksDevice};
    ASSERT_TRUE(save_group_recovery_state(recovery, next).ok());
  }
  // Reads the file, not the state in memory, so a change that was never saved is noticed. An
  // unreadable document records a failure and yields an empty list; ASSERT cannot be used in a
  // function that returns a value.
  std::vector<std::string> blocked_on_disk() {
    auto bytes = ::tova::testing::read_file(config_.path() / kRecoveryFileName);
    auto document = read_group_recovery_document(bytes, kChecksLocal);
    EXPECT_TRUE(document) << (document ? "" : document.error());
    return document ? document->blocked : std::vector<std::string>{};
  }

  ::tova::testing::ScratchDir config_;
  std::shared_ptr<LanSyncState> lan_;
  std::shared_ptr<DeviceTrustState> trust_;
  LanRuntimeContext context_;
};

TEST_F(PairedDeviceRecordTest, TrustingAPairedDeviceKeepsItsLinkAndLiftsEveryBlockOfIt) {
  PairingLinkSecret secret{};
  secret.fill(0x3C);
  ASSERT_TRUE(trust_paired_device(context_, kChecksDevice, "Laptop", 5, secret).ok());
  ASSERT_EQ(trust_->document.peers.size(), 1u);
  EXPECT_EQ(trust_->document.peers[0], (trust::Peer{kChecksDevice, "Laptop"}));
  EXPECT_EQ(device_link_secret(config_.path(), kChecksDevice), std::optional<DeviceLinkSecret>(secret));
  // Both spellings of the paired device are gone and the unrelated block is untouched.
  EXPECT_EQ(blocked_on_disk(), std::vector<std::string>{"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"});
}

TEST_F(PairedDeviceRecordTest, ADeviceForgottenDuringThePairingIsNeitherTrustedNorUnblocked) {
  // The forget is at generation 6, after the noted 5, so the call must be refused before it stores
  // the peer, the link secret or the lifted block.
  trust_->trust_generation = 6;
  trust_->forgotten_peer_generations[kChecksDevice] = 6;
  PairingLinkSecret secret{};
  secret.fill(0x3C);
  EXPECT_EQ(trust_paired_device(context_, kChecksDevice, "Laptop", 5, secret).error(), kSyncPairExpired);
  EXPECT_TRUE(trust_->document.peers.empty());
  EXPECT_FALSE(device_link_secret(config_.path(), kChecksDevice));
  EXPECT_EQ(blocked_on_disk().size(), 3u);

  // Trusted earlier but forgotten while this pairing ran: the block stays.
  trust_->document.peers.push_back({kChecksDevice, "Laptop"});
  // Being among the trusted peers is not enough: the forget at 6 is later than the noted 5.
  unblock_paired_device(context_, kChecksDevice, 5);
  EXPECT_EQ(blocked_on_disk().size(), 3u);
  // The same forget noted at the pairing's start does not count against it.
  unblock_paired_device(context_, kChecksDevice, 6);
  EXPECT_EQ(blocked_on_disk().size(), 1u);
}

TEST_F(PairedDeviceRecordTest, AnUntrustedDeviceIsNotUnblockedAndNoSaveHappensWithoutABlock) {
  // The trust document has no peers yet, so the block stays although no forget was recorded.
  unblock_paired_device(context_, kChecksDevice, 5);
  EXPECT_EQ(blocked_on_disk().size(), 3u);
  const auto path = config_.path() / kRecoveryFileName;
  const auto written = std::filesystem::last_write_time(path);
  // With the file removed, any save would create it again, which shows a write more surely than
  // comparing times.
  std::filesystem::remove(path);
  trust_->document.peers.push_back({"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "Tablet"});
  // This device is trusted but was never blocked, so there is no change to save.
  unblock_paired_device(context_, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", 5);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing was blocked, nothing is written";
  (void)written;
}

}  // namespace
}  // namespace tova::lan_sync
