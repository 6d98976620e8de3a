// A stand-in for the tag store's name normaliser, which this test program does not link: the
// same rules (control characters refused, white space runs joined into one space and trimmed,
// 1 to 40 Unicode scalar values), with a count of its calls so tests can see when it was asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_util.h"
#include "lan_sync/status/scope_check.h"

namespace tova::lan_sync {

inline std::optional<std::vector<char32_t>> tag_twin_decode_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

// White_Space without the control characters, which are refused before the split.
inline bool tag_twin_is_space(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

inline std::optional<std::string> tag_twin_normalize(std::string_view name) {
  const auto cps = tag_twin_decode_utf8(name);
  if (!cps) return std::nullopt;
  for (char32_t cp : *cps)
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  for (char32_t cp : *cps) {
    if (tag_twin_is_space(cp)) {
      pending_space = count > 0;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      ++count;
      pending_space = false;
    }
    append_utf8(out, cp);
    ++count;
  }
  if (count == 0 || count > 40) return std::nullopt;
  return out;
}

// Installs the stand-in for one test and takes it out again; `calls` counts the names it saw.
class TagNormalizerTwin {
 public:
  TagNormalizerTwin() {
    set_tag_name_normalizer([this](std::string_view name) {
      ++calls;
      return tag_twin_normalize(name);
    });
  }
  ~TagNormalizerTwin() { set_tag_name_normalizer(nullptr); }
  TagNormalizerTwin(const TagNormalizerTwin&) = delete;
  TagNormalizerTwin& operator=(const TagNormalizerTwin&) = delete;
  std::size_t calls = 0;
};

}  // namespace tova::lan_sync
