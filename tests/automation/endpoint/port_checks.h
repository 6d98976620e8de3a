// Loopback port checks for the endpoint's lifecycle tests: whether something accepts on a port, a
// bounded wait for that to change (servers start and stop in the background), and free and held
// ports.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "support/loopback.h"

namespace tova::testing {

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool loopback_port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// Waits at most 15 s for `condition`.
template <typename F>
bool eventually_within_bound(F condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits (bounded) until the port accepts or refuses, as asked.
inline bool loopback_port_becomes(std::uint16_t port, bool accepting) {
  return eventually_within_bound([&] { return loopback_port_accepts(port) == accepting; });
}

// A port nothing listens on (the system's pick, released again).
inline std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  return port;
}

// A port another program holds for as long as this lives.
struct BusyLoopbackPort {
  BusyLoopbackPort() { fd = listen_on_loopback(port); }
  ~BusyLoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
  BusyLoopbackPort(const BusyLoopbackPort&) = delete;
  BusyLoopbackPort& operator=(const BusyLoopbackPort&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace tova::testing
