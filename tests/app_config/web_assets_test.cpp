#include "app_config/web_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "app_config/security.h"
#include "app_config/siphash.h"

namespace tova {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes brotli(std::string_view content) {
  Bytes out(BrotliEncoderMaxCompressedSize(content.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, content.size(),
                                    reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data()));
  out.resize(size);
  return out;
}

enum class Index { kPerfectHash, kSorted };

// A table over streams owned by the object, laid out like the build step lays out the real one.
class TestTable {
 public:
  // `files`: path and the bytes stored for it (normally a brotli stream).
  TestTable(std::vector<std::pair<std::string, Bytes>> files, Index index) : files_(std::move(files)) {
    std::sort(files_.begin(), files_.end());
    std::vector<std::size_t> slot_to_file(files_.size());
    std::iota(slot_to_file.begin(), slot_to_file.end(), 0);
    if (index == Index::kPerfectHash) {
      for (std::uint64_t key = 1; !place(key, slot_to_file); ++key) {
      }
    } else {
      table_.sorted_by_path = true;
    }
    for (std::size_t f : slot_to_file) {
      const auto& [path, data] = files_[f];
      entries_.push_back({path.data(), path.size(), data.data(), data.size()});
    }
    table_.entries = entries_;
    table_.displacements = displacements_;
  }
  const WebAssetTable& table() const { return table_; }

 private:
  // Hash and displace with `key`; false when some bucket finds no displacement pair.
  bool place(std::uint64_t key, std::vector<std::size_t>& slot_to_file) {
    const std::size_t n = files_.size();
    const std::size_t bucket_count = (n + 4) / 5;
    std::vector<siphash::SlotHashes> h;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
      h.push_back(siphash::slot_hashes(siphash::siphash13_128(0, key, files_[i].first)));
      buckets[h.back().g % bucket_count].push_back(i);
    }
    std::vector<bool> used(n, false);
    displacements_.assign(bucket_count, {0, 0});
    for (std::size_t b = 0; b < bucket_count; ++b) {
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::size_t> slots;
          for (std::size_t i : buckets[b]) slots.push_back(siphash::displace(h[i].f1, h[i].f2, d1, d2) % n);
          std::vector<std::size_t> sorted = slots;
          std::sort(sorted.begin(), sorted.end());
          if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) continue;
          if (std::any_of(slots.begin(), slots.end(), [&](std::size_t s) { return used[s]; })) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            used[slots[k]] = true;
            slot_to_file[slots[k]] = buckets[b][k];
          }
          displacements_[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) return false;
    }
    table_.hash_key = key;
    return true;
  }

  std::vector<std::pair<std::string, Bytes>> files_;
  std::vector<WebAssetEntry> entries_;
  std::vector<WebAssetDisplacement> displacements_;
  WebAssetTable table_;
};

// --- SipHash ---

TEST(SipHash, MatchesTheReferenceVectorsOfTheTwoFourVariant) {
  // The reference implementation's 128-bit tags for key 00..0f over the message 00..len-1; the 1-3
  // variant used by the table differs only in its round counts.
  const std::array<std::pair<std::size_t, std::array<std::uint8_t, 16>>, 5> vectors{{
      {0, {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}},
      {7, {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53, 0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82, 0x39}},
      {8, {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61, 0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97, 0xb4}},
      {15, {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3, 0xd9}},
      {63, {0x51, 0x50, 0xd1, 0x77, 0x2f, 0x50, 0x83, 0x4a, 0x50, 0x3e, 0x06, 0x9a, 0x97, 0x3f, 0xbd, 0x7c}},
  }};
  std::array<unsigned char, 64> message;
  std::iota(message.begin(), message.end(), 0);
  for (const auto& [length, expected] : vectors) {
    const auto h = siphash::hash128<2, 4>(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message.data(), length);
    std::array<std::uint8_t, 16> out;
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<std::uint8_t>(h.h1 >> (8 * i));
      out[8 + i] = static_cast<std::uint8_t>(h.h2 >> (8 * i));
    }
    EXPECT_EQ(out, expected) << "length " << length;
  }
}

// --- Lookup ---

