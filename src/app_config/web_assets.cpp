#include "app_config/web_assets.h"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "app_config/security.h"
#include "app_config/url.h"
#include "app_config/siphash.h"

namespace tova {

namespace {

// Streams are fed to the decoder in pieces of this size.
constexpr std::size_t kInputPiece = 4096;

// Large blocks the decoders freed, kept for the next stream. A decoder asks for the same few sizes
// from one file to the next (its window and tables), and taking fresh pages from the system for
// them on every request of a page's start costs more than decoding a small file. Small blocks come
// cheaply from the heap and are not kept; the kept ones are bounded in count and bytes, and let go
// when the requests stop (release_kept_decoder_memory).
class DecoderMemory {
 public:
  DecoderMemory() = default;
  DecoderMemory(const DecoderMemory&) = delete;
  DecoderMemory& operator=(const DecoderMemory&) = delete;
  ~DecoderMemory() { release_all(); }

  static void* allocate(void* opaque, std::size_t size) {
    return static_cast<DecoderMemory*>(opaque)->take(size);
  }
  static void release(void* opaque, void* address) { static_cast<DecoderMemory*>(opaque)->give(address); }

  std::size_t kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
  }

  void release_all() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count_; ++i) std::free(blocks_[i]);
    count_ = 0;
    kept_bytes_ = 0;
  }

 private:
  // Each block starts with its usable size; the header keeps the payload 16-byte aligned.
  static constexpr std::size_t kHeader = 16;
  static constexpr std::size_t kMinKept = std::size_t{64} << 10;
  static constexpr std::size_t kMaxBlocks = 4;
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;  // a 4 MiB window and its tables

  static std::size_t& capacity_of(void* block) { return *static_cast<std::size_t*>(block); }

  void* take(std::size_t size) {
    std::lock_guard lock(mutex_);
    // The smallest kept block that fits without wasting more than half of it.
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t cap = capacity_of(blocks_[i]);
      if (cap >= size && cap / 2 <= size && (best == count_ || cap < capacity_of(blocks_[best]))) best = i;
    }
    if (best < count_) {
      void* block = blocks_[best];
      kept_bytes_ -= capacity_of(block);
      blocks_[best] = blocks_[--count_];
      return static_cast<std::uint8_t*>(block) + kHeader;
    }
    void* block = std::malloc(kHeader + size);
    if (!block) return nullptr;
    capacity_of(block) = size;
    return static_cast<std::uint8_t*>(block) + kHeader;
  }

  void give(void* address) {
    if (!address) return;
    void* block = static_cast<std::uint8_t*>(address) - kHeader;
    const std::size_t cap = capacity_of(block);
    if (cap < kMinKept || cap > kMaxBytes) {
      std::free(block);
      return;
    }
    std::lock_guard lock(mutex_);
    // Make room by dropping smaller blocks: the larger ones are the dearer to get again.
    while (count_ == kMaxBlocks || kept_bytes_ + cap > kMaxBytes) {
      std::size_t smallest = 0;
      for (std::size_t i = 1; i < count_; ++i) {
        if (capacity_of(blocks_[i]) < capacity_of(blocks_[smallest])) smallest = i;
      }
      if (capacity_of(blocks_[smallest]) >= cap) {
        std::free(block);
        return;
      }
      kept_bytes_ -= capacity_of(blocks_[smallest]);
      std::free(blocks_[smallest]);
      blocks_[smallest] = blocks_[--count_];
    }
    blocks_[count_++] = block;
    kept_bytes_ += cap;
  }

  mutable std::mutex mutex_;
  void* blocks_[kMaxBlocks] = {};
  std::size_t count_ = 0;
  std::size_t kept_bytes_ = 0;
};

DecoderMemory g_decoder_memory;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::vector<std::uint8_t>> decompress(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(&DecoderMemory::allocate, &DecoderMemory::release, &g_decoder_memory));
  if (!decoder) return std::nullopt;
  // Starts at the stream's size and grows fourfold: text shrinks about that much, so one step
  // usually suffices, and each step copies what was decoded so far.
  std::vector<std::uint8_t> out;
  out.resize(std::max<std::size_t>(size, 1));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t piece = std::min(kInputPiece, size - consumed);
    std::size_t available_in = piece;
    const std::uint8_t* next_in = data + consumed;
    BrotliDecoderResult result;
    do {
      if (produced == out.size()) out.resize(out.size() * 4);
      std::size_t available_out = out.size() - produced;
      std::uint8_t* next_out = out.data() + produced;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                             nullptr);
      produced = static_cast<std::size_t>(next_out - out.data());
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    consumed += piece - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // The entry's bytes are exactly one stream: anything after its end means the data is damaged.
      if (consumed != size) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || consumed == size) return std::nullopt;
  }
}

