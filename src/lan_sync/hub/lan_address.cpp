/*
 * Chooses the IPv4 address a host advertises and draws the random key of a group. find_lan_address
 * asks a probe function for the local address towards each target and keeps the first that
 * qualifies. The probe is a parameter, so the search also runs without real sockets, and no state
 * is kept between calls.
 */
#include "lan_sync/hub/lan_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/os_random.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {

std::optional<SyncPeerAddress> probe_lan_route(const Ipv4Bytes& probe) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<SyncPeerAddress> out;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kLanRouteProbePort);
  std::memcpy(&target.sin_addr.s_addr, probe.data(), 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0) {
    // A UDP connect only selects the route; nothing is sent.
    int rc = 0;
    // A signal can interrupt the call, which says nothing about the route, so only EINTR is
    // retried.
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
    } while (rc != 0 && errno == EINTR);
    sockaddr_storage name{};
    socklen_t length = sizeof(name);
    // After the connect, the socket's name holds the address chosen for the route in place of
    // 0.0.0.0.
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0) {
      out = from_sockaddr(reinterpret_cast<const sockaddr*>(&name), length);
    }
  }
  ::close(fd);
  return out;
}

bool qualifies_as_lan_address(const SyncPeerAddress& address) {
  if (address.family != SyncAddressFamily::V4) return false;
  const auto a = address.ip[0];
  const auto b = address.ip[1];
  // Multicast, 0.0.0.0 and 255.255.255.255 fall outside every range below.
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

Result<SyncPeerAddress> find_lan_address(std::uint16_t port) { return find_lan_address(port, probe_lan_route); }

Result<SyncPeerAddress> find_lan_address(std::uint16_t port, const LanRouteProbe& probe) {
  if (port == 0) return err(kSyncInvalidAddress);
  for (const auto& target : kLanRouteProbes) {
    const auto local = probe(target);
    if (local && qualifies_as_lan_address(*local)) {
      Ipv4Bytes ip{};
      std::memcpy(ip.data(), local->ip.data(), ip.size());
      // Only the probe's address is used; its port belongs to the temporary socket and gives way
      // to the caller's.
      return SyncPeerAddress::v4(ip, port);
    }
  }
  return err(kSyncNoLanAddress);
}

Result<GroupKey> new_group_key() {
  GroupKey key{};
  // A failed fill returns the error, never a partly filled key.
  if (!fill_os_random(key)) return err(kSyncRandomFailed);
  return key;
}

}  // namespace tova::lan_sync
