// The embedded web front end: every file of the front-end build as one brotli stream, found by a
// perfect hash over the paths, and the serving rules a web view's request to the application's own
// origin is answered by.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tova {

struct SecurityPolicy;

// Four words that point into the program image.
struct WebAssetEntry {
  const char* path;                // begins with "/"
  std::uint64_t path_length;
  const std::uint8_t* data;        // one complete brotli stream
  std::uint64_t data_length;
  std::string_view path_view() const { return {path, static_cast<std::size_t>(path_length)}; }
};

struct WebAssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// An immutable record of references; copying it copies the references only.
struct WebAssetTable {
  std::span<const WebAssetEntry> entries;               // in slot order
  std::span<const WebAssetDisplacement> displacements;  // empty: nothing is found
  std::uint64_t hash_key = 0;
  // Set when the build step found no perfect hash: the entries are then sorted by path (byte order)
  // and searched by bisection, and the displacements and key are unused.
  bool sorted_by_path = false;

  // The decompressed bytes of the file at `key` (exact, case-sensitive), or nothing when the key
  // is not in the table or its stream does not decode. Allocates only the returned buffer, beyond
  // the decoder's kept blocks.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
  // The entry whose path is `key`, without decompressing.
  const WebAssetEntry* find(std::string_view key) const;
};

// The table of this build (generated at build time).
const WebAssetTable& embedded_web_assets();

// The large blocks the decoder keeps between lookups, so that a page's burst of requests does not
// take fresh pages for each file; and letting them go, for when the requests have stopped. Any
// thread.
std::size_t kept_decoder_bytes();
void release_kept_decoder_memory();

// What the shell answers a request to the application's own origin.
struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type", and the policy on HTML
  std::vector<std::uint8_t> body;
};

// Serves `request_path` (the URL's path, with any query and fragment; percent-encoded as sent).
AssetResponse serve_asset(const WebAssetTable& table, const SecurityPolicy& policy,
                          std::string_view request_path);

}  // namespace tova
