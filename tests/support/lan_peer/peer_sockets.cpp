#include "peer_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tova::lan_peer {
namespace {

std::string probe_system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool probe_send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads until the other side shuts its sending side.
bool probe_read_to_end(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

void probe_set_timeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

Result<int> listen_on(const PeerAddress& address) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(probe_system_error("socket"));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 64) != 0) {
    const std::string cause = std::strerror(errno);
    const std::string why = "cannot listen on " + format_peer_address(address.get(), address.length) + ": " + cause;
    ::close(fd);
    return err(why);
  }
  return fd;
}

void run_probe_server(int listener) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, from, from_length] {
      probe_set_timeouts(fd, 5);
      std::string text;
      if (probe_read_to_end(fd, text)) {
        text += " from " + format_peer_address(reinterpret_cast<const sockaddr*>(&from), from_length);
        probe_send_all(fd, text.data(), text.size());
      }
      ::close(fd);
    }).detach();
  }
}

Result<std::string> probe_peer(const PeerAddress& address, const std::string& text) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(probe_system_error("socket"));
  // The send limit bounds the connect as well: an address nobody holds fails within it.
  probe_set_timeouts(fd, 3);
  std::string reply;
  Result<std::string> result = err(std::string());
  if (::connect(fd, address.get(), address.length) != 0)
    result = err(probe_system_error("connect"));
  else if (!probe_send_all(fd, text.data(), text.size()) || ::shutdown(fd, SHUT_WR) != 0)
    result = err(probe_system_error("send"));
  else if (!probe_read_to_end(fd, reply))
    result = err(probe_system_error("receive"));
  else
    result = std::move(reply);
  ::close(fd);
  return result;
}

}  // namespace tova::lan_peer
