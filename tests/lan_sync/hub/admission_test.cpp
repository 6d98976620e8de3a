#include "lan_sync/hub/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tova::lan_sync {
namespace {

std::string admission_address(int n) { return "10.0.0." + std::to_string(n); }

// Admits a stranger that must get in without displacing anyone; its id.
HubConnectionId admit_quietly(HubAdmission& admission, const std::string& address) {
  const HubAdmissionVerdict verdict = admission.admit(address);
  EXPECT_TRUE(verdict.admitted) << address;
  EXPECT_FALSE(verdict.evicted.has_value()) << address;
  return verdict.id;
}

TEST(HubAdmission, OneAddressHoldsAtMostFourStrangerPlaces) {
  HubAdmission admission;
  std::vector<HubConnectionId> ids;
  for (std::size_t i = 0; i < kMaxHubStrangersPerAddress; ++i) ids.push_back(admit_quietly(admission, admission_address(1)));
  EXPECT_NE(ids[0], ids[1]);
  const HubAdmissionVerdict over = admission.admit(admission_address(1));
  EXPECT_FALSE(over.admitted);
  EXPECT_FALSE(over.evicted.has_value());
  EXPECT_EQ(admission.strangers(), kMaxHubStrangersPerAddress);
  // Another address is not held back by it.
  admit_quietly(admission, admission_address(2));
  // A place comes back when one of them shows the key, or ends.
  EXPECT_TRUE(admission.authenticate(ids[0]));
  const HubConnectionId again = admit_quietly(admission, admission_address(1));
  admission.release(ids[1]);
  admit_quietly(admission, admission_address(1));
  EXPECT_FALSE(admission.admit(admission_address(1)).admitted);
  admission.release(again);
  EXPECT_EQ(admission.strangers(), kMaxHubStrangersPerAddress);
  EXPECT_EQ(admission.members(), 1u);
}

TEST(HubAdmission, AFullStrangerShareMakesWayForTheNewestByClosingTheOldest) {
  HubAdmission admission;
  std::vector<HubConnectionId> ids;
  for (int i = 0; i < static_cast<int>(kMaxHubStrangerConnections); ++i)
    ids.push_back(admit_quietly(admission, admission_address(i / 2)));
  EXPECT_EQ(admission.strangers(), kMaxHubStrangerConnections);

  const HubAdmissionVerdict ninth = admission.admit(admission_address(50));
  ASSERT_TRUE(ninth.admitted);
  ASSERT_TRUE(ninth.evicted.has_value());
  EXPECT_EQ(*ninth.evicted, ids[0]);
  EXPECT_EQ(admission.strangers(), kMaxHubStrangerConnections);
  // The evicted one may not go on, and its late end changes nothing.
  EXPECT_FALSE(admission.authenticate(ids[0]));
  admission.release(ids[0]);
  EXPECT_EQ(admission.strangers(), kMaxHubStrangerConnections);
  EXPECT_EQ(admission.members(), 0u);

  // The next one displaces the next oldest; the address of the first has a place again.
  const HubAdmissionVerdict tenth = admission.admit(admission_address(0));
  ASSERT_TRUE(tenth.admitted);
  EXPECT_EQ(tenth.evicted, ids[1]);
  // The newest ones show the key and go on.
  EXPECT_TRUE(admission.authenticate(ninth.id));
  EXPECT_TRUE(admission.authenticate(tenth.id));
  EXPECT_EQ(admission.members(), 2u);
  EXPECT_EQ(admission.strangers(), kMaxHubStrangerConnections - 2);
}

TEST(HubAdmission, MembersHaveTwentyFourPlacesThatStrangersNeverTake) {
  HubAdmission admission;
  std::vector<HubConnectionId> members;
  for (std::size_t i = 0; i < kMaxHubConnectionThreads; ++i) {
    const HubConnectionId id = admit_quietly(admission, admission_address(static_cast<int>(i)));
    ASSERT_TRUE(admission.authenticate(id));
    members.push_back(id);
  }
  EXPECT_EQ(admission.members(), kMaxHubConnectionThreads);
  // Strangers still get their own share while every member place is taken.
  std::vector<HubConnectionId> strangers;
  for (int i = 0; i < static_cast<int>(kMaxHubStrangerConnections); ++i)
    strangers.push_back(admit_quietly(admission, admission_address(100 + i)));
  // The 25th to show the key is turned away, and its stranger place is freed.
  EXPECT_FALSE(admission.authenticate(strangers[0]));
  EXPECT_EQ(admission.members(), kMaxHubConnectionThreads);
  EXPECT_EQ(admission.strangers(), kMaxHubStrangerConnections - 1);
  // A member that ends frees its place for the next.
  admission.release(members[5]);
  EXPECT_TRUE(admission.authenticate(strangers[1]));
  EXPECT_EQ(admission.members(), kMaxHubConnectionThreads);
  // An id shows the key once.
  EXPECT_FALSE(admission.authenticate(strangers[1]));
  EXPECT_FALSE(admission.authenticate(999'999));
}

}  // namespace
}  // namespace tova::lan_sync
