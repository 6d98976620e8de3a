// Peer socket addresses of the LAN protocol: IPv4 and IPv6 (with the scope id of a link-local
// address kept), their text form, the conversion to and from the system's socket addresses, and
// the rule that only addresses of the local network are ever dialled or answered.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::lan_sync {

enum class SyncAddressFamily : std::uint8_t { V4, V6 };

struct SyncPeerAddress {
  SyncAddressFamily family = SyncAddressFamily::V4;
  // Network byte order; an IPv4 address uses the first 4 bytes, the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  // The interface index of an IPv6 address (0: none); always 0 for IPv4.
  std::uint32_t scope_id = 0;

  static SyncPeerAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SyncPeerAddress v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t scope_id = 0);

  bool operator==(const SyncPeerAddress&) const = default;
};

// Reads "192.168.1.5:7000" or "[fe80::1%4]:7000" (a numeric scope id only). The port is
// required (0 to 65535, decimal digits only); anything else gives SYNC_INVALID_DATA.
Result<SyncPeerAddress> parse_sync_peer_address(std::string_view text);

// The text that parse_sync_peer_address reads back: "a.b.c.d:port", "[v6]:port" or
// "[v6%scope]:port" (the shortest IPv6 form).
std::string format_sync_peer_address(const SyncPeerAddress& address);

// The system's socket address of `address`; returns its length.
socklen_t to_sockaddr(const SyncPeerAddress& address, sockaddr_storage& out);
// An AF_INET or AF_INET6 socket address; none for any other family or a short length.
std::optional<SyncPeerAddress> from_sockaddr(const sockaddr* address, socklen_t length);

// Ok for an address of the local network with a port; SYNC_ADDRESS_NOT_LOCAL otherwise.
// IPv4: 10/8, 172.16/12, 192.168/16, 127/8 and 169.254/16 (0.0.0.0, 255.255.255.255 and
// 224/4 are never among them). IPv6: fc00::/7, fe80::/10 and ::1 (:: and ff00::/8 never).
Status<> ensure_local_network_address(const SyncPeerAddress& address);

}  // namespace tova::lan_sync
