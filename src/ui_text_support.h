// Small text helpers shared by the UI text table, the UI language detection and the error
// classifier: UTF-8 walking, Unicode white space, and a JSON reader that keeps repeated keys so
// that each caller can apply its own rule for them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tova::ui_text_detail {

// Decodes the scalar value starting at text[pos] and advances pos. An invalid or truncated
// sequence consumes one byte and yields U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// A parsed JSON document in which objects keep every member in text order, repeats included.
// Numbers and literals keep only their kind: none of the readers here needs their values.
struct RawJson {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // String only
  std::vector<RawJson> items;  // Array only
  std::vector<std::pair<std::string, RawJson>> members;  // Object only
};

// Strict JSON: one document, only white space after it, no byte-order mark, nesting at most
// 128 deep. On failure returns the reason.
struct RawJsonResult {
  std::optional<RawJson> value;
  std::string error;
};
RawJsonResult parse_raw_json(std::string_view text);

}  // namespace tova::ui_text_detail
