#include "tokenizer/text.h"

#include "core/text_util.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace tova::tokenizer::detail {

Span AlignedText::original(std::size_t b, std::size_t e) const {
  Span s = align[b];
  for (std::size_t k = b + 1; k < e; ++k) {
    s.start = std::min(s.start, align[k].start);
    s.end = std::max(s.end, align[k].end);
  }
  return s;
}

AlignedText AlignedText::slice(std::size_t b, std::size_t e) const {
  AlignedText out;
  out.text = text.substr(b, e - b);
  out.align.assign(align.begin() + static_cast<std::ptrdiff_t>(b), align.begin() + static_cast<std::ptrdiff_t>(e));
  return out;
}

void AlignedText::push(char32_t c, Span from) {
  std::size_t before = text.size();
  append_utf8(text, c);
  align.insert(align.end(), text.size() - before, from);
}

void AlignedText::push_bytes(std::string_view bytes, Span from) {
  text.append(bytes);
  align.insert(align.end(), bytes.size(), from);
}

AlignedText aligned_from_original(std::string_view text, std::size_t base) {
  AlignedText out;
  out.text.assign(text);
  out.align.resize(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t b = i;
    next_code_point(text, i);
    for (std::size_t k = b; k < i; ++k) out.align[k] = Span{static_cast<std::uint32_t>(base + b), static_cast<std::uint32_t>(base + i)};
  }
  return out;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  i = std::min(s.size(), i + n);
  return c;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t min;
    char32_t c;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2, min = 0x80, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3, min = 0x800, c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4, min = 0x10000, c = b0 & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  // Most text is ASCII, where White_Space is exactly tab to carriage return and the space.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_word_char(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_number(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool is_nonspacing_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_MN_MASK) != 0; }

bool is_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

Result<SplitBehavior> parse_split_behavior(std::string_view name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return err("unknown split behavior `" + std::string(name) + "`");
}

std::vector<AlignedText> split_at_matches(const AlignedText& t, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                          SplitBehavior behavior, bool invert) {
  struct Segment {
    std::size_t b, e;
    bool match;
  };
  std::vector<Segment> segs;
  std::size_t pos = 0;
  for (auto [b, e] : matches) {
    if (b > pos) segs.push_back({pos, b, invert});
    segs.push_back({b, e, !invert});
    pos = e;
  }
  if (pos < t.size()) segs.push_back({pos, t.size(), invert});

  std::vector<std::pair<std::size_t, std::size_t>> parts;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (auto& s : segs)
        if (!s.match) parts.emplace_back(s.b, s.e);
      break;
    case SplitBehavior::Isolated:
      for (auto& s : segs) parts.emplace_back(s.b, s.e);
      break;
    case SplitBehavior::MergedWithPrevious: {
      bool previous_match = false;
      for (auto& s : segs) {
        if (s.match && !previous_match && !parts.empty())
          parts.back().second = s.e;
        else
          parts.emplace_back(s.b, s.e);
        previous_match = s.match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool next_match = false;
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->match && !next_match && !parts.empty())
          parts.back().first = it->b;
        else
          parts.emplace_back(it->b, it->e);
        next_match = it->match;
      }
      std::reverse(parts.begin(), parts.end());
      break;
    }
    case SplitBehavior::Contiguous: {
      bool previous_match = false;
      for (std::size_t k = 0; k < segs.size(); ++k) {
        if (k > 0 && segs[k].match == previous_match)
          parts.back().second = segs[k].e;
        else
          parts.emplace_back(segs[k].b, segs[k].e);
        previous_match = segs[k].match;
      }
      break;
    }
  }
  std::vector<AlignedText> out;
  out.reserve(parts.size());
  for (auto [b, e] : parts)
    if (e > b) out.push_back(t.slice(b, e));
  return out;
}

struct Pattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Result<Pattern> Pattern::compile_regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return err("invalid regular expression `" + std::string(pattern) + "`: " + reinterpret_cast<const char*>(message));
  }
  Pattern p;
  p.regex_ = std::make_shared<Compiled>();
  p.regex_->code = code;
  return p;
}

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> Pattern::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!regex_) {
    if (literal_.empty()) return out;
    std::size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      out.emplace_back(pos, pos + literal_.size());
      pos += literal_.size();
    }
    return out;
  }
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(regex_->code, nullptr), pcre2_match_data_free);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    int rc = pcre2_match(regex_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, PCRE2_NO_UTF_CHECK,
                         data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      return err(std::string("regular expression failed: ") + reinterpret_cast<const char*>(message));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    std::size_t b = ov[0], e = ov[1];
    if (e > b) {
      out.emplace_back(b, e);
      pos = e;
    } else {
      // An empty match is no part; step over one character.
      if (b >= text.size()) break;
      std::size_t next = b;
      next_code_point(text, next);
      pos = next;
    }
  }
  return out;
}

}  // namespace tova::tokenizer::detail
