#include "ui_text_support.h"

#include <nlohmann/json.hpp>

namespace tova::ui_text_detail {

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return U'\uFFFD';
  }
  if (pos + len > text.size()) {
    ++pos;
    return U'\uFFFD';
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return U'\uFFFD';
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return U'\uFFFD';
  }
  pos += len;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    // A genuine U+FFFD is three bytes long; the error marker consumes one.
    if (c == U'\uFFFD' && pos - start == 1) return false;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_scalar(text, next))) break;
    begin = next;
  }
  // Walk forward again and remember where the last non-space scalar ends; UTF-8 cannot be
  // decoded backwards reliably when it may be invalid.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    if (!is_unicode_whitespace(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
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

namespace {

constexpr std::size_t kMaxDepth = 128;

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RawJson root;
  std::string error;

  bool null() override { return put(RawJson{}); }
  bool boolean(bool) override { return put(RawJson{RawJson::Kind::Bool, {}, {}, {}}); }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& val) override {
    RawJson v;
    v.kind = RawJson::Kind::String;
    v.text = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(RawJson::Kind::Object); }
  bool key(string_t& val) override {
    pending_key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(RawJson::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool number() { return put(RawJson{RawJson::Kind::Number, {}, {}, {}}); }

  // Places a value into the innermost open container (or as the root) and returns where it went.
  RawJson* place(RawJson&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    RawJson* parent = stack_.back();
    if (parent->kind == RawJson::Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(pending_key_), std::move(v));
    pending_key_.clear();
    return &parent->members.back().second;
  }
  bool put(RawJson&& v) {
    place(std::move(v));
    return true;
  }
  bool open(RawJson::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    RawJson v;
    v.kind = kind;
    // The container's address stays stable: children go into its own vectors, and nothing is
    // appended to its parent until it is closed.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<RawJson*> stack_;
  std::string pending_key_;
};

}  // namespace

RawJsonResult parse_raw_json(std::string_view text) {
  RawJsonResult out;
  // A byte-order mark is not JSON white space; the library would skip it silently.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    out.error = "byte-order mark before the document";
    return out;
  }
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    out.error = builder.error.empty() ? std::string("invalid JSON") : builder.error;
    return out;
  }
  out.value = std::move(builder.root);
  return out;
}

}  // namespace tova::ui_text_detail