class Lookup : public ::testing::TestWithParam<Index> {
 protected:
  static std::vector<std::pair<std::string, Bytes>> files() {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";  // several input pieces
    return {
        {"/index.html", brotli("<!DOCTYPE html><title>Tovaline</title>")},
        {"/assets/App-_nek7ogF.js", brotli(big)},
        {"/empty.txt", brotli("")},
        {"/sounds/receive-soft.wav", brotli("RIFF....WAVEfmt ")},
        {"/a", brotli("a")},
        {"/b", brotli("b")},
        {"/c", brotli("c")},
        // Not one complete stream each: garbage, a stream cut short, a stream with bytes after its end.
        {"/garbage.js", bytes_of("this is not brotli at all")},
        {"/truncated.js", [&] {
           Bytes s = brotli(big);
           s.resize(s.size() / 2);
           return s;
         }()},
        {"/trailing.js", [] {
           Bytes s = brotli("fine");
           s.push_back(0x42);
           return s;
         }()},
    };
  }
  TestTable fixture_{files(), GetParam()};
  const WebAssetTable& table_ = fixture_.table();
};

TEST_P(Lookup, EveryKeyFindsItsOwnEntryAndDecodesWhole) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/index.html", "<!DOCTYPE html><title>Tovaline</title>"},
      {"/assets/App-_nek7ogF.js", big},
      {"/empty.txt", ""},
      {"/a", "a"},
      {"/c", "c"},
  };
  for (const auto& [key, content] : cases) {
    const WebAssetEntry* entry = table_.find(key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(entry->path_view(), key);
    const auto bytes = table_.lookup(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(text_of(*bytes), content) << key;
  }
}

TEST_P(Lookup, KeysAreExactAndCaseSensitive) {
  for (const std::string key : {"/INDEX.HTML", "index.html", "/index.html/", "/index.htm", "/", "", "/A"}) {
    EXPECT_EQ(table_.find(key), nullptr) << key;
    EXPECT_FALSE(table_.lookup(key)) << key;
  }
  EXPECT_FALSE(table_.lookup(std::string_view("/a\0", 3)));
}

TEST_P(Lookup, StreamsThatDoNotDecodeAreNotFound) {
  for (const char* key : {"/garbage.js", "/truncated.js", "/trailing.js"}) {
    EXPECT_NE(table_.find(key), nullptr) << key;  // the entry is there...
    EXPECT_FALSE(table_.lookup(key)) << key;      // ...but yields nothing
  }
}

TEST_P(Lookup, ThreadsLookUpAtTheSameTimeEachIntoItsOwnBuffer) {
  const auto expected = table_.lookup("/assets/App-_nek7ogF.js");
  ASSERT_TRUE(expected);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const auto big = table_.lookup("/assets/App-_nek7ogF.js");
        const auto small = table_.lookup("/a");
        if (!big || *big != *expected || !small || text_of(*small) != "a" || table_.lookup("/garbage.js")) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(Lookup, TheDecodersKeptBlocksGoWhenLetGoAndComeBackWithTheNextLargeFile) {
  release_kept_decoder_memory();
  ASSERT_EQ(kept_decoder_bytes(), 0u);
  ASSERT_TRUE(table_.lookup("/a"));
  EXPECT_EQ(kept_decoder_bytes(), 0u);  // a small stream's blocks are not worth keeping
  const auto big = table_.lookup("/assets/App-_nek7ogF.js");
  ASSERT_TRUE(big);
  EXPECT_GT(kept_decoder_bytes(), 0u);
  release_kept_decoder_memory();
  EXPECT_EQ(kept_decoder_bytes(), 0u);
  // Decoding after that takes fresh blocks and gives the same bytes.
  EXPECT_EQ(table_.lookup("/assets/App-_nek7ogF.js"), big);
  EXPECT_GT(kept_decoder_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Index, Lookup, ::testing::Values(Index::kPerfectHash, Index::kSorted),
                         [](const auto& info) { return info.param == Index::kPerfectHash ? "PerfectHash" : "Sorted"; });

TEST(LookupPerfectHash, AMissingKeyLandsOnAnOccupiedSlotAndIsStillNotFound) {
  TestTable fixture({{"/index.html", brotli("page")}, {"/x.js", brotli("x")}, {"/y.css", brotli("y")}},
                    Index::kPerfectHash);
  const WebAssetTable& table = fixture.table();
  for (const std::string key : {"/z.js", "/index.htmx", "/X.js", "/missing/path"}) {
    // Every slot holds an entry, so the key's slot is taken by some other path.
    const auto h = siphash::slot_hashes(siphash::siphash13_128(0, table.hash_key, key));
    const auto& d = table.displacements[h.g % table.displacements.size()];
    const auto& occupant = table.entries[siphash::displace(h.f1, h.f2, d.d1, d.d2) % table.entries.size()];
    EXPECT_NE(occupant.path_view(), key);
    EXPECT_EQ(table.find(key), nullptr) << key;
    EXPECT_FALSE(table.lookup(key)) << key;
  }
}

TEST(LookupPerfectHash, AnEmptyTableFindsNothing) {
  const WebAssetTable empty;
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  // Entries without displacements: the index is missing, so nothing is found either.
  const Bytes stream = brotli("page");
  const WebAssetEntry entry{"/index.html", 11, stream.data(), stream.size()};
  WebAssetTable no_index;
  no_index.entries = std::span(&entry, 1);
  EXPECT_FALSE(no_index.lookup("/index.html"));
}

// --- Serving ---

constexpr std::string_view kPage = "<!DOCTYPE html>\n<html><head><title>Tovaline</title></head><body></body></html>\n";
constexpr std::string_view kPolicy = "img-src 'self' data: blob:; frame-src 'none'; object-src 'none'";

std::string wav() { return std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(20, '\x01'); }

std::vector<std::pair<std::string, std::string>> site_files() {
  return {
      {"/index.html", std::string(kPage)},
      {"/assets/index-Cfn0sw0D.js", "import './core-AbCd_-12.js';\n"},
      {"/assets/index-B-OwwZir.css", "body{margin:0}"},
      {"/assets/KaTeX_Main-Regular-B22Nviop.woff2", std::string("wOF2\x00\x01\x00\x00", 8)},
      {"/assets/KaTeX_Main-Regular-Dr94JaBh.woff", std::string("wOFF\x00\x01\x00\x00", 8)},
      {"/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", std::string("\x00\x01\x00\x00\x00\x10\x00\x80", 8)},
      {"/assets/icon-CH72ZbiJ.png", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16)},
      {"/assets/logo-Qw3rTy12.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/favicon.ico", std::string("\x00\x00\x01\x00\x01\x00", 6)},
      {"/sounds/clipboard-pluck.wav", wav()},
      {"/tovaline-build.json", "{\"schema\":1}"},
      {"/docs/index.html", "<html><body>docs</body></html>"},
      {"/guide.html", "plain words, no markup"},
      {"/notes.xyz", "plain words"},
      {"/blob", "plain words"},
      {"/readme.txt", "plain words"},
      {"/broken.js", "not a stream"},  // stored as is, below
  };
}

std::vector<std::pair<std::string, Bytes>> compressed(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& [path, content] : files) {
    out.emplace_back(path, path == "/broken.js" ? bytes_of(content) : brotli(content));
  }
  return out;
}

SecurityPolicy program_like_policy() {
  SecurityPolicy policy;
  policy.content_security_policy = std::string(kPolicy);
  policy.csp_modification_disabled = true;
  return policy;
}

std::optional<std::string> header(const AssetResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(ServeAsset, FollowsTheRequestRules) {
  const auto files = site_files();
  std::map<std::string, std::string> content(files.begin(), files.end());
  TestTable fixture(compressed(files), Index::kPerfectHash);
  struct Case {
    std::string request;
    std::string served;  // key whose content is the body
    std::string type;
  };
  const std::vector<Case> cases{
      // The page, directly and through every fallback.
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},               // ".html" added
      {"/assets/", "/index.html", "text/html"},             // "/" dropped, the folder is no file
      {"/INDEX.HTML", "/index.html", "text/html"},          // keys are case-sensitive: last fallback
      {"/no/such/page", "/index.html", "text/html"},        // no extension: recognised by its doctype
      {"/missing.css", "/index.html", "text/html"},         // the content decides before the extension
      {"/docs", "/docs/index.html", "text/html"},           // "/index.html" added
      {"/docs/", "/docs/index.html", "text/html"},
      {"/broken.js", "/index.html", "text/html"},           // an undecodable stream falls through
      // Query, fragment and percent-encoding.
      {"/assets/index-Cfn0sw0D.js?v=2#top", "/assets/index-Cfn0sw0D.js", "text/javascript"},
      {"/assets/index-Cfn0sw0D.js#frag?not-a-query", "/assets/index-Cfn0sw0D.js", "text/javascript"},
      {"/sounds/clipboard%2Dpluck.wav", "/sounds/clipboard-pluck.wav", "audio/x-wav"},
      {"/sounds%2fclipboard-pluck.wav", "/sounds/clipboard-pluck.wav", "audio/x-wav"},
      {"/sounds/clipboard-pluck.wav/", "/sounds/clipboard-pluck.wav", "audio/x-wav"},
      {"//sounds/clipboard-pluck.wav", "/sounds/clipboard-pluck.wav", "audio/x-wav"},
      // Odd escapes and bytes are served by the same rules.
      {"/%", "/index.html", "text/html"},
      {"/%zz%4", "/index.html", "text/html"},
      {"/%ff%fe%E0%A4", "/index.html", "text/html"},
      {"/\xC3", "/index.html", "text/html"},
      // Content types: recognised formats first, then the requested path's extension.
      {"/assets/index-B-OwwZir.css", "/assets/index-B-OwwZir.css", "text/css"},
      {"/assets/KaTeX_Main-Regular-B22Nviop.woff2", "/assets/KaTeX_Main-Regular-B22Nviop.woff2", "application/font-woff"},
      {"/assets/KaTeX_Main-Regular-Dr94JaBh.woff", "/assets/KaTeX_Main-Regular-Dr94JaBh.woff", "application/font-woff"},
      {"/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", "/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", "application/font-sfnt"},
      {"/assets/icon-CH72ZbiJ.png", "/assets/icon-CH72ZbiJ.png", "image/png"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/tovaline-build.json", "/tovaline-build.json", "application/json"},
      {"/assets/logo-Qw3rTy12.svg", "/assets/logo-Qw3rTy12.svg", "image/svg+xml"},  // XML, but never sniffed
      {"/readme.txt", "/readme.txt", "text/plain"},
      {"/notes.xyz", "/notes.xyz", "text/html"},                // an extension outside the table
      {"/blob", "/blob", "application/octet-stream"},           // no extension
      {"/guide", "/guide.html", "application/octet-stream"},    // the requested path's extension, not the key's
  };
  const SecurityPolicy policy = program_like_policy();
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + c.request + "\"");
    const AssetResponse r = serve_asset(fixture.table(), policy, c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text_of(r.body), content.at(c.served));
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    // The policy goes with every HTML key that answered, and with nothing else.
    if (c.served.ends_with(".html")) {
      EXPECT_EQ(header(r, "Content-Security-Policy"), std::string(kPolicy));
      EXPECT_EQ(r.headers.size(), 2u);
    } else {
      EXPECT_EQ(r.headers.size(), 1u);
    }
  }
}

