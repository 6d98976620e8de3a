#include "lan_sync/transport/local_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>

#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

std::string local_address_verdict(const char* text) {
  Result<SyncPeerAddress> parsed = parse_sync_peer_address(text);
  if (!parsed) return "unparsed";
  Status<> verdict = ensure_local_network_address(*parsed);
  return verdict ? "local" : verdict.error();
}

TEST(LocalNetworkAddress, AcceptsOnlyLocalRangesWithAPort) {
  const std::string refused(kSyncAddressNotLocal);
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      // IPv4: both ends of each accepted range, and the first address beside it.
      {"10.0.0.0:7000", true},
      {"10.255.255.255:7000", true},
      {"9.255.255.255:7000", false},
      {"11.0.0.0:7000", false},
      {"172.16.0.0:7000", true},
      {"172.31.255.255:7000", true},
      {"172.15.255.255:7000", false},
      {"172.32.0.0:7000", false},
      {"192.168.0.0:7000", true},
      {"192.168.255.255:7000", true},
      {"192.167.255.255:7000", false},
      {"192.169.0.0:7000", false},
      {"127.0.0.0:7000", true},
      {"127.255.255.255:7000", true},
      {"126.255.255.255:7000", false},
      {"128.0.0.0:7000", false},
      {"169.254.0.0:7000", true},
      {"169.254.255.255:7000", true},
      {"169.253.255.255:7000", false},
      {"169.255.0.0:7000", false},
      {"0.0.0.0:7000", false},
      {"255.255.255.255:7000", false},
      {"224.0.0.1:7000", false},
      {"239.255.255.255:7000", false},
      {"8.8.8.8:7000", false},
      {"192.168.1.5:0", false},
      {"192.168.1.5:1", true},
      {"192.168.1.5:65535", true},
      // IPv6.
      {"[fc00::]:7000", true},
      {"[fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:7000", true},
      {"[fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:7000", false},
      {"[fe80::]:7000", true},
      {"[fe80::1%4]:7000", true},
      {"[febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:7000", true},
      {"[fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:7000", false},
      {"[fec0::]:7000", false},
      {"[::1]:7000", true},
      {"[::]:7000", false},
      {"[::2]:7000", false},
      {"[::100]:7000", false},
      {"[ff00::]:7000", false},
      {"[ff02::1]:7000", false},
      {"[2001:db8::1]:7000", false},
      {"[::ffff:192.168.1.5]:7000", false},
      {"[::1]:0", false},
      {"[fe80::1%4]:0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_address_verdict(c.address), c.local ? "local" : refused) << c.address;
}

TEST(SyncPeerAddressText, ReadsAndWritesBothFamilies) {
  struct Case {
    const char* text;
    SyncPeerAddress address;
    const char* written;  // the canonical text
  } cases[] = {
      {"192.168.1.5:7000", SyncPeerAddress::v4({192, 168, 1, 5}, 7000), "192.168.1.5:7000"},
      {"0.0.0.0:0", SyncPeerAddress::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {"[::1]:65535", SyncPeerAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535), "[::1]:65535"},
      {"[fe80::1%4]:7000",
       SyncPeerAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7000, 4), "[fe80::1%4]:7000"},
      {"[FE80:0:0:0:0:0:0:AB%4294967295]:1",
       SyncPeerAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab}, 1, 4294967295u),
       "[fe80::ab%4294967295]:1"},
  };
  for (const Case& c : cases) {
    Result<SyncPeerAddress> parsed = parse_sync_peer_address(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.address) << c.text;
    EXPECT_EQ(format_sync_peer_address(*parsed), c.written);
    Result<SyncPeerAddress> again = parse_sync_peer_address(c.written);
    ASSERT_TRUE(again.ok()) << c.written;
    EXPECT_EQ(*again, c.address) << c.written;
  }
}

TEST(SyncPeerAddressText, RefusesMalformedText) {
  for (const char* text : {"", "192.168.1.5", "192.168.1.5:", ":7000", "192.168.1.5:65536", "192.168.1.5:+7",
                           "192.168.1.5:7000 ", " 192.168.1.5:7000", "192.168.1:7000", "192.168.1.256:7000",
                           "192.168.001.5:7000", "host.local:7000", "fe80::1:7000", "[fe80::1]", "[fe80::1]7000",
                           "[fe80::1:7000", "[fe80::1%]:7000", "[fe80::1%eth0]:7000", "[fe80::1%4294967296]:7000",
                           "[fe80::1%-1]:7000", "[192.168.1.5]:7000", "[fe80::1]:99999999999"}) {
    Result<SyncPeerAddress> parsed = parse_sync_peer_address(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), kSyncInvalidData) << text;
  }
}

TEST(SyncPeerAddressSockaddr, KeepsPortAndScopeBothWays) {
  for (const char* text : {"192.168.1.5:7000", "[fe80::1%4]:40000", "[::1]:1"}) {
    const SyncPeerAddress address = *parse_sync_peer_address(text);
    sockaddr_storage storage{};
    const socklen_t length = to_sockaddr(address, storage);
    const std::optional<SyncPeerAddress> back = from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, address) << text;
    // One byte short of the family's structure is not an address.
    EXPECT_FALSE(from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length - 1).has_value()) << text;
  }
  const sockaddr_in6 v6 = [] {
    sockaddr_storage storage{};
    to_sockaddr(*parse_sync_peer_address("[fe80::1%7]:7000"), storage);
    return reinterpret_cast<const sockaddr_in6&>(storage);
  }();
  EXPECT_EQ(v6.sin6_scope_id, 7u);
  EXPECT_EQ(ntohs(v6.sin6_port), 7000);

  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  EXPECT_FALSE(from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address).has_value());
  EXPECT_FALSE(from_sockaddr(nullptr, 0).has_value());
}

}  // namespace
}  // namespace tova::lan_sync
