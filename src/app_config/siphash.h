// SipHash with 128-bit output (Aumasson and Bernstein), keyed by two 64-bit words. The embedded asset
// table hashes its paths with the 1-3 variant; the build step that lays out the table and the
// run-time lookup share this one definition so their slots always agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tova::siphash {

// The two 64-bit output words: h1 is written first (bytes 0-7, little-endian), h2 second.
struct Hash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

constexpr std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace detail

// SipHash-c-d with 128-bit output over `size` bytes.
template <int C, int D>
constexpr Hash128 hash128(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, std::size_t size) {
  detail::State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                  k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // marks the 128-bit output form
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = detail::load_le(data + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(size) << 56) | detail::load_le(data + whole, size % 8);
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;

  Hash128 out;
  s.v2 ^= 0xee;
  for (int r = 0; r < D; ++r) s.round();
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  return hash128<1, 3>(k0, k1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The asset table's slot for a key hash: the displacement pair is chosen by the upper half of h1,
// and the slot mixes the lower halves of h1 and h2 with it, all in 32-bit arithmetic.
struct SlotHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr SlotHashes slot_hashes(const Hash128& h) {
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

constexpr std::uint32_t displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) {
  return d2 + f1 * d1 + f2;  // wraps modulo 2^32
}

}  // namespace tova::siphash
