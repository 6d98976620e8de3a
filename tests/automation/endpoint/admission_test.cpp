// Which connections the endpoint keeps: the strangers' share and the clients' places.
#include "automation/endpoint/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace tova::automation::endpoint {
namespace {

TEST(EndpointAdmission, ANewStrangerBeyondTheShareDisplacesTheOneWaitingLongest) {
  EndpointAdmission admission(3, 8);
  std::vector<EndpointConnectionId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(admission.open());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admission.wait_as_stranger(ids[i]), std::nullopt) << i;
  EXPECT_EQ(admission.strangers(), 3u);
  EXPECT_EQ(admission.wait_as_stranger(ids[3]), ids[0]);
  // One whose header part came is out of reach; waiting again, it is the newest.
  admission.stop_waiting(ids[1]);
  EXPECT_EQ(admission.wait_as_stranger(ids[4]), std::nullopt);
  EXPECT_EQ(admission.wait_as_stranger(ids[1]), ids[2]);
  EXPECT_EQ(admission.wait_as_stranger(ids[5]), ids[3]);
  EXPECT_EQ(admission.strangers(), 3u);
  // A connection that ended leaves its place; an unknown or repeated close changes nothing.
  admission.close(ids[4]);
  admission.close(ids[4]);
  admission.close(999);
  EXPECT_EQ(admission.strangers(), 2u);
  EXPECT_EQ(admission.wait_as_stranger(admission.open()), std::nullopt);
}

// Those that have sent nothing go first, longest waiting first; only when every stranger has sent
// bytes does the one waiting longest go.
TEST(EndpointAdmission, SilentStrangersAreDisplacedBeforeThoseWhoseRequestIsOnItsWay) {
  EndpointAdmission admission(3, 8);
  std::set<EndpointConnectionId> sent;
  const auto has_sent = [&](EndpointConnectionId id) { return sent.contains(id); };
  std::vector<EndpointConnectionId> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(admission.open());
  for (int i = 0; i < 3; ++i) admission.wait_as_stranger(ids[i], has_sent);
  sent = {ids[0], ids[2]};
  EXPECT_EQ(admission.wait_as_stranger(ids[3], has_sent), ids[1]);
  EXPECT_EQ(admission.wait_as_stranger(ids[4], has_sent), ids[3]);
  sent.insert(ids[4]);
  EXPECT_EQ(admission.wait_as_stranger(ids[5], has_sent), ids[0]);
  EXPECT_EQ(admission.wait_as_stranger(ids[6], has_sent), ids[5]);
}

TEST(EndpointAdmission, ClientsHaveTheirOwnPlacesAndAreNeverDisplaced) {
  EndpointAdmission admission(1, 2);
  // A stranger whose header part came, then whose request showed the token.
  const auto request_came = [&](EndpointConnectionId id) {
    admission.wait_as_stranger(id);
    admission.stop_waiting(id);
    return admission.admit(id);
  };
  const EndpointConnectionId first = admission.open(), second = admission.open(), third = admission.open();
  EXPECT_TRUE(request_came(first));
  EXPECT_TRUE(admission.admit(first));  // already a client's
  EXPECT_TRUE(request_came(second));
  EXPECT_FALSE(request_came(third));  // both places taken
  EXPECT_EQ(admission.clients(), 2u);
  EXPECT_EQ(admission.strangers(), 0u);

  // Strangers come and go; the clients stay.
  EXPECT_EQ(admission.wait_as_stranger(third), std::nullopt);
  for (int i = 0; i < 5; ++i) {
    const std::optional<EndpointConnectionId> displaced = admission.wait_as_stranger(admission.open());
    ASSERT_TRUE(displaced);
    EXPECT_NE(*displaced, first);
    EXPECT_NE(*displaced, second);
  }
  EXPECT_EQ(admission.clients(), 2u);

  // A client whose request was refused waits as a stranger again, and its place is free.
  EXPECT_NE(admission.wait_as_stranger(second), std::nullopt);
  EXPECT_EQ(admission.clients(), 1u);
  EXPECT_EQ(admission.strangers(), 1u);
  const EndpointConnectionId fourth = admission.open();
  EXPECT_TRUE(request_came(fourth));
  admission.close(first);
  EXPECT_EQ(admission.clients(), 1u);
  EXPECT_TRUE(request_came(admission.open()));
}

}  // namespace
}  // namespace tova::automation::endpoint