TEST(ServeAsset, AnswersFiveHundredWhenEvenThePageIsMissing) {
  TestTable no_page(compressed({{"/app.js", "x"}}), Index::kPerfectHash);
  TestTable broken_page({{"/index.html", bytes_of("not a stream")}}, Index::kSorted);
  const struct {
    const WebAssetTable& table;
    std::string request;
    std::string body;
  } cases[] = {
      {no_page.table(), "/missing", "asset not found: missing"},
      {no_page.table(), "/", "asset not found: index.html"},
      {no_page.table(), "/a%20b?q#f", "asset not found: a b"},
      {broken_page.table(), "/index.html", "asset not found: index.html"},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(c.table, program_like_policy(), c.request);
    EXPECT_EQ(r.status, 500) << c.request;
    EXPECT_EQ(text_of(r.body), c.body);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  }
}

TEST(ServeAsset, PagesAreTextWithInvalidUtf8Replaced) {
  TestTable fixture({{"/index.html", brotli("<!DOCTYPE html>a\xFF" "b\xE2\x82" "c\xE2\x82\xAC")}}, Index::kSorted);
  const AssetResponse r = serve_asset(fixture.table(), program_like_policy(), "/");
  EXPECT_EQ(text_of(r.body), "<!DOCTYPE html>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xE2\x82\xAC");
}

