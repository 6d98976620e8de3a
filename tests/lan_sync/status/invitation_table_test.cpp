/*
 * Checks the table of pairing invitations: how entries are queued, change phase, expire, are
 * pruned and are listed. Time comes from a test clock that moves only when a test advances it, so
 * limits can be checked to the millisecond. Queueing and listing also apply the ageing rules, so
 * an entry can change or vanish without a direct call on it. An active entry expires 60 seconds
 * after its creation, an ended one is removed at 120 seconds, and at most eight may be active at
 * once.
 */
#include "lan_sync/status/invitation_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A distinct invitation or device id for each number.
std::string invitation_numbered_id(char kind, int n) {
  // One letter, 31 zero-padded digits and the terminating null fill the 33 bytes exactly. The
  // padding also makes ids sort in number order, which the listing tests rely on.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%c%031d", kind, n);
  return buf;
}

class InvitationTableTest : public ::testing::Test {
 protected:
  // The clock is set for the whole program, so TearDown must take it out again or later tests
  // would run on this fixture's clock.
  void SetUp() override { set_clock(clock_); }
  void TearDown() override { set_clock(nullptr); }

  // Invitation n goes to device n, so repeated calls with new numbers never meet the rule of one
  // active invitation per device.
  Status<> queue(int n, std::string_view phase = kInvitationPending) {
    return queue_pair_invitation(table_, invitation_numbered_id('i', n), invitation_numbered_id('d', n), "Device",
                                 kInvitationIncoming, phase);
  }
  // at() throws for a missing id, so a test that expects an entry which was pruned fails here
  // instead of creating an empty one.
  InvitationEntry& entry(int n) { return table_.entries.at(invitation_numbered_id('i', n)); }
  std::vector<std::string> listed_phases() {
    std::vector<std::string> phases;
    for (const auto& e : list_lan_invitations(table_))
      phases.push_back(std::to_string(std::stoi(e.id.substr(1))) + ":" + e.phase);
    return phases;
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  InvitationTable table_;
};

TEST_F(InvitationTableTest, QueuesANewEntryWithItsDefaults) {
  ASSERT_TRUE(queue_pair_invitation(table_, invitation_numbered_id('i', 1), invitation_numbered_id('d', 1), "Laptop",
                                    kInvitationOutgoing, kInvitationSending));
  const InvitationEntry& e = entry(1);
  EXPECT_EQ(e.device_id, invitation_numbered_id('d', 1));
  EXPECT_EQ(e.device_name, "Laptop");
  EXPECT_EQ(e.direction, kInvitationOutgoing);
  EXPECT_EQ(e.phase, kInvitationSending);
  EXPECT_EQ(e.scope, initial_lan_sync_scope(default_selection_rule()));
  EXPECT_TRUE(e.members.empty());
  // The expiry is a wall-clock time, while created is taken from the monotonic clock; the entry
  // keeps both.
  EXPECT_EQ(e.expires_at, clock_->now_ms() + 60'000);
  EXPECT_EQ(e.created, clock_->monotonic());
  EXPECT_EQ(e.revision, 0u);
  EXPECT_FALSE(e.offer || e.pairing_code || e.error || e.peer_id);
}

TEST_F(InvitationTableTest, RefusesANinthActiveInvitationUntilOneExpires) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(queue(i));
    // The one-second steps spread the creation times, so that later only the first entry reaches
    // its limit. After the loop the clock stands 8 s past the creation of entry 0.
    clock_->advance(seconds(1));
  }
  auto full = queue(8);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kSyncPairQueueFull);

  // Ended entries do not count.
  set_invitation_phase(table_, invitation_numbered_id('i', 7), kInvitationFailed, std::nullopt, std::nullopt);
  ASSERT_TRUE(queue(8));
  auto full_again = queue(9);
  ASSERT_FALSE(full_again);
  EXPECT_EQ(full_again.error(), kSyncPairQueueFull);

  // The first was made 60 s ago: the next queue call expires it and has room.
  clock_->advance(milliseconds(51'999));
  ASSERT_FALSE(queue(9));
  clock_->advance(milliseconds(1));
  ASSERT_TRUE(queue(9));
  EXPECT_EQ(entry(0).phase, kInvitationExpired);
}

TEST_F(InvitationTableTest, OneActiveInvitationPerDeviceAndNoReusedId) {
  ASSERT_TRUE(queue(1));
  auto again = queue_pair_invitation(table_, invitation_numbered_id('i', 2), invitation_numbered_id('d', 1), "Device",
                                     kInvitationOutgoing, kInvitationSending);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kSyncPairAlreadyPending);
  // The device id differs from the pending one only in the case of its letter and must still be
  // taken for the same device.
  std::string shouted = invitation_numbered_id('D', 1);
  auto other_case = queue_pair_invitation(table_, invitation_numbered_id('i', 2), shouted, "Device",
                                          kInvitationOutgoing, kInvitationSending);
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error(), kSyncPairAlreadyPending);

  // Declining ends the first invitation, which frees device 1 for a new one although the old entry
  // is still in the table.
  set_invitation_phase(table_, invitation_numbered_id('i', 1), kInvitationDeclined, std::nullopt, std::nullopt);
  ASSERT_TRUE(queue_pair_invitation(table_, invitation_numbered_id('i', 2), invitation_numbered_id('d', 1), "Device",
                                    kInvitationOutgoing, kInvitationSending));
  // The declined entry's id stays taken for any device.
  auto reused = queue_pair_invitation(table_, invitation_numbered_id('i', 1), invitation_numbered_id('d', 9), "Other",
                                      kInvitationIncoming, kInvitationPending);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), kSyncPairAlreadyPending);
}

