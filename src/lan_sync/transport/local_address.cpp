#include "lan_sync/transport/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

// Decimal digits only, no sign or space, at most `max`.
std::optional<std::uint64_t> local_address_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

Err<std::string> local_address_invalid() { return err(std::string(kSyncInvalidData)); }

}  // namespace

SyncPeerAddress SyncPeerAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SyncPeerAddress address;
  std::memcpy(address.ip.data(), ip.data(), ip.size());
  address.port = port;
  return address;
}

SyncPeerAddress SyncPeerAddress::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                                    std::uint32_t scope_id) {
  SyncPeerAddress address;
  address.family = SyncAddressFamily::V6;
  address.ip = ip;
  address.port = port;
  address.scope_id = scope_id;
  return address;
}

Result<SyncPeerAddress> parse_sync_peer_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return local_address_invalid();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return local_address_invalid();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const std::optional<std::uint64_t> port = local_address_decimal(port_text, 65535);
  if (!port) return local_address_invalid();

  SyncPeerAddress address;
  address.port = static_cast<std::uint16_t>(*port);
  if (!bracketed) {
    in_addr v4{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return local_address_invalid();
    std::memcpy(address.ip.data(), &v4, sizeof v4);
    return address;
  }
  address.family = SyncAddressFamily::V6;
  if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
    const std::optional<std::uint64_t> scope =
        local_address_decimal(host.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
    if (!scope) return local_address_invalid();
    address.scope_id = static_cast<std::uint32_t>(*scope);
    host = host.substr(0, percent);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return local_address_invalid();
  std::memcpy(address.ip.data(), &v6, sizeof v6);
  return address;
}

std::string format_sync_peer_address(const SyncPeerAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == SyncAddressFamily::V4) {
    ::inet_ntop(AF_INET, address.ip.data(), text, sizeof text);
    return std::string(text) + ":" + std::to_string(address.port);
  }
  ::inet_ntop(AF_INET6, address.ip.data(), text, sizeof text);
  std::string out = "[";
  out += text;
  if (address.scope_id != 0) {
    out += '%';
    out += std::to_string(address.scope_id);
  }
  out += "]:";
  out += std::to_string(address.port);
  return out;
}

socklen_t to_sockaddr(const SyncPeerAddress& address, sockaddr_storage& out) {
  out = {};
  if (address.family == SyncAddressFamily::V4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.ip.data(), sizeof v4.sin_addr);
    return sizeof(sockaddr_in);
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  std::memcpy(&v6.sin6_addr, address.ip.data(), sizeof v6.sin6_addr);
  v6.sin6_scope_id = address.scope_id;
  return sizeof(sockaddr_in6);
}

std::optional<SyncPeerAddress> from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    SyncPeerAddress out;
    std::memcpy(out.ip.data(), &v4.sin_addr, sizeof v4.sin_addr);
    out.port = ntohs(v4.sin_port);
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    SyncPeerAddress out;
    out.family = SyncAddressFamily::V6;
    std::memcpy(out.ip.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    out.port = ntohs(v6.sin6_port);
    out.scope_id = v6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

Status<> ensure_local_network_address(const SyncPeerAddress& address) {
  const auto& b = address.ip;
  bool local = false;
  if (address.port == 0) {
    local = false;
  } else if (address.family == SyncAddressFamily::V4) {
    // 0.0.0.0, 255.255.255.255 and 224.0.0.0/4 lie outside every accepted range.
    local = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
            (b[0] == 169 && b[1] == 254);
  } else {
    bool loopback = b[15] == 1;
    for (std::size_t i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    // :: and ff00::/8 lie outside every accepted range.
    local = (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || loopback;
  }
  if (!local) return err(std::string(kSyncAddressNotLocal));
  return ok_status();
}

}  // namespace tova::lan_sync
