/*
 * Pulls JSON values one at a time out of a text view by moving a single position forward, and
 * writes escaped JSON strings. A caller checks the next value with peek_kind and calls the
 * matching reader; begin_object or begin_array opens a container, which next_member or
 * next_element then drives until it returns 0. Between those calls the caller must consume the
 * value itself or call skip_value. A failed read can leave the position partway through a token,
 * so parsing cannot resume after one.
 */
#include "core/json_cursor.h"

#include "core/fs_util.h"


namespace tova::diag {

// A negative number gives nothing whatever hi is, but -0 passes, because read_number stores it as
// UInt 0.
std::optional<std::uint64_t> JsonNumber::as_unsigned(std::uint64_t hi) const {
  if (kind == Kind::UInt && u <= hi) return u;
  return std::nullopt;
}

std::optional<std::int64_t> JsonNumber::as_signed(std::int64_t lo, std::int64_t hi) const {
  if (kind == Kind::UInt) {
    // Values above INT64_MAX must go before the cast, or 2^63 would turn negative and could pass
    // the lo test.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    auto v = static_cast<std::int64_t>(u);
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }
  if (kind == Kind::NegInt) {
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

void JsonCursor::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      ++pos_;
    else
      break;
  }
}

// Judges by the first byte alone: the text nul is reported as Null, and it is read_null that finds
// the fault.
JsonCursor::Kind JsonCursor::peek_kind() {
  skip_ws();
  if (pos_ >= text_.size()) return Kind::End;
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::Number;
    default:
      return Kind::Invalid;
  }
}

// The position moves only on a full match, which lets read_bool try both words from the same
// place. substr clamps at the end of the text, so a word cut short simply compares unequal.
bool JsonCursor::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonCursor::read_null() {
  skip_ws();
  return expect_literal("null");
}