TEST_F(InvitationTableTest, PhaseChangesStopAtFinalPhases) {
  // Failed and interrupted entries have ended but may still change phase; connected, cancelled,
  // declined and expired ones keep everything they had.
  const struct {
    std::string_view first;
    bool changes_after;
  } cases[] = {
      {kInvitationFailed, true},     {kInvitationInterrupted, true}, {kInvitationPending, true},
      {kInvitationConnected, false}, {kInvitationCancelled, false},  {kInvitationDeclined, false},
      {kInvitationExpired, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first));
    ASSERT_TRUE(queue(++n));
    set_invitation_phase(table_, invitation_numbered_id('i', n), c.first, "SYNC_FIRST", "first-peer");
    EXPECT_EQ(entry(n).phase, c.first);
    entry(n).pairing_code = "123456";
    entry(n).revision = 4;
    const std::int64_t expires = entry(n).expires_at;
    // Passing no error and no peer clears the old values when the change is accepted, and the
    // pairing code goes with them. The revision and the expiry stay as they were in either case.
    set_invitation_phase(table_, invitation_numbered_id('i', n), kInvitationInterrupted, std::nullopt, std::nullopt);
    const InvitationEntry& e = entry(n);
    if (c.changes_after) {
      EXPECT_EQ(e.phase, kInvitationInterrupted);
      EXPECT_EQ(e.error, std::nullopt);
      EXPECT_EQ(e.peer_id, std::nullopt);
      EXPECT_EQ(e.pairing_code, std::nullopt);
    } else {
      EXPECT_EQ(e.phase, c.first);
      EXPECT_EQ(e.error, "SYNC_FIRST");
      EXPECT_EQ(e.peer_id, "first-peer");
      EXPECT_EQ(e.pairing_code, "123456");
    }
    EXPECT_EQ(e.revision, 4u);
    EXPECT_EQ(e.expires_at, expires);
  }
  const auto before = table_.entries.size();
  // An unknown id must be ignored, not added as a new entry.
  set_invitation_phase(table_, "unknown", kInvitationFailed, std::nullopt, std::nullopt);
  EXPECT_EQ(table_.entries.size(), before);
}

