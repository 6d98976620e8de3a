// Text helpers of the conversation stores: lengths count Unicode scalar values of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text_util.h"

namespace tova::ai_assistant::conversation_text {

// Unicode white space removed at both ends.
inline std::string_view trim(std::string_view text) { return trim_white_space(text); }

// Every C0 and C1 control character (U+0000–U+001F, U+007F–U+009F) removed; nothing else changed.
inline std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080–U+009F are encoded C2 80 … C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

inline std::size_t scalar_count(std::string_view text) { return static_cast<std::size_t>(utf8_scalar_count(text)); }

// The first `count` scalar values (the whole text when it is shorter).
inline std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

}  // namespace tova::ai_assistant::conversation_text
