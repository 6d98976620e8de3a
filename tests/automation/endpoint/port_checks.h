// Waits on the endpoint's listening state for the lifecycle tests: whether something accepts on a
// loopback port, and a bounded wait for that to change (servers start and stop in the background).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "support/http_probe.h"

namespace tova::testing {

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool loopback_port_accepts(std::uint16_t port) { return automation::probe::RawConnection(port).connected(); }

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

}  // namespace tova::testing
