// A receive registry whose LAN temporary directory lives in a scratch cache folder, and the small
// helpers the staging and upload tests share: descriptions of byte strings, error codes as text,
// and a look at what the registry's directory holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/result.h"
#include "lan_sync/files/receive_registry.h"
#include "support/scoped_env.h"
#include "lan_sync/model/files.h"
#include "support/scratch.h"

namespace tova::lan_sync::spool_test {

namespace fs = std::filesystem;

inline SyncFile file_of(std::string_view content, std::string name = "report.txt") {
  return SyncFile{std::move(name), content.size(), sha256_hex_of(content)};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) { return byte_view(text); }

inline std::string code_of(const Status<>& status) { return status ? "ok" : status.error(); }
template <typename T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error();
}

// Bytes that differ from position to position, so a misplaced chunk changes the digest.
inline std::string patterned(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  // Names in the registry's directory other than its owner marker.
  std::set<std::string> spool_entries() {
    std::set<std::string> names;
    if (!registry_.dir) return names;
    for (const auto& entry : fs::directory_iterator(registry_.dir->path)) {
      const std::string name = entry.path().filename().string();
      if (name != ".tovaline-lan-owner") names.insert(name);
    }
    return names;
  }
  FileTableState& state() { return registry_.files.state; }

  tova::testing::ScratchDir scratch_;
  ::tova::testing::ScopedEnvVar cache_home_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  ReceiveRegistry registry_;
};

}  // namespace tova::lan_sync::spool_test
