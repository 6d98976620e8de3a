#pragma once

// Text kept with its way back to the caller's bytes: every byte of the (possibly normalised or
// re-mapped) text carries the byte range of the original text it came from.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "core/result.h"

namespace tova::tokenizer::detail {

// 32-bit offsets: every byte of a text carries one, so their size is what encoding costs most.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
// The longest text the offsets can describe.
inline constexpr std::size_t kMaxAlignedBytes = UINT32_MAX;

struct AlignedText {
  std::string text;
  std::vector<Span> align;  // one per byte of `text`
  std::size_t size() const { return text.size(); }
  bool empty() const { return text.empty(); }
  // The original range of bytes [b, e) of `text` (e > b).
  Span original(std::size_t b, std::size_t e) const;
  AlignedText slice(std::size_t b, std::size_t e) const;
  // Appends code point `c` coming from original range `from`.
  void push(char32_t c, Span from);
  void push_bytes(std::string_view bytes, Span from);
};

// `text` as it was given, offsets counted from `base`.
AlignedText aligned_from_original(std::string_view text, std::size_t base);

// Decodes the code point at byte `i` of valid UTF-8 text and moves `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Encoding a scalar value is the core's `append_utf8` (core/fs_util.h).
using ::tova::append_utf8;
bool is_valid_utf8(std::string_view s);

// Walks the characters of an aligned text: for each, its code point, its byte range in the text
// and the original range it came from.
template <typename F>
void for_each_char(const AlignedText& t, F&& f) {
  std::size_t i = 0;
  while (i < t.text.size()) {
    std::size_t b = i;
    char32_t c = next_code_point(t.text, i);
    f(c, b, i, t.original(b, i));
  }
}

// Character classes as the format's components define them (Unicode properties through ICU).
bool is_white_space(char32_t c);    // White_Space
bool is_word_char(char32_t c);      // \w: alphabetic, marks, decimal digits, connector punctuation, join controls
bool is_letter(char32_t c);         // \p{L}
bool is_number(char32_t c);         // \p{N}
bool is_punctuation(char32_t c);    // ASCII punctuation or \p{P}
bool is_mark(char32_t c);           // \p{M}
bool is_nonspacing_mark(char32_t c);  // \p{Mn}

// How a split treats the matched parts.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
Result<SplitBehavior> parse_split_behavior(std::string_view name);

// Cuts `t` at the byte ranges in `matches` (sorted, not overlapping, not empty); empty parts are
// dropped.
std::vector<AlignedText> split_at_matches(const AlignedText& t, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                          SplitBehavior behavior, bool invert);

// Each character for which `pred` holds is one match.
// A template so that the test of each character is inlined: it runs once per character of every text.
template <typename Pred>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(const AlignedText& t, Pred&& pred) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < t.text.size()) {
    const std::size_t b = i;
    if (pred(next_code_point(t.text, i))) out.emplace_back(b, i);
  }
  return out;
}

// A PCRE2 pattern in UTF mode with Unicode properties (look-around allowed).
class Pattern {
 public:
  static Result<Pattern> compile_regex(std::string_view pattern);
  static Pattern literal(std::string text);
  Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<Compiled> regex_;
  std::string literal_;
};

}  // namespace tova::tokenizer::detail
