// The project's one JSON module: an ordered value type with the three number kinds, a parser that
// detects repeated keys, byte-exact compact and pretty writers, and typed reading helpers whose
// failure texts follow the wording the UI and the stored files already rely on
// ("invalid type: integer `1`, expected a string", "missing field `x`", ...).
//
// This header is deliberately light: the parser's heavy library stays inside json.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace tova::json {

class Value;

using Array = std::vector<Value>;

// An object keeps its members in text order and holds each key at most once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  Object() = default;
  Object(std::initializer_list<Member> members);

  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, Value value);
  // Appends without looking for an existing key; the caller guarantees the key is new.
  void append(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

enum class Kind { Null, Bool, UInt, NegInt, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) { set_signed(i); }
  Value(long i) { set_signed(i); }
  Value(long long i) { set_signed(i); }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_neg_int() const { return kind() == Kind::NegInt; }
  bool is_integer() const { return is_uint() || is_neg_int(); }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors: only valid for the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_neg_int() const { return std::get<NegInt>(v_).v; }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member of an object, or null when this is not an object or lacks the key.
  const Value* get(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  struct NegInt {
    std::int64_t v;
    bool operator==(const NegInt&) const = default;
  };
  void set_signed(long long i) {
    if (i >= 0)
      v_ = static_cast<std::uint64_t>(i);
    else
      v_ = NegInt{static_cast<std::int64_t>(i)};
  }
  std::variant<std::nullptr_t, bool, std::uint64_t, NegInt, double, std::string, Array, Object> v_;
};

// ---------------------------------------------------------------------------------------------
// Parsing

enum class DuplicateKeys {
  LaterWins,  // one value per key, the later one, at the position of the first occurrence
  Refuse,     // a repeated key is a data error: "duplicate field `key`"
};

struct ParseError {
  enum class Category { Syntax, Eof, Data, Io };
  Category category = Category::Syntax;
  std::string message;  // without position, e.g. "EOF while parsing a value"
  std::size_t line = 0;    // 1-based; 0 when no position is known
  std::size_t column = 0;  // bytes into the line (0 before the first byte of the line)

  // message + " at line L column C" when a line is known.
  std::string to_string() const;
  bool is_value_error() const { return category == Category::Data; }
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::LaterWins;
  std::size_t max_depth = 128;
  // With LaterWins: told of every repeated key and the depth of its object (1 for the members of
  // a top-level object), for readers whose own rule looks at repeats.
  std::function<void(std::string_view key, std::size_t depth)> on_repeated_key;
};

// Strict JSON: one value, white space around it, no byte-order mark.
Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Writing

// No whitespace between tokens.
std::string to_compact(const Value& v);
// Two-space indentation, one member or element per line, no final line feed.
std::string to_pretty(const Value& v);
// Appends the quoted, escaped JSON form of s (the escaping both writers use).
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);
// Shortest text that reads back as the same double; a whole number keeps ".0".
std::string format_float(double d);

// ---------------------------------------------------------------------------------------------
// Typed reading. Every failure is a text in the standard wording.

// "null", "boolean `true`", "integer `-3`", "floating point `50.0`", "string \"x\"", "sequence",
// "map".
std::string describe(const Value& v);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& expected);
// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& expected);

Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
Result<std::uint8_t> read_u8(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::int32_t> read_i32(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<double> read_f64(const Value& v);  // any number kind
Result<std::vector<std::string>> read_string_list(const Value& v);

// Generic reader used by the command dispatcher's argument decoding.
template <typename T>
struct Reader;
template <>
struct Reader<bool> {
  static Result<bool> read(const Value& v) { return read_bool(v); }
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(const Value& v) { return read_string(v); }
};
template <>
struct Reader<std::uint8_t> {
  static Result<std::uint8_t> read(const Value& v) { return read_u8(v); }
};
template <>
struct Reader<std::uint16_t> {
  static Result<std::uint16_t> read(const Value& v) { return read_u16(v); }
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const Value& v) { return read_u32(v); }
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& v) { return read_u64(v); }
};
template <>
struct Reader<std::int32_t> {
  static Result<std::int32_t> read(const Value& v) { return read_i32(v); }
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Value& v) { return read_i64(v); }
};
template <>
struct Reader<double> {
  static Result<double> read(const Value& v) { return read_f64(v); }
};
template <>
struct Reader<Value> {
  static Result<Value> read(const Value& v) { return v; }
};
template <typename T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto r = Reader<T>::read(e);
      if (!r) return err(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
};
template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return err(std::move(r).error());
    return std::optional<T>{std::move(r).value()};
  }
};

// Reads a record member: absent gives `fallback`, present is read strictly.
template <typename T>
Result<T> member_or(const Object& o, std::string_view key, T fallback) {
  const Value* v = o.find(key);
  if (!v) return fallback;
  return Reader<T>::read(*v);
}
template <typename T>
Result<T> member_required(const Object& o, std::string_view key) {
  const Value* v = o.find(key);
  if (!v) return err(missing_field(key));
  return Reader<T>::read(*v);
}

}  // namespace tova::json