TEST(ServeAsset, PolicyHeaderFollowsTheSecuritySettings) {
  const std::string page =
      "<!DOCTYPE html><script nonce=\"{{TOVALINE_SCRIPT_NONCE}}\"></script>"
      "<style nonce=\"{{TOVALINE_STYLE_NONCE}}\"></style>";
  TestTable fixture({{"/index.html", brotli(page)}, {"/app.js", brotli("x")}}, Index::kSorted);

  // No policy: no header at all.
  {
    const AssetResponse r = serve_asset(fixture.table(), SecurityPolicy{}, "/");
    EXPECT_FALSE(header(r, "Content-Security-Policy"));
    EXPECT_EQ(text_of(r.body), page);
  }
  // Modification refused (this program's setting): page and policy go out unchanged.
  {
    SecurityPolicy policy;
    policy.content_security_policy = std::string("script-src 'self'; style-src 'self'");
    policy.csp_modification_disabled = true;
    const AssetResponse r = serve_asset(fixture.table(), policy, "/");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "script-src 'self'; style-src 'self'");
    EXPECT_EQ(text_of(r.body), page);
  }
  // Allowed for style-src only: the style placeholder becomes a decimal nonce named in the policy.
  {
    SecurityPolicy policy;
    policy.content_security_policy = std::string("script-src 'self'; style-src 'self'");
    policy.csp_modification_disabled = std::vector<std::string>{"script-src"};
    const AssetResponse r = serve_asset(fixture.table(), policy, "/");
    const std::string body = text_of(r.body);
    EXPECT_NE(body.find("{{TOVALINE_SCRIPT_NONCE}}"), std::string::npos);
    ASSERT_EQ(body.find("{{TOVALINE_STYLE_NONCE}}"), std::string::npos);
    const std::size_t at = body.find("<style nonce=\"") + 14;
    const std::string nonce = body.substr(at, body.find('"', at) - at);
    ASSERT_FALSE(nonce.empty());
    EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(), [](char c) { return c >= '0' && c <= '9'; })) << nonce;
    const auto csp = header(r, "Content-Security-Policy");
    ASSERT_TRUE(csp);
    EXPECT_NE(csp->find("style-src 'self' 'nonce-" + nonce + "'"), std::string::npos) << *csp;
    EXPECT_NE(csp->find("script-src 'self'"), std::string::npos) << *csp;
    EXPECT_EQ(csp->find("script-src 'self' 'nonce-"), std::string::npos) << *csp;
    // A fresh nonce for every response.
    EXPECT_NE(text_of(serve_asset(fixture.table(), policy, "/").body), body);
  }
  // Configured extra headers go with every file; the policy still only with pages.
  {
    SecurityPolicy policy = program_like_policy();
    policy.response_headers = std::map<std::string, std::string>{{"X-Test", "1"}};
    const AssetResponse js = serve_asset(fixture.table(), policy, "/app.js");
    EXPECT_EQ(header(js, "X-Test"), "1");
    EXPECT_FALSE(header(js, "Content-Security-Policy"));
  }
}

