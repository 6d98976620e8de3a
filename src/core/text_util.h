// Text helpers over UTF-8 and ASCII bytes, shared by every module that shows, compares or
// measures text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tova {

// The text with each ill-formed UTF-8 part replaced by one U+FFFD (how paths are shown in
// messages).
std::string lossy_utf8(std::string_view raw);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Unicode scalar values of UTF-8 text (the bytes that do not continue a sequence), and its length
// in UTF-16 code units (two for a scalar beyond U+FFFF, whose lead byte is 0xF0 or above).
std::uint64_t utf8_scalar_count(std::string_view text);
std::uint64_t utf16_length(std::string_view text);

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// The length of the well-formed UTF-8 sequence that starts at `text[at]` (1 for an ASCII byte), or 0
// when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// `text` without leading and trailing characters of the Unicode White_Space property (the text
// of a file or setting, expected to be UTF-8).
std::string_view trim_white_space(std::string_view text);

// Equal when ASCII letters are folded to lower case (hex digests, key names).
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);
// ASCII letters folded to lower case, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace tova