// --- Text helpers ---

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one; `bad_end` is
// then where the maximal ill-formed subpart ends (one U+FFFD replaces it).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_end) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lower = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, upper = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lower = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, upper = 0x8F;
  } else {
    bad_end = i + 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    const unsigned char lo = k == 0 ? lower : 0x80;
    const unsigned char hi = k == 0 ? upper : 0xBF;
    if (j >= s.size() || static_cast<unsigned char>(s[j]) < lo || static_cast<unsigned char>(s[j]) > hi) {
      bad_end = j;
      return 0;
    }
  }
  return j - i;
}

bool valid_utf8(std::string_view s) {
  std::size_t bad_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i, bad_end);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t bad_end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i, bad_end);
    if (n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i = bad_end;
    }
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// --- Content type ---

struct Magic {
  std::size_t offset;
  std::string_view bytes;
  const char* type;
};

using namespace std::string_view_literals;

// Well-known formats by their leading bytes; the first match wins.
constexpr std::array kMagic{
    Magic{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Magic{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Magic{0, "GIF87a"sv, "image/gif"},
    Magic{0, "GIF89a"sv, "image/gif"},
    Magic{8, "WEBP"sv, "image/webp"},  // after "RIFF" and a length, checked below
    Magic{8, "WAVE"sv, "audio/x-wav"},
    Magic{8, "AVI "sv, "video/x-msvideo"},
    Magic{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Magic{0, "II*\x00"sv, "image/tiff"},
    Magic{0, "MM\x00*"sv, "image/tiff"},
    Magic{0, "wOFF"sv, "application/font-woff"},
    Magic{0, "wOF2"sv, "application/font-woff"},
    Magic{0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    Magic{0, "OTTO"sv, "application/font-sfnt"},
    Magic{0, "%PDF"sv, "application/pdf"},
    Magic{0, "PK\x03\x04"sv, "application/zip"},
    Magic{0, "\x1F\x8B\x08"sv, "application/gzip"},
    Magic{0, "BZh"sv, "application/x-bzip2"},
    Magic{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Magic{0, "\xFD" "7zXZ\x00"sv, "application/x-xz"},
    Magic{0, "ID3"sv, "audio/mpeg"},
    Magic{0, "\xFF\xFB"sv, "audio/mpeg"},
    Magic{0, "\xFF\xF3"sv, "audio/mpeg"},
    Magic{0, "\xFF\xF2"sv, "audio/mpeg"},
    Magic{0, "OggS"sv, "audio/ogg"},
    Magic{0, "fLaC"sv, "audio/x-flac"},
    Magic{4, "ftyp"sv, "video/mp4"},
    Magic{0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Magic{0, "\x00" "asm"sv, "application/wasm"},
    Magic{0, "\x7F" "ELF"sv, "application/x-executable"},
};

// Markup recognised after optional white space: an HTML tag (ending in a blank or ">") or an XML
// declaration.
constexpr std::array kHtmlTags{"<!DOCTYPE HTML"sv, "<HTML"sv,  "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                               "<DIV"sv,           "<FONT"sv,  "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
                               "<B"sv,             "<BODY"sv,  "<BR"sv,   "<P"sv,      "<!--"sv};

const char* sniff(std::span<const std::uint8_t> content) {
  const std::string_view s(reinterpret_cast<const char*>(content.data()), content.size());
  for (const Magic& m : kMagic) {
    if (s.size() < m.offset + m.bytes.size() || s.substr(m.offset, m.bytes.size()) != m.bytes) continue;
    if (m.offset == 8 && s.substr(0, 4) != "RIFF") continue;
    return m.type;
  }
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
  const std::string_view rest = s.substr(i);
  for (std::string_view tag : kHtmlTags) {
    if (starts_with_ci(rest, tag) && rest.size() > tag.size() && (rest[tag.size()] == ' ' || rest[tag.size()] == '>'))
      return "text/html";
  }
  if (rest.starts_with("<?xml")) return "text/xml";
  return nullptr;
}

// The last extension of the path's final segment; a leading dot of the name starts none.
std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

const char* type_by_extension(std::string_view path) {
  const std::string_view ext = extension_of(path);
  if (ext.empty() || ext == "bin") return "application/octet-stream";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

std::string content_type(std::string_view requested_path, std::span<const std::uint8_t> content) {
  if (!requested_path.ends_with(".svg")) {
    const char* sniffed = sniff(content);
    if (sniffed && std::strcmp(sniffed, "text/plain") != 0) return sniffed;
  }
  return type_by_extension(requested_path);
}

// --- Content security policy of a page ---

std::string fresh_nonce() {
  std::uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) std::abort();
  return std::to_string(n);
}

using Directives = std::map<std::string, std::vector<std::string>>;

Directives directives_of(const ContentSecurityPolicy& policy) {
  if (const auto* map = std::get_if<Directives>(&policy)) return *map;
  Directives out;
  std::string_view text = std::get<std::string>(policy);
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < part.size();) {
      while (i < part.size() && is_blank(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_blank(part[j])) ++j;
      if (j > i) tokens.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (tokens.empty()) continue;
    std::string name = std::move(tokens.front());
    tokens.erase(tokens.begin());
    out.try_emplace(std::move(name), std::move(tokens));  // a repeated directive is ignored
  }
  return out;
}

// Placeholders a page may hold where the shell is to put a fresh nonce for that directive.
struct NonceSlot {
  std::string_view directive;
  std::string_view placeholder;
};
constexpr std::array kNonceSlots{NonceSlot{"script-src", "{{TOVALINE_SCRIPT_NONCE}}"},
                                 NonceSlot{"style-src", "{{TOVALINE_STYLE_NONCE}}"}};

// The policy header for a page; the page's nonce placeholders are filled where the policy lets the
// shell add sources to the directive.
std::string page_policy(const SecurityPolicy& policy, std::string& page) {
  const ContentSecurityPolicy& csp = *policy.content_security_policy;
  std::optional<Directives> changed;
  for (const NonceSlot& slot : kNonceSlots) {
    if (page.find(slot.placeholder) == std::string::npos) continue;
    if (!csp_directive_modifiable(policy.csp_modification_disabled, slot.directive)) continue;
    if (!changed) changed = directives_of(csp);
    auto& sources = (*changed)[std::string(slot.directive)];
    for (std::size_t at = page.find(slot.placeholder); at != std::string::npos;
         at = page.find(slot.placeholder, at)) {
      const std::string nonce = fresh_nonce();
      page.replace(at, slot.placeholder.size(), nonce);
      at += nonce.size();
      sources.push_back("'nonce-" + nonce + "'");
    }
  }
  return content_security_policy_header(changed ? ContentSecurityPolicy(std::move(*changed)) : csp);
}

}  // namespace

const WebAssetEntry* WebAssetTable::find(std::string_view key) const {
  if (sorted_by_path) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                     [](const WebAssetEntry& e, std::string_view k) { return e.path_view() < k; });
    return it != entries.end() && it->path_view() == key ? &*it : nullptr;
  }
  if (displacements.empty() || entries.empty()) return nullptr;
  const auto h = siphash::slot_hashes(siphash::siphash13_128(0, hash_key, key));
  const WebAssetDisplacement& d = displacements[h.g % displacements.size()];
  const WebAssetEntry& entry = entries[siphash::displace(h.f1, h.f2, d.d1, d.d2) % entries.size()];
  return entry.path_view() == key ? &entry : nullptr;
}

std::size_t kept_decoder_bytes() { return g_decoder_memory.kept_bytes(); }

void release_kept_decoder_memory() { g_decoder_memory.release_all(); }

std::optional<std::vector<std::uint8_t>> WebAssetTable::lookup(std::string_view key) const {
  const WebAssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  return decompress(entry->data, static_cast<std::size_t>(entry->data_length));
}

AssetResponse serve_asset(const WebAssetTable& table, const SecurityPolicy& policy, std::string_view request_path) {
  std::string_view raw = request_path;
  raw = raw.substr(0, raw.find('#'));
  raw = raw.substr(0, raw.find('?'));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  auto as_key = [](std::string text) { return text.starts_with('/') ? text : "/" + text; };
  const std::array<std::string, 4> keys{as_key(path), as_key(path + ".html"), as_key(path + "/index.html"),
                                        as_key("index.html")};
  AssetResponse response;
  for (const std::string& key : keys) {
    auto bytes = table.lookup(key);
    if (!bytes) continue;
    response.body = std::move(*bytes);
    response.headers.emplace_back("Content-Type", content_type(path, response.body));
    if (key.ends_with(".html")) {
      const std::string_view raw_page(reinterpret_cast<const char*>(response.body.data()), response.body.size());
      std::string page = utf8_lossy(raw_page);
      if (policy.content_security_policy) {
        response.headers.emplace_back("Content-Security-Policy", page_policy(policy, page));
      }
      response.body.assign(page.begin(), page.end());
    }
    if (policy.response_headers) {
      for (const auto& [name, value] : *policy.response_headers) response.headers.emplace_back(name, value);
    }
    return response;
  }
  const std::string message = "asset not found: " + path;
  response.status = 500;
  response.headers.emplace_back("Content-Type", "text/plain");
  response.body.assign(message.begin(), message.end());
  return response;
}

}  // namespace tova