TEST_F(InvitationTableTest, ActiveEntriesExpireAt60SecondsAndEndedOnesGoAt120) {
  ASSERT_TRUE(queue(1));
  entry(1).pairing_code = "654321";
  ASSERT_TRUE(queue(2));
  // Both entries have the same creation time, and connecting does not restart the age: entry 2 is
  // still removed 120 s after it was queued.
  set_invitation_phase(table_, invitation_numbered_id('i', 2), kInvitationConnected, std::nullopt, "peer");
  clock_->advance(milliseconds(59'999));
  EXPECT_EQ(listed_phases(), (std::vector<std::string>{"1:pending", "2:connected"}));
  clock_->advance(milliseconds(1));
  EXPECT_EQ(listed_phases(), (std::vector<std::string>{"1:expired", "2:connected"}));
  EXPECT_EQ(entry(1).pairing_code, std::nullopt);
  // At 119.999 s both entries are still listed, the expired one included; the last millisecond
  // removes them from the table itself, not just from the listing.
  clock_->advance(milliseconds(59'999));
  EXPECT_EQ(listed_phases().size(), 2u);
  clock_->advance(milliseconds(1));
  EXPECT_TRUE(listed_phases().empty());
  EXPECT_TRUE(table_.entries.empty());
}

// Entries made directly, `active` of them among the rest, each 100 ms younger than the one before.
void fill_invitation_table(InvitationTable& table, TestClock& clock, int count, bool (*active)(int)) {
  for (int i = 0; i < count; ++i) {
    InvitationEntry e;
    e.id = invitation_numbered_id('i', i);
    e.phase = std::string(active(i) ? kInvitationPending : kInvitationFailed);
    e.created = clock.monotonic();
    table.entries.emplace(e.id, e);
    clock.advance(milliseconds(100));
  }
}

TEST_F(InvitationTableTest, TheBoundRemovesTheOldestEndedEntriesOnly) {
  // 70 entries younger than 120 s, 8 of them active (0, 9, ..., 63).
  fill_invitation_table(table_, *clock_, 70, [](int i) { return i % 9 == 0; });
  prune_lan_invitations(table_.entries);
  // The seven oldest ended entries go and 63 stay. Entry 0 is older than all of them but active,
  // so the removal starts at 1 and ends at 7.
  EXPECT_EQ(table_.entries.size(), 63u);
  std::vector<int> removed;
  for (int i = 0; i < 70; ++i)
    if (!table_.entries.contains(invitation_numbered_id('i', i))) removed.push_back(i);
  EXPECT_EQ(removed, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(InvitationTableTest, TheBoundNeverRemovesActiveEntries) {
  // Only entries 0 to 3 have ended. Pruning takes those four and then stops at 66, above the 63 of
  // the test before, because the rest are active.
  fill_invitation_table(table_, *clock_, 70, [](int i) { return i >= 4; });
  prune_lan_invitations(table_.entries);
  EXPECT_EQ(table_.entries.size(), 66u);
  for (int i = 4; i < 70; ++i) EXPECT_TRUE(table_.entries.contains(invitation_numbered_id('i', i))) << i;
}

TEST_F(InvitationTableTest, ListsNewestFirstThenByIdWithoutTheOffer) {
  // 3 is queued before 2 at the same clock time, so the expected order 2, 3 can come only from the
  // id, not from the order of insertion.
  ASSERT_TRUE(queue(3));
  ASSERT_TRUE(queue(2));
  clock_->advance(seconds(1));
  ASSERT_TRUE(queue(1));
  entry(1).offer = Offer{"room", "Host", {}, {}};
  entry(1).members = {{"peer", "Host"}};
  const auto listing = list_lan_invitations(table_);
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].id, invitation_numbered_id('i', 1));
  EXPECT_EQ(listing[1].id, invitation_numbered_id('i', 2));
  EXPECT_EQ(listing[2].id, invitation_numbered_id('i', 3));
  // The cast compares just the listing part of the entry, members included; the offer lies outside
  // it and so does not reach the caller.
  EXPECT_EQ(listing[0], static_cast<const InvitationListing&>(entry(1)));
  EXPECT_GT(listing[0].expires_at, listing[1].expires_at);
}

TEST_F(InvitationTableTest, CancellingEndsOnlyActiveEntries) {
  const std::string_view phases[] = {kInvitationSending,    kInvitationPending, kInvitationAccepted,
                                     kInvitationConnecting, kInvitationFailed,  kInvitationConnected};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(queue(i));
    // The phase is written directly because set_invitation_phase would clear the pairing code and
    // refuse to leave a final phase.
    entry(i).phase = std::string(phases[i]);
    entry(i).pairing_code = "111111";
  }
  cancel_active_invitations(table_);
  for (int i = 0; i < 6; ++i) {
    // The first four phases are active and become cancelled; failed and connected stay. Unlike a
    // change through set_invitation_phase, cancelling leaves the pairing code in place.
    EXPECT_EQ(entry(i).phase, i < 4 ? kInvitationCancelled : phases[i]) << i;
    EXPECT_EQ(entry(i).pairing_code, "111111");
  }
}

// Queueing needs a reliable count of active entries and refuses, while phase changes, listing and
// cancelling go on, so existing invitations can still be shown and ended.
TEST_F(InvitationTableTest, APoisonedLockRefusesQueueingOnly) {
  ASSERT_TRUE(queue(1));
  table_.mutex.mark_poisoned();
  auto refused = queue(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncStateUnavailable);
  set_invitation_phase(table_, invitation_numbered_id('i', 1), kInvitationAccepted, std::nullopt, std::nullopt);
  EXPECT_EQ(listed_phases(), std::vector<std::string>{"1:accepted"});
  cancel_active_invitations(table_);
  EXPECT_EQ(listed_phases(), std::vector<std::string>{"1:cancelled"});
}

}  // namespace
}  // namespace tova::lan_sync