bool JsonCursor::read_bool(bool& out) {
  skip_ws();
  if (expect_literal("true")) {
    out = true;
    return true;
  }
  if (expect_literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool JsonCursor::read_number(JsonNumber& out) {
  skip_ws();
  const std::size_t n = text_.size();
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto is_digit = [&](std::size_t p) { return p < n && text_[p] >= '0' && text_[p] <= '9'; };
  if (!is_digit(pos_)) return false;
  const std::size_t int_start = pos_;
  // A leading zero stands alone: 012 reads as 0 and leaves the cursor on the 1, where next_member
  // or next_element finds no comma and returns -1.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (is_digit(pos_)) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (!is_digit(pos_)) return false;
    while (is_digit(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!is_digit(pos_)) return false;
    while (is_digit(pos_)) ++pos_;
    is_float = true;
  }
  if (is_float) {
    // Only the kind is set for a float; u and i keep their former values, so look at kind first.
    out.kind = JsonNumber::Kind::Float;
    return true;
  }
  // Integers beyond the 64-bit ranges are read as floating point, as the JSON module does.
  std::uint64_t mag = 0;
  bool overflow = false;
  for (std::size_t p = int_start; p < int_end; ++p) {
    const auto d = static_cast<std::uint64_t>(text_[p] - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently. With mag at
    // 1844674407370955161, a last digit of 5 makes the limit that same number and fits; a 6 makes
    // it 1844674407370955160 and overflows.
    if (mag > (UINT64_MAX - d) / 10) {
      overflow = true;
      break;
    }
    mag = mag * 10 + d;
  }
  if (overflow) {
    out.kind = JsonNumber::Kind::Float;
    return true;
  }
  if (!negative || mag == 0) {
    out.kind = JsonNumber::Kind::UInt;
    out.u = mag;
    return true;
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) {
    out.kind = JsonNumber::Kind::Float;
    return true;
  }
  out.kind = JsonNumber::Kind::NegInt;
  // The magnitude 2^63 is valid only as INT64_MIN and does not fit a positive int64, so it cannot
  // be cast and negated like the rest.
  out.i = mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return true;
}

bool JsonCursor::read_hex4(std::uint32_t& out) {
  if (pos_ + 4 > text_.size()) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    char c = text_[pos_++];
    out <<= 4;
    if (c >= '0' && c <= '9')
      out |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      out |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      out |= static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

namespace {
// The value's range picks one to four bytes: 0x20AC becomes E2 82 AC. Surrogates are not checked
// here; read_string pairs or refuses them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

bool JsonCursor::read_string(std::string& out) {
  skip_ws();
  out.clear();
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  ++pos_;
  const std::size_t n = text_.size();
  for (;;) {
    // Copy the plain run up to the next quote, backslash or control byte, then check its UTF-8.
    std::size_t run = pos_;
    while (run < n) {
      const auto c = static_cast<unsigned char>(text_[run]);
      // These stop bytes are all ASCII and so never lie inside a multi-byte UTF-8 sequence, which
      // means the split cannot cut a character in two. The unsigned cast keeps bytes from 0x80 up
      // from counting as control bytes.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (run > pos_) {
      std::string_view chunk = text_.substr(pos_, run - pos_);
      if (!is_valid_utf8(chunk)) return false;
      out.append(chunk);
      pos_ = run;
    }
    if (pos_ >= n) return false;
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return false;  // a raw control character
    ++pos_;
    if (pos_ >= n) return false;
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

// Callers have already matched the opening bracket, so it is stepped over unchecked. With a limit
// of 128 the 129th nested container is refused, which also bounds the recursion in skip_value.
bool JsonCursor::enter() {
  if (depth_ >= max_depth_) return false;
  ++depth_;
  ++pos_;
  first_stack_.push_back(1);
  return true;
}

bool JsonCursor::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return false;
  return enter();
}

bool JsonCursor::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return false;
  return enter();
}

// The stack does not record whether the open container is an object or an array, so the caller
// must pair begin_object with this method and begin_array with next_element.
int JsonCursor::next_member(std::string& key) {
  if (first_stack_.empty()) return -1;
  skip_ws();
  if (pos_ >= text_.size()) return -1;
  const bool first = first_stack_.back() != 0;
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    first_stack_.pop_back();
    return 0;
  }
  if (!first) {
    if (text_[pos_] != ',') return -1;
    ++pos_;
    skip_ws();
  }
  first_stack_.back() = 0;
  // After a comma only a quote will do, so the trailing comma in {"a":1,} fails here.
  if (pos_ >= text_.size() || text_[pos_] != '"') return -1;
  if (!read_string(key)) return -1;
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != ':') return -1;
  ++pos_;
  return 1;
}

int JsonCursor::next_element() {
  if (first_stack_.empty()) return -1;
  skip_ws();
  if (pos_ >= text_.size()) return -1;
  const bool first = first_stack_.back() != 0;
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_stack_.pop_back();
    return 0;
  }
  if (!first) {
    if (text_[pos_] != ',') return -1;
    ++pos_;
  }
  first_stack_.back() = 0;
  skip_ws();
  if (pos_ >= text_.size()) return -1;
  // A 1 promises only that some byte follows. For [1,] the cursor now stands on the bracket, and
  // it is the caller's read of the element that fails.
  return 1;
}

// Scalars go through the normal readers into throwaway variables, so they get the same checks as
// values that are kept. Repeated keys pass, as each key overwrites the last.
bool JsonCursor::skip_value() {
  switch (peek_kind()) {
    case Kind::Null:
      return read_null();
    case Kind::Bool: {
      bool b;
      return read_bool(b);
    }
    case Kind::Number: {
      JsonNumber num;
      return read_number(num);
    }
    case Kind::String: {
      std::string scratch;
      return read_string(scratch);
    }
    case Kind::Array: {
      if (!begin_array()) return false;
      for (;;) {
        int r = next_element();
        if (r < 0) return false;
        if (r == 0) return true;
        if (!skip_value()) return false;
      }
    }
    case Kind::Object: {
      if (!begin_object()) return false;
      std::string key;
      for (;;) {
        int r = next_member(key);
        if (r < 0) return false;
        if (r == 0) return true;
        if (!skip_value()) return false;
      }
    }
    default:
      return false;
  }
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

}  // namespace tova::diag
