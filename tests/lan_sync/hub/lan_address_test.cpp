#include "lan_sync/hub/lan_address.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

SyncPeerAddress lan_address_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return SyncPeerAddress::v4({a, b, c, d}, 0);
}

TEST(LanAddress, OnlyPrivateAndLinkLocalIpv4AddressesQualify) {
  struct Case {
    SyncPeerAddress address;
    bool qualifies;
  };
  const std::vector<Case> cases = {
      {lan_address_v4(10, 0, 0, 1), true},        {lan_address_v4(10, 255, 255, 254), true},
      {lan_address_v4(172, 16, 0, 1), true},      {lan_address_v4(172, 31, 255, 1), true},
      {lan_address_v4(172, 15, 0, 1), false},     {lan_address_v4(172, 32, 0, 1), false},
      {lan_address_v4(192, 168, 1, 5), true},     {lan_address_v4(192, 169, 1, 5), false},
      {lan_address_v4(169, 254, 3, 4), true},     {lan_address_v4(169, 253, 3, 4), false},
      {lan_address_v4(127, 0, 0, 1), false},      {lan_address_v4(203, 0, 113, 5), false},
      {lan_address_v4(0, 0, 0, 0), false},        {lan_address_v4(255, 255, 255, 255), false},
      {lan_address_v4(224, 0, 0, 251), false},    {lan_address_v4(8, 8, 8, 8), false},
      {SyncPeerAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_sync_peer_address(c.address));
    EXPECT_EQ(qualifies_as_lan_address(c.address), c.qualifies);
  }
}

// A probe that answers from a table of routes and notes what it was asked.
struct LanRouteTable {
  std::map<Ipv4Bytes, std::optional<SyncPeerAddress>> routes;
  std::vector<Ipv4Bytes> asked;
  LanRouteProbe probe() {
    return [this](const Ipv4Bytes& target) -> std::optional<SyncPeerAddress> {
      asked.push_back(target);
      const auto it = routes.find(target);
      return it == routes.end() ? std::nullopt : it->second;
    };
  }
};

TEST(LanAddress, TakesTheFirstQualifyingProbeInOrderWithTheGivenPort) {
  LanRouteTable table;
  table.routes[{192, 0, 2, 1}] = lan_address_v4(203, 0, 113, 9);  // a public route does not qualify
  table.routes[{192, 168, 255, 254}] = std::nullopt;      // this probe failed
  table.routes[{10, 255, 255, 254}] = SyncPeerAddress::v4({10, 1, 2, 3}, 5555);
  const auto found = find_lan_address(40123, table.probe());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, SyncPeerAddress::v4({10, 1, 2, 3}, 40123));
  EXPECT_EQ(table.asked, (std::vector<Ipv4Bytes>{{192, 0, 2, 1}, {192, 168, 255, 254}, {10, 255, 255, 254}}));
}

TEST(LanAddress, StopsAtTheFirstProbeThatQualifies) {
  LanRouteTable table;
  table.routes[{192, 0, 2, 1}] = lan_address_v4(169, 254, 10, 20);
  table.routes[{10, 255, 255, 254}] = lan_address_v4(10, 0, 0, 2);
  const auto found = find_lan_address(7, table.probe());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, SyncPeerAddress::v4({169, 254, 10, 20}, 7));
  EXPECT_EQ(table.asked.size(), 1u);
}

TEST(LanAddress, LoopbackAndPublicRoutesCannotHostAndPortZeroIsRefused) {
  LanRouteTable table;
  table.routes[{192, 0, 2, 1}] = lan_address_v4(127, 0, 0, 1);
  table.routes[{192, 168, 255, 254}] = lan_address_v4(198, 51, 100, 1);
  table.routes[{10, 255, 255, 254}] = lan_address_v4(127, 0, 1, 1);
  EXPECT_EQ(find_lan_address(1234, table.probe()).error(), kSyncNoLanAddress);
  table.asked.clear();
  EXPECT_EQ(find_lan_address(0, table.probe()).error(), kSyncInvalidAddress);
  EXPECT_TRUE(table.asked.empty());
}

TEST(LanAddress, GroupKeysAreFreshEachTime) {
  const auto first = new_group_key();
  const auto second = new_group_key();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace tova::lan_sync
