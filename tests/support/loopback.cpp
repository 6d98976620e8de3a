#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace tova::testing {

namespace {

// -1, with `fd` closed and the errno of the call that failed kept.
int closed_failing(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// 127.0.0.1 at `port`.
sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// `fd` bound at `address` and listening, or closed_failing.
int listening_or_closed(int fd, const sockaddr* address, socklen_t size, int backlog) {
  if (::bind(fd, address, size) != 0 || ::listen(fd, backlog) != 0) return closed_failing(fd);
  return fd;
}

// Whether nothing holds `port` on the address: a bind without address reuse succeeds, so no
// listener, connection or lingering close uses it there.
bool port_free_at(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6;  // a system without IPv6 has nothing to clash with
  bool bound = false;
  if (family == AF_INET) {
    const sockaddr_in address = loopback_v4(port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
            errno == EADDRNOTAVAIL;
  }
  ::close(fd);
  return bound;
}

}  // namespace

int listen_on_loopback(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback_v4(0);
  if (listening_or_closed(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address), backlog) < 0) return -1;
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return closed_failing(fd);
  port = ntohs(address.sin_port);
  return fd;
}

std::uint16_t unused_loopback_port() {
  // Outgoing connections take their local ports from this range (Linux's default if unreadable).
  unsigned first_outgoing = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_outgoing;
  const unsigned low = 10000;
  if (first_outgoing <= low + 100 || first_outgoing > 65535) return 0;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> in_range(low, first_outgoing - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    if (port_free_at(AF_INET, port) && port_free_at(AF_INET6, port)) return port;
  }
  return 0;
}

int listen_on_unix_socket(const std::filesystem::path& path, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  return listening_or_closed(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address), backlog);
}

}  // namespace tova::testing
