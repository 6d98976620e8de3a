// Deterministic byte fixtures for the LAN wire tests: distinct seeds give distinct keys, nonces
// and ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tova::lan_sync {

template <std::size_t N>
std::array<std::uint8_t, N> wire_test_pattern(std::uint8_t seed) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(seed + 13 * i);
  return out;
}

}  // namespace tova::lan_sync
