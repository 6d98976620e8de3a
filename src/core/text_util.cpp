/*
 * Decodes, checks, measures and trims UTF-8 text and folds ASCII case. One decoder, driven by byte
 * ranges, decides what is well-formed; the validity check, the lossy copy and the length query go
 * through it and so agree on where a sequence ends. The two counters only classify bytes and
 * expect text that is already valid. Nothing is kept between calls.
 */
#include "core/text_util.h"

namespace tova {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none; `prefix` gets the
// length of the longest start that could still have become one (what one U+FFFD replaces).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& prefix) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  prefix = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Bounds for the second byte only; later bytes may span the full 80..BF. Narrowing them for four
  // lead bytes rules out overlong forms, surrogates and values past U+10FFFF without computing the
  // value.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they drop to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would spell U+D800, a surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would spell U+110000, one past the last scalar value.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Grows only after a byte is accepted. E2 82 41 returns 0 with prefix 2, so a caller that
    // skips the prefix resumes at 41 and keeps the letter A.
    prefix = k + 1;
  }
  return len;
}

}  // namespace

// `at` must be below text.size(), since the first byte is read before any bound is tested.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  std::size_t prefix = 0;
  return utf8_sequence(text, at, prefix);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC takes this branch: 2, 02 and 2C are the three bit groups, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::uint64_t utf8_scalar_count(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::uint64_t utf16_length(std::string_view text) {
  // Without branches, so that the loop is vectorised (page searches count long texts).
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A lead byte of F0 or above adds two and its continuation bytes add none, so F0 9F 98 80
    // counts as 2.
    units += static_cast<unsigned>((byte & 0xC0) != 0x80) + static_cast<unsigned>(byte >= 0xF0);
  }
  return units;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t prefix;
    std::size_t n = utf8_sequence(s, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Length of the White_Space character at the start of s, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the White_Space character at the end of s, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // The match must fill the whole tail: for " x" the two-byte tail yields 1, not 2, and is
    // rejected.
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's bytes and must not outlive them. Text made only of spaces
// ends as an empty view.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string lossy_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t prefix;
    std::size_t n = utf8_sequence(raw, i, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // The prefix is at least 1, so the loop advances on any input.
      i += prefix;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tova
