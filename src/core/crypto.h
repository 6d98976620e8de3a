// Cryptographic primitives of the whole program, over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tova {

// An incremental SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

std::string hex_lower(const std::uint8_t* bytes, std::size_t size);
inline std::string hex_lower(const std::array<std::uint8_t, 32>& digest) {
  return hex_lower(digest.data(), digest.size());
}
std::string sha256_hex_of(std::string_view bytes);

}  // namespace tova
