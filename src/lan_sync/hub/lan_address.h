// The address a hosting device puts into its invitation: the private IPv4 address of the route
// the system would take into the local network, learnt from a UDP socket connected to a probe
// address (connecting sends no datagram).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/result.h"
#include "lan_sync/transport/local_address.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// The probe addresses, tried in this order (port 9).
inline constexpr std::array<Ipv4Bytes, 3> kLanRouteProbes{{{192, 0, 2, 1}, {192, 168, 255, 254}, {10, 255, 255, 254}}};
inline constexpr std::uint16_t kLanRouteProbePort = 9;

// The local address the system picks for a route to `probe`, or nothing when the socket, the
// connect (retried while interrupted) or reading the local address fails.
using LanRouteProbe = std::function<std::optional<SyncPeerAddress>(const Ipv4Bytes& probe)>;
// The system's probe: a UDP socket bound to 0.0.0.0:0 and connected to the probe address.
std::optional<SyncPeerAddress> probe_lan_route(const Ipv4Bytes& probe);

// An IPv4 address in 10/8, 172.16/12, 192.168/16 or 169.254/16 (never multicast, 0.0.0.0 or
// the broadcast address; loopback and public addresses do not qualify).
bool qualifies_as_lan_address(const SyncPeerAddress& address);

// The first qualifying address of the probes with `port`: "SYNC_INVALID_ADDRESS" for port 0,
// "SYNC_NO_LAN_ADDRESS" when no probe yields one.
Result<SyncPeerAddress> find_lan_address(std::uint16_t port);
Result<SyncPeerAddress> find_lan_address(std::uint16_t port, const LanRouteProbe& probe);

// 32 bytes of the system's entropy; "SYNC_RANDOM_FAILED" when the source fails.
Result<GroupKey> new_group_key();

}  // namespace tova::lan_sync
