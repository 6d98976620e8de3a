// The project's one JSON module: an ordered value type with the three number kinds, a parser that
// detects repeated keys, byte-exact compact and pretty writers, and typed reading helpers whose
// failure texts follow the wording the UI and the stored files already rely on
// ("invalid type: integer `1`, expected a string", "missing field `x`", ...).
//
// This header is deliberately light: the parser's heavy library stays inside json.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Record and enumeration descriptions (core/json_record.h). A type's header declares
//   const json::Record<T>& describe(json::Tag<T>);
// with only these names; the code that decodes or encodes includes core/json_record.h.
template <typename T>
struct Tag;
template <typename T>
class Record;
template <typename E>
class Enum;

using Array = std::vector<Value>;

// An object keeps its members in text order and holds each key at most once. A key that the parsed
// text gave more than once keeps one member (the later value, at the first place) and is noted in
// repeats(), so that a record description can refuse it or let it pass by its own rule.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  struct Repeat {
    std::string key;
    // How many members the object had when the repeat was read: it stood in the text after the
    // member at index `after - 1` and before the member at index `after`.
    std::size_t after = 0;
  };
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

  // Defined below Value: clang instantiates the vector's constexpr members where they are named,
  // and they need the complete member type.
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Member>& members() const { return members_; }
  const std::vector<Repeat>& repeats() const { return repeats_; }
  // The place in the parsed text of member `index` among all the keys the text gave (a repeated
  // key counts at each of its places): its first key, or with `last` the key whose value it holds.
  std::size_t text_place(std::size_t index, bool last = false) const;
  // The place in the parsed text of repeat number `repeat` of repeats().
  std::size_t repeat_text_place(std::size_t repeat) const { return repeats_[repeat].after + repeat; }
  void note_repeat(std::string key, std::size_t after) { repeats_.push_back(Repeat{std::move(key), after}); }

  // Members only: where a key was repeated does not make two objects differ.
  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
  std::vector<Repeat> repeats_;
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
  // A single-precision number: written as the shortest text that reads back as the same float.
  Value(float f) : v_(Single{f}) {}
  // A number that keeps the text it was read from (ParseOptions::keep_number_text): it reads as
  // `nearest` and is written as `text`. It equals only a number kept with the same text.
  static Value number_with_text(double nearest, std::string text) {
    Value v;
    v.v_ = TextNumber{nearest, std::move(text)};
    return v;
  }
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return v_.index() >= kSingleIndex ? Kind::Float : static_cast<Kind>(v_.index()); }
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
  double as_float() const {
    if (v_.index() == kSingleIndex) return static_cast<double>(std::get<Single>(v_).v);
    if (v_.index() == kTextNumberIndex) return std::get<TextNumber>(v_).v;
    return std::get<double>(v_);
  }
  // The text a number was read from when it was kept (number_with_text); null otherwise.
  const std::string* number_text() const {
    const auto* kept = std::get_if<TextNumber>(&v_);
    return kept ? &kept->text : nullptr;
  }
  // True for a number made from a float (how the writers tell it apart).
  bool is_single() const { return v_.index() == kSingleIndex; }
  float as_single() const { return std::get<Single>(v_).v; }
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
  struct Single {
    float v;
    bool operator==(const Single&) const = default;
  };
  struct TextNumber {
    double v;
    std::string text;
    bool operator==(const TextNumber&) const = default;
  };
  // The alternatives from kSingleIndex on are all of Kind::Float.
  static constexpr std::size_t kSingleIndex = 8;
  static constexpr std::size_t kTextNumberIndex = 9;
  void set_signed(long long i) {
    if (i >= 0)
      v_ = static_cast<std::uint64_t>(i);
    else
      v_ = NegInt{static_cast<std::int64_t>(i)};
  }
  std::variant<std::nullptr_t, bool, std::uint64_t, NegInt, double, std::string, Array, Object, Single, TextNumber> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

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
  // Every number that is not an integer of 64 bits (a fraction, an exponent, an integer beyond 64
  // bits) keeps its text (Value::number_with_text), so that it is written back exactly as it came:
  // a message's id is answered with the id it was sent with.
  bool keep_number_text = false;
};

// Strict JSON: one value, white space around it, no byte-order mark.
Result<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});
namespace detail {
// parse() without its fast reader of plain texts: what parse() must give for every text (tests).
Result<Value, ParseError> parse_in_full(std::string_view text, const ParseOptions& options = {});
}  // namespace detail

// Where a value that parse() read from a text stands in that text, so that a failure to decode it
// can be told with a line and column like a syntax error: a path from the root value, each step an
// object member or array element by its place in the text (Object::text_place), ending with what
// of the last value is meant.
struct TextStep {
  enum class At {
    Value,  // the member's value or the element (a step in the middle: descend into it)
    Key,    // the member's key
    Close,  // the closing bracket of the value reached so far
  };
  At at = At::Value;
  std::size_t index = 0;
};
// The offset just after what `path` names in `text`, which parse() accepted. A path that does not
// fit the text stops at the end of the value it reached; an empty one names the root value.
std::size_t text_offset_of(std::string_view text, const std::vector<TextStep>& path);
// Line (1-based) and column (bytes into the line) after `offset` bytes, as ParseError counts them.
std::pair<std::size_t, std::size_t> text_position(std::string_view text, std::size_t offset);

// ---------------------------------------------------------------------------------------------
// Writing

// No whitespace between tokens.
std::string to_compact(const Value& v);
void append_compact(std::string& out, const Value& v);
// Two-space indentation, one member or element per line, no final line feed.
std::string to_pretty(const Value& v);
// Appends the quoted, escaped JSON form of s (the escaping both writers use).
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);
// Shortest text that reads back as the same double; a whole number keeps ".0". NaN and the
// infinities are written as null.
std::string format_float(double d);
// The same for a single-precision number: the shortest text that reads back as the same float.
std::string format_float(float f);

// ---------------------------------------------------------------------------------------------
// Typed reading. Every failure is a text in the standard wording.

// "null", "boolean `true`", "integer `-3`", "floating point `50.0`", "string \"x\"", "sequence",
// "map".
std::string describe_value(const Value& v);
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

// Whether `object` is an object whose member `key` is the boolean true (a flag in stored JSON).
inline bool member_is_true(const Value& object, std::string_view key) {
  if (!object.is_object()) return false;
  const Value* v = object.get(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace tova::json
