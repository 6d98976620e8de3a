// A strict, allocation-light JSON pull reader for the log lines of both diagnostics logs. The logs
// need control that a document parser does not give: repeated keys refused per record, unknown
// keys skipped without building them, integers told apart from numbers with a fraction or an
// exponent, and a probe that reads one key of a line and only checks the rest for well-formedness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tova::diag {

struct JsonNumber {
  enum class Kind { UInt, NegInt, Float };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;  // UInt
  std::int64_t i = 0;   // NegInt

  // The value when it is an integer within [lo, hi]; a fraction, an exponent or an out-of-range
  // value gives nothing.
  std::optional<std::uint64_t> as_unsigned(std::uint64_t hi = UINT64_MAX) const;
  std::optional<std::int64_t> as_signed(std::int64_t lo = INT64_MIN, std::int64_t hi = INT64_MAX) const;
};

class JsonCursor {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object, Invalid, End };

  explicit JsonCursor(std::string_view text, std::size_t max_depth = 128) : text_(text), max_depth_(max_depth) {}

  void skip_ws();
  // The kind of the value that starts at the next non-whitespace byte (nothing is consumed).
  Kind peek_kind();
  // True when only whitespace remains.
  bool at_end() {
    skip_ws();
    return pos_ == text_.size();
  }

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(JsonNumber& out);
  bool read_string(std::string& out);
  // Checks that one well-formed value follows and steps over it.
  bool skip_value();

  // Objects: begin_object consumes "{"; next_member then returns 1 with the key read and the cursor
  // on its value, 0 when "}" closed the object, -1 on malformed input.
  bool begin_object();
  int next_member(std::string& key);
  // Arrays: begin_array consumes "["; next_element returns 1 when a value follows, 0 when "]" closed
  // the array, -1 on malformed input.
  bool begin_array();
  int next_element();

 private:
  bool enter();
  bool read_hex4(std::uint32_t& out);
  bool expect_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  // One byte per open container: 1 while it still waits for its first member or element.
  std::string first_stack_;
};

// Appends the JSON string form of s: quote and backslash escaped, control characters as \b \t \n
// \f \r or \u00xx (lower-case hex), everything else unchanged.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tova::diag