// --- The table of this build ---

bool hashed_asset_name(std::string_view name) {
  // base name, "-", 8 characters of [A-Za-z0-9_-], ".", extension
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size() || dot < 10) return false;
  const std::string_view stem = name.substr(0, dot);
  if (stem[stem.size() - 9] != '-') return false;
  return std::all_of(stem.end() - 8, stem.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

TEST(EmbeddedWebAssets, EveryEntryDecodesAndAssetNamesCarryTheirHash) {
  const WebAssetTable& table = embedded_web_assets();
  ASSERT_FALSE(table.entries.empty());
  std::vector<std::string_view> paths;
  for (const WebAssetEntry& entry : table.entries) {
    const std::string_view path = entry.path_view();
    SCOPED_TRACE(std::string(path));
    ASSERT_TRUE(path.starts_with("/"));
    EXPECT_EQ(table.find(path), &entry);
    EXPECT_TRUE(table.lookup(path));
    if (path.starts_with("/assets/")) {
      EXPECT_TRUE(hashed_asset_name(path.substr(8))) << "not a content-hashed name";
    }
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << "a path occurs twice";
  EXPECT_FALSE(std::any_of(paths.begin(), paths.end(), [](auto p) { return p.ends_with(".map"); }));
}

TEST(EmbeddedWebAssets, ThePageIsServedWithThePolicyAndCitesOnlyFilesOfTheTable) {
  const WebAssetTable& table = embedded_web_assets();
  const AssetResponse r = serve_asset(table, main_security_policy(), "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "text/html");
  EXPECT_EQ(header(r, "Content-Security-Policy"), std::string(kPolicy));
  const auto page = table.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(text_of(r.body), text_of(*page));
  const std::string html = text_of(*page);
  int cited = 0;
  for (std::size_t at = html.find("/assets/"); at != std::string::npos; at = html.find("/assets/", at + 1)) {
    const std::size_t end = html.find_first_of("\"' >)", at);
    const std::string path = html.substr(at, end - at);
    EXPECT_NE(table.find(path), nullptr) << path;
    ++cited;
  }
  EXPECT_GT(cited, 0);
  EXPECT_NE(table.find("/favicon.ico"), nullptr);
  EXPECT_NE(table.find("/tovaline-build.json"), nullptr);
}

}  // namespace
}  // namespace tova
