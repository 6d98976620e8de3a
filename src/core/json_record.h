// Declarative JSON records: a record type is described once, as an ordered list of (key, member)
// pairs with marks per field and rules per record; decoding (keyed and positional), encoding in
// declared key order and the failure texts all come from that one description.
//
//   struct Page { std::string id; std::optional<std::uint32_t> limit; std::vector<Item> items; };
//   const json::Record<Page>& describe(json::Tag<Page>) {
//     static const auto& r = json::describe_record<Page>("Page", [](auto& r) {
//       r.field("id", &Page::id).required();
//       r.field("limit", &Page::limit).omit_empty();
//       r.field("items", &Page::items);
//     });
//     return r;
//   }
//   json::decode<Page>(value)   json::encode(page)   json::encode_text(page)
//
// Types: bool, the fixed-width integers, double, float, std::string, json::Value (any value),
// std::vector, std::optional, std::map with text keys, and every type with a `describe` function
// (found by argument-dependent lookup on json::Tag<T>) that returns a Record or an Enum.
//
// r.field("x", &T::part, &Part::x) describes a field held by a member struct: its key sits among
// the record's own keys (and its place in the positional form), as if the member were flattened.
//
// Field marks:
//   required()       a missing key fails ("missing field `x`"; a short array "invalid length");
//                    without it a missing key keeps the record's start value
//   when_missing(v)  a missing key gives v instead of the start value
//   omit_empty()     not written while the member equals its type's empty value (nullopt, false,
//                    0, "", an empty list); otherwise an absent optional is written as null
//   codec<C>(), read_with(f), write_with(f)   a field's own reading or writing rule
//   also_key(k)      k is read into the field as well (written under the first key only); a
//                    record given both keys has a repeated key, by the record's rule, named by
//                    the first key
//   keyed_only()     the field has no place in the positional form (a later addition to a record
//                    whose array form peers already speak): only the object form carries it
// Record rules:
//   unknown_keys(Skip | Refuse)        keys the record does not define (Skip by default)
//   repeated_keys(Refuse | LaterWins)  a known key given twice (Refuse by default)
//   positional(bool)                   whether an array of the values in field order is accepted
//   whole_array()                      that array must hold every field, optional ones included
//                                      (a shorter one fails "invalid length")
//   other_values(Refuse | StartValue)  a value of no accepted form (not an object, nor an array
//                                      when positional) fails (Refuse by default) or reads as the
//                                      start value, for blocks of preferences that never fail
//   start_from(f)                      the value missing fields keep (T{} by default)
//   expecting(text)                    the "invalid type" wording ("struct <Name>" by default)
//
// Internally tagged unions: a type holding a std::variant of records, one key naming the
// alternative and the other keys holding its fields (or an array: the tag, then every field).
//
//   struct Edit { struct Move { std::int32_t by; }; struct Drop {}; std::variant<Move, Drop> op; };
//   const json::Union<Edit>& describe(json::Tag<Edit>) {
//     static const auto& u = json::describe_union<Edit>("Edit", "type", &Edit::op, [](auto& u) {
//       u.alternative(json::Tag<Edit::Move>{}, "move", "Move", [](auto& r) {
//         r.field("by", &Edit::Move::by).required();
//       });
//       u.alternative(json::Tag<Edit::Drop>{}, "drop", "Drop", [](auto&) {});
//     });
//     return u;
//   }
//   {"type":"move","by":2}  {"by":2,"type":"move"}  ["move",2]  ->  Edit{Edit::Move{2}}
//
// Alternatives nested in the holder take no default member initializers: those are not usable
// before the holder is complete, and std::variant would not be default-constructible.
//
// The tag key decides first: missing, repeated, not a string ("expected variant identifier") or
// not a tag ("unknown variant `x`, expected ..."); then the alternative's record reads the object
// by its own rules, passing over the tag key. In the array form every field must be given, and
// the lengths count the fields only (["move"]: "invalid length 0, expected struct variant
// Edit::Move with 1 elements"). Writing gives the tag first, then the alternative's fields.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::json {

template <typename T>
struct Tag {};

template <typename T>
class Record;
template <typename E>
class Enum;

// How one C++ type is read from and written to JSON. `read` decodes into `out`; `write` gives the
// value; `append` adds the compact text (the same bytes as to_compact(write(x))).
template <typename T, typename Enable = void>
struct Codec;

namespace detail {

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename T, Result<T> (*Read)(const Value&)>
struct IntegerCodec {
  static Status<> read(const Value& v, T& out) {
    auto r = Read(v);
    if (!r) return err(std::move(r).error());
    out = *r;
    return ok_status();
  }
  static Value write(T v) {
    if constexpr (std::is_signed_v<T>)
      return Value(static_cast<long long>(v));
    else
      return Value(static_cast<unsigned long long>(v));
  }
  static void append(std::string& out, T v) { append_integer(out, v); }
};

template <typename T>
using DescribedType = decltype(describe(Tag<T>{}));

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::enable_if_t<std::is_same_v<DescribedType<T>, const Record<T>&>>> : std::true_type {};
template <typename T, typename = void>
struct IsEnum : std::false_type {};
template <typename T>
struct IsEnum<T, std::enable_if_t<std::is_same_v<DescribedType<T>, const Enum<T>&>>> : std::true_type {};

// The "empty" value a field marked omit_empty is left out at.
template <typename M>
bool is_empty_value(const M& m) {
  if constexpr (requires { m.empty(); })
    return m.empty();
  else if constexpr (requires { m.has_value(); })
    return !m.has_value();
  else if constexpr (requires { m == M{}; })
    return m == M{};
  else
    return false;
}

template <typename M>
constexpr bool has_empty_value = requires(const M& m) { m.empty(); } || requires(const M& m) { m.has_value(); } ||
                                 requires(const M& m) { m == M{}; };

}  // namespace detail

template <>
struct Codec<bool> {
  static Status<> read(const Value& v, bool& out) {
    if (!v.is_bool()) return err(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return ok_status();
  }
  static Value write(bool b) { return Value(b); }
  static void append(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <>
struct Codec<std::uint8_t> : detail::IntegerCodec<std::uint8_t, read_u8> {};
template <>
struct Codec<std::uint16_t> : detail::IntegerCodec<std::uint16_t, read_u16> {};
template <>
struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t, read_u32> {};
template <>
struct Codec<unsigned long> : detail::IntegerCodec<std::uint64_t, read_u64> {};
template <>
struct Codec<unsigned long long> {
  static Status<> read(const Value& v, unsigned long long& out) {
    std::uint64_t u = 0;
    TOVA_CHECK(Codec<unsigned long>::read(v, u));
    out = u;
    return ok_status();
  }
  static Value write(unsigned long long v) { return Value(v); }
  static void append(std::string& out, unsigned long long v) { detail::append_integer(out, v); }
};
template <>
struct Codec<std::int32_t> : detail::IntegerCodec<std::int32_t, read_i32> {};
template <>
struct Codec<long> : detail::IntegerCodec<std::int64_t, read_i64> {};
template <>
struct Codec<long long> {
  static Status<> read(const Value& v, long long& out) {
    std::int64_t i = 0;
    TOVA_CHECK(Codec<long>::read(v, i));
    out = i;
    return ok_status();
  }
  static Value write(long long v) { return Value(v); }
  static void append(std::string& out, long long v) { detail::append_integer(out, v); }
};

template <>
struct Codec<double> {
  static Status<> read(const Value& v, double& out) {
    auto r = read_f64(v);
    if (!r) return err(std::move(r).error());
    out = *r;
    return ok_status();
  }
  static Value write(double d) { return Value(d); }
  static void append(std::string& out, double d) { out += format_float(d); }
};

template <>
struct Codec<float> {
  static Status<> read(const Value& v, float& out) {
    if (!v.is_number()) return err(invalid_type(v, "f32"));
    out = static_cast<float>(v.is_uint() ? static_cast<double>(v.as_uint())
                             : v.is_neg_int() ? static_cast<double>(v.as_neg_int())
                                              : v.as_float());
    return ok_status();
  }
  static Value write(float f) { return Value(f); }
  static void append(std::string& out, float f) { out += format_float(f); }
};

template <>
struct Codec<std::string> {
  static Status<> read(const Value& v, std::string& out) {
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    out = v.as_string();
    return ok_status();
  }
  static Value write(const std::string& s) { return Value(s); }
  static void append(std::string& out, const std::string& s) { append_quoted(out, s); }
};

// Any JSON value, taken as it is.
template <>
struct Codec<Value> {
  static Status<> read(const Value& v, Value& out) {
    out = v;
    return ok_status();
  }
  static Value write(const Value& v) { return v; }
  static void append(std::string& out, const Value& v) { append_compact(out, v); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static Status<> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return ok_status();
    }
    T value{};
    TOVA_CHECK(Codec<T>::read(v, value));
    out = std::move(value);
    return ok_status();
  }
  static Value write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Value(); }
  static void append(std::string& out, const std::optional<T>& o) {
    if (o)
      Codec<T>::append(out, *o);
    else
      out += "null";
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Status<> read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<T> list;
    list.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      T value{};
      TOVA_CHECK(Codec<T>::read(e, value));
      list.push_back(std::move(value));
    }
    out = std::move(list);
    return ok_status();
  }
  static Value write(const std::vector<T>& list) {
    Array a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(Codec<T>::write(e));
    return Value(std::move(a));
  }
  static void append(std::string& out, const std::vector<T>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::append(out, list[i]);
    }
    out.push_back(']');
  }
};

// A map with text keys; a repeated key takes its later value.
template <typename T, typename Less>
struct Codec<std::map<std::string, T, Less>> {
  using Map = std::map<std::string, T, Less>;
  static Status<> read(const Value& v, Map& out) {
    if (!v.is_object()) return err(invalid_type(v, "a map"));
    Map map;
    for (const auto& [key, member] : v.as_object()) {
      T value{};
      TOVA_CHECK(Codec<T>::read(member, value));
      map.insert_or_assign(key, std::move(value));
    }
    out = std::move(map);
    return ok_status();
  }
  static Value write(const Map& map) {
    Object o;
    for (const auto& [key, value] : map) o.append(key, Codec<T>::write(value));
    return Value(std::move(o));
  }
  static void append(std::string& out, const Map& map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out.push_back(',');
      first = false;
      append_quoted(out, key);
      out.push_back(':');
      Codec<T>::append(out, value);
    }
    out.push_back('}');
  }
};

// ---------------------------------------------------------------------------------------------
// The compiled core (core/json_record.cpp). Everything that does not depend on the described type
// (key lookup, repeats, unknown and missing keys, lengths, member order, the failure texts) runs
// there on untyped addresses; a described type only contributes a few small functions per member
// type that read, write and locate a member.

enum class EnumForm {
  // A JSON string; any other value fails with "expected variant identifier".
  Identifier,
  // A string, or an object with the name as its single key and null as its value; any other
  // value fails with "expected string or map".
  StringOrMap,
  // As StringOrMap, and the single key's value may also be an empty object; the key given twice
  // fails as a repeated key.
  StringOrUnitMap,
};

enum class UnknownKeys { Skip, Refuse };
enum class RepeatedKeys { Refuse, LaterWins };
enum class OtherValues { Refuse, StartValue };

namespace detail {

// An enumeration's words and values, the values widened to 64 bits.
class EnumCore {
 public:
  using Variants = std::vector<std::pair<std::string_view, std::uint64_t>>;
  EnumCore(Variants variants, EnumForm form);
  EnumCore(const EnumCore&) = default;
  EnumCore& operator=(const EnumCore&) = default;
  ~EnumCore();

  void set_fallback(std::uint64_t value) { fallback_ = value; }
  std::optional<std::uint64_t> find(std::string_view name) const;
  std::string_view name(std::uint64_t value) const;
  std::vector<std::string_view> names() const;
  // Leaves `out` as it was when the value names no variant.
  Status<> read(const Value& v, std::uint64_t& out) const;
  Value write(std::uint64_t value) const;
  void append(std::string& out, std::uint64_t value) const;

 private:
  Status<> by_word(const std::string& word, std::uint64_t& out) const;

  Variants variants_;
  std::unordered_map<std::string_view, std::uint64_t> by_name_;
  std::vector<std::string_view> by_value_;
  EnumForm form_;
  std::optional<std::uint64_t> fallback_;
};

// Where a member sits in its record: the bytes of one or two member pointers and the function
// that applies them to a record's address (one such function per record and member type).
struct MemberPlace {
  void* (*locate)(const MemberPlace&, void* object) = nullptr;
  alignas(std::ptrdiff_t) unsigned char at[2 * sizeof(std::ptrdiff_t)] = {};

  void* in(void* object) const { return locate(*this, object); }
  const void* in(const void* object) const { return locate(*this, const_cast<void*>(object)); }
};

// A member of T, as a place (see Record::MemberAt).
template <typename T, typename M>
struct MemberOf {
  M T::*member;
  M& operator()(T& t) const { return t.*member; }
};

template <typename T, typename At>
void* locate_member(const MemberPlace& place, void* object) {
  At at;
  std::memcpy(static_cast<void*>(&at), place.at, sizeof at);
  return &at(*static_cast<T*>(object));
}

template <typename T, typename At>
MemberPlace place_of(At at) {
  static_assert(sizeof(At) <= sizeof(MemberPlace::at) && std::is_trivially_copyable_v<At>);
  MemberPlace place;
  place.locate = &locate_member<T, At>;
  std::memcpy(place.at, static_cast<const void*>(&at), sizeof at);
  return place;
}

// How one member type is read and written on the member's address, through a codec C.
struct MemberCodec {
  Status<> (*read)(const Value&, void* member);
  Value (*write)(const void* member);
  void (*append)(std::string&, const void* member);
  bool (*is_empty)(const void* member);
};

template <typename C, typename M>
Status<> codec_read(const Value& v, void* member) {
  return C::read(v, *static_cast<M*>(member));
}
template <typename C, typename M>
Value codec_write(const void* member) {
  return C::write(*static_cast<const M*>(member));
}
template <typename C, typename M>
void codec_append(std::string& out, const void* member) {
  C::append(out, *static_cast<const M*>(member));
}
template <typename M>
bool member_is_empty(const void* member) {
  return is_empty_value(*static_cast<const M*>(member));
}

template <typename C, typename M>
inline constexpr MemberCodec member_codec{&codec_read<C, M>, &codec_write<C, M>, &codec_append<C, M>,
                                          &member_is_empty<M>};

// The value a field takes when its key is missing (when_missing).
struct MissingValue {
  MemberPlace place;
  std::shared_ptr<const void> value;
  void (*assign)(const void* value, void* member) = nullptr;

  explicit operator bool() const { return assign != nullptr; }
  // Sets the field of `object` (the record the field belongs to).
  template <typename T>
  void operator()(T& object) const {
    apply(&object);
  }
  void apply(void* object) const { assign(value.get(), place.in(object)); }
};

template <typename M>
void assign_member(const void* value, void* member) {
  *static_cast<M*>(member) = *static_cast<const M*>(value);
}

// Where the innermost record that failed while decode_located runs on this thread stood: the
// value it read and the step inside that value. Records note it; decode_located turns it into a
// line and column.
struct DecodeFailurePlace {
  const Value* value = nullptr;
  TextStep step;
  bool noted = false;
};
// The place of the decoding running on this thread (null when none asked for one).
DecodeFailurePlace*& decode_failure_place();
// The path from `root` to the noted place; empty (the root value) when nothing was noted.
std::vector<TextStep> decode_failure_path(const Value& root, const DecodeFailurePlace& place);

// One described field. The typed calls take the record the field belongs to.
struct RecordField {
  std::string key;
  std::string key_text;  // the quoted key and ":", as written
  bool required = false;
  bool omit_empty = false;
  bool keyed_only = false;
  MissingValue on_missing;  // empty: the start value stays

  template <typename T>
  Status<> read(const Value& v, T& object) const {
    return read_member(v, place.in(static_cast<void*>(&object)));
  }
  template <typename T>
  Value write(const T& object) const {
    return write_member(place.in(static_cast<const void*>(&object)));
  }
  template <typename T>
  void append(std::string& out, const T& object) const {
    append_member(out, place.in(static_cast<const void*>(&object)));
  }
  template <typename T>
  bool is_empty(const T& object) const {
    return codec->is_empty(place.in(static_cast<const void*>(&object)));
  }

  Status<> read_member(const Value& v, void* member) const;
  Value write_member(const void* member) const;
  void append_member(std::string& out, const void* member) const;

  MemberPlace place;
  const MemberCodec* codec = nullptr;
  // A field's own reader or writer (read_with, write_with): the function and how to call it.
  std::shared_ptr<const void> reader;
  Status<> (*read_custom)(const void* reader, const Value&, void* member) = nullptr;
  std::shared_ptr<const void> writer;
  Value (*write_custom)(const void* writer, const void* member) = nullptr;
};

template <typename M>
Status<> call_reader(const void* reader, const Value& v, void* member) {
  return (*static_cast<const std::function<Status<>(const Value&, M&)>*>(reader))(v, *static_cast<M*>(member));
}
template <typename M>
Value call_writer(const void* writer, const void* member) {
  return (*static_cast<const std::function<Value(const M&)>*>(writer))(*static_cast<const M*>(member));
}

// A record's fields and rules, and the reading and writing on the record's address.
class RecordCore {
 public:
  explicit RecordCore(std::string name);
  RecordCore(const RecordCore&) = default;
  RecordCore& operator=(const RecordCore&) = default;
  ~RecordCore();

  // Adds a field read and written by `codec` at `place`; its index.
  std::size_t add_field(std::string_view key, const MemberCodec* codec, MemberPlace place);
  void add_key(std::string_view key, std::size_t index);
  RecordField& field_at(std::size_t index) { return fields_[index]; }

  const std::vector<RecordField>& fields() const { return fields_; }
  std::vector<std::string_view> keys() const;
  std::optional<std::size_t> index_of(std::string_view key) const;

  // `out` holds the start value.
  Status<> read(const Value& v, void* out) const;
  Value write(const void* value) const;
  void append(std::string& out, const void* value) const;

  // `tag_key`: the key of the union this record is an alternative of, never one of its fields.
  // `failed_at`, when given, receives where in the object a failure stood.
  Status<> read_keyed(const Object& o, void* out, std::string_view tag_key = {}, TextStep* failed_at = nullptr) const;
  // `as_alternative`: the values after a union's tag, where every field must be given.
  Status<> read_positional(const Value* items, std::size_t count, void* out, bool as_alternative = false,
                           TextStep* failed_at = nullptr) const;
  void write_members(Object& o, const void* value) const;
  // The members' compact text; unless `first`, a comma leads, after members written before.
  void append_members(std::string& out, const void* value, bool first) const;

  std::string name;
  std::string expecting;
  UnknownKeys unknown = UnknownKeys::Skip;
  RepeatedKeys repeated = RepeatedKeys::Refuse;
  bool positional = true;
  bool whole_array = false;
  OtherValues other = OtherValues::Refuse;

 private:
  Status<> check_repeats(const Object& o, std::size_t after, TextStep* failed_at) const;

  std::vector<RecordField> fields_;
  // Looked up by a key of the text without copying it.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// Reads a union alternative's fields into its value (`context`: where they come from).
using AlternativeFill = Status<> (*)(const RecordCore& record, void* value, const void* context);

struct UnionAlternative {
  std::string tag;
  std::string tag_text;  // "key":"tag", as written
  const RecordCore* record = nullptr;
  const void* typed_record = nullptr;  // the alternative's Record<A>, for its start value
  // Starts the alternative's value, fills it, and makes it the one the variant at `held` holds.
  Status<> (*read)(const UnionAlternative&, const MemberPlace& held, void* out, AlternativeFill fill,
                   const void* context) = nullptr;
  // The address of the alternative's value in the variant at `held`, which holds it.
  const void* (*value)(const MemberPlace& held, const void* object) = nullptr;
};

// The variant a union holds at `held`: which alternative it holds.
template <typename V>
std::size_t held_index(const MemberPlace& held, const void* object) {
  return static_cast<const V*>(held.in(object))->index();
}
template <typename V, typename A>
const void* held_value(const MemberPlace& held, const void* object) {
  return &std::get<A>(*static_cast<const V*>(held.in(object)));
}

class UnionCore {
 public:
  UnionCore(std::string name, std::string tag_key);
  UnionCore(const UnionCore&) = default;
  UnionCore& operator=(const UnionCore&) = default;
  ~UnionCore();

  // The variant member at `held` with `count` alternatives.
  void hold(std::size_t count, MemberPlace held, std::size_t (*index)(const MemberPlace&, const void*));
  // "Union::Alternative".
  std::string alternative_name(std::string_view name) const;
  void add(std::size_t index, std::string_view tag, UnionAlternative alternative);
  // Every alternative of the variant must be described: one that is not could be neither read
  // nor written, so a description that misses one stops the program at its first use.
  void finish();
  std::vector<std::string_view> tags() const;

  Status<> read(const Value& v, void* out) const;
  Value write(const void* value) const;
  void append(std::string& out, const void* value) const;

  std::string name;
  std::string tag_key;
  std::string expecting;
  bool positional = true;

 private:
  Status<> read_keyed(const Object& o, void* out) const;
  Status<> read_positional(const Array& a, void* out) const;

  std::vector<UnionAlternative> alternatives_;  // by variant index
  std::vector<std::size_t> order_;              // variant indices as described
  std::optional<EnumCore> tags_;
  MemberPlace held_;
  std::size_t (*held_index_)(const MemberPlace&, const void*) = nullptr;
};

template <typename E>
std::uint64_t enum_bits(E value) {
  return static_cast<std::make_unsigned_t<std::underlying_type_t<E>>>(value);
}
template <typename E>
E enum_from_bits(std::uint64_t bits) {
  return static_cast<E>(static_cast<std::make_unsigned_t<std::underlying_type_t<E>>>(bits));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Enumerations

template <typename E>
class Enum {
 public:
  // Names must outlive the description (string literals or static tables).
  Enum(std::vector<std::pair<std::string_view, E>> variants, EnumForm form = EnumForm::Identifier)
      : core_(widen(variants), form) {}
  // A word outside the list reads as `value` instead of failing.
  Enum& fallback(E value) {
    core_.set_fallback(detail::enum_bits(value));
    return *this;
  }

  std::optional<E> find(std::string_view name) const {
    auto bits = core_.find(name);
    if (!bits) return std::nullopt;
    return detail::enum_from_bits<E>(*bits);
  }
  // The variant's name ("" for a value outside the list).
  std::string_view name(E value) const { return core_.name(detail::enum_bits(value)); }
  std::vector<std::string_view> names() const { return core_.names(); }

  Status<> read(const Value& v, E& out) const {
    std::uint64_t bits = detail::enum_bits(out);
    auto r = core_.read(v, bits);
    out = detail::enum_from_bits<E>(bits);
    return r;
  }
  Value write(E value) const { return core_.write(detail::enum_bits(value)); }
  void append(std::string& out, E value) const { core_.append(out, detail::enum_bits(value)); }

 private:
  static detail::EnumCore::Variants widen(const std::vector<std::pair<std::string_view, E>>& variants) {
    detail::EnumCore::Variants out;
    out.reserve(variants.size());
    for (const auto& [name, value] : variants) out.emplace_back(name, detail::enum_bits(value));
    return out;
  }

  detail::EnumCore core_;
};

template <typename E>
struct Codec<E, std::enable_if_t<detail::IsEnum<E>::value>> {
  static Status<> read(const Value& v, E& out) { return describe(Tag<E>{}).read(v, out); }
  static Value write(E e) { return describe(Tag<E>{}).write(e); }
  static void append(std::string& out, E e) { describe(Tag<E>{}).append(out, e); }
};

// Builds a description once, on first use, and keeps it for the life of the process (never
// destroyed, so threads still running at exit can use it).
template <typename E>
const Enum<E>& describe_enum(std::vector<std::pair<std::string_view, E>> variants,
                             EnumForm form = EnumForm::Identifier, std::optional<E> fallback = std::nullopt) {
  auto* e = new Enum<E>(std::move(variants), form);
  if (fallback) e->fallback(*fallback);
  return *e;
}

// The variants of an enumeration whose enumerators are numbered from 0 in the order of a word table.
template <typename E, std::size_t N>
std::vector<std::pair<std::string_view, E>> numbered_variants(const std::string_view (&words)[N]) {
  std::vector<std::pair<std::string_view, E>> out;
  out.reserve(N);
  for (std::size_t i = 0; i < N; ++i) out.emplace_back(words[i], static_cast<E>(i));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records

template <typename T>
class Record {
 public:
  // A described field: its key and marks, and read(v, record), write(record), append(out, record)
  // and on_missing(record) on a record of this type.
  using Field = detail::RecordField;

  // Where a field's value sits: a member of the record, or a member of one of its members (whose
  // keys are then written and read among the record's own).
  template <typename M>
  struct MemberAt {
    M T::*member;
    M& operator()(T& t) const { return t.*member; }
    const M& operator()(const T& t) const { return t.*member; }
  };
  template <typename P, typename M>
  struct PartMemberAt {
    P T::*part;
    M P::*member;
    M& operator()(T& t) const { return (t.*part).*member; }
    const M& operator()(const T& t) const { return (t.*part).*member; }
  };

  // Marks of the field that field() just added.
  template <typename M, typename At = MemberAt<M>>
  class FieldMarks {
   public:
    FieldMarks(Record& r, std::size_t index) : r_(r), index_(index) {}
    FieldMarks& required() {
      f().required = true;
      return *this;
    }
    FieldMarks& omit_empty() {
      static_assert(detail::has_empty_value<M>, "omit_empty needs a type with an empty value");
      f().omit_empty = true;
      return *this;
    }
    FieldMarks& keyed_only() {
      f().keyed_only = true;
      return *this;
    }
    FieldMarks& when_missing(M value) {
      auto& missing = f().on_missing;
      missing.place = f().place;
      missing.value = std::make_shared<const M>(std::move(value));
      missing.assign = &detail::assign_member<M>;
      return *this;
    }
    // A codec type C with static read(const Value&, M&), write(const M&) and append.
    template <typename C>
    FieldMarks& codec() {
      auto& field = f();
      field.codec = &detail::member_codec<C, M>;
      field.reader.reset();
      field.read_custom = nullptr;
      field.writer.reset();
      field.write_custom = nullptr;
      return *this;
    }
    FieldMarks& read_with(std::function<Status<>(const Value&, M&)> reader) {
      f().reader = std::make_shared<const std::function<Status<>(const Value&, M&)>>(std::move(reader));
      f().read_custom = &detail::call_reader<M>;
      return *this;
    }
    FieldMarks& write_with(std::function<Value(const M&)> writer) {
      f().writer = std::make_shared<const std::function<Value(const M&)>>(std::move(writer));
      f().write_custom = &detail::call_writer<M>;
      return *this;
    }
    // A further key that reads into this field (a kebab-case form, say); the field is written
    // under its own key only. A record given two keys of one field has a repeated key.
    FieldMarks& also_key(std::string_view key) {
      r_.core_.add_key(key, index_);
      return *this;
    }

   private:
    Field& f() { return r_.core_.field_at(index_); }
    Record& r_;
    std::size_t index_;
  };

  explicit Record(std::string name) : core_(std::move(name)) {}

  template <typename M>
  FieldMarks<M> field(std::string_view key, M T::*member) {
    return add_field<M>(key, MemberAt<M>{member});
  }
  // A field held by the member `part` (a plain struct, not itself written as an object).
  template <typename P, typename M>
  FieldMarks<M, PartMemberAt<P, M>> field(std::string_view key, P T::*part, M P::*member) {
    return add_field<M>(key, PartMemberAt<P, M>{part, member});
  }

  Record& unknown_keys(UnknownKeys rule) {
    core_.unknown = rule;
    return *this;
  }
  Record& repeated_keys(RepeatedKeys rule) {
    core_.repeated = rule;
    return *this;
  }
  Record& positional(bool accepted) {
    core_.positional = accepted;
    return *this;
  }
  Record& whole_array() {
    core_.whole_array = true;
    return *this;
  }
  Record& other_values(OtherValues rule) {
    core_.other = rule;
    return *this;
  }
  Record& start_from(std::function<T()> start) {
    start_ = std::move(start);
    return *this;
  }
  Record& expecting(std::string text) {
    core_.expecting = std::move(text);
    return *this;
  }

  const std::string& name() const { return core_.name; }
  const std::vector<Field>& fields() const { return core_.fields(); }
  std::vector<std::string_view> keys() const { return core_.keys(); }
  // The index of the field with this key.
  std::optional<std::size_t> index_of(std::string_view key) const { return core_.index_of(key); }
  T start() const { return start_ ? start_() : T{}; }

  Status<> read(const Value& v, T& out) const {
    out = start();
    return core_.read(v, &out);
  }
  Value write(const T& value) const { return core_.write(&value); }
  void append(std::string& out, const T& value) const { core_.append(out, &value); }

 private:
  template <typename U>
  friend class Union;

  template <typename M, typename At>
  FieldMarks<M, At> add_field(std::string_view key, At at) {
    return FieldMarks<M, At>(*this, core_.add_field(key, &detail::member_codec<Codec<M>, M>, detail::place_of<T>(at)));
  }

  detail::RecordCore core_;
  std::function<T()> start_;
};

template <typename T>
struct Codec<T, std::enable_if_t<detail::IsRecord<T>::value>> {
  static Status<> read(const Value& v, T& out) { return describe(Tag<T>{}).read(v, out); }
  static Value write(const T& t) { return describe(Tag<T>{}).write(t); }
  static void append(std::string& out, const T& t) { describe(Tag<T>{}).append(out, t); }
};

// Builds a record description once and keeps it for the life of the process (never destroyed, so
// threads still running at exit can use it). `build` adds the fields and rules.
template <typename T, typename Build>
const Record<T>& describe_record(std::string name, Build build) {
  auto* r = new Record<T>(std::move(name));
  build(*r);
  return *r;
}

// ---------------------------------------------------------------------------------------------
// Internally tagged unions

template <typename T, typename V>
class UnionBuilder;

// A type that holds one std::variant of record types. In JSON it is one object: the member under
// the tag key names the alternative, the other members are that alternative's fields; or, when
// positional, an array of the tag followed by every field of the alternative in order.
template <typename T>
class Union {
 public:
  Union(std::string name, std::string tag_key) : core_(std::move(name), std::move(tag_key)) {}

  const std::string& name() const { return core_.name; }
  const std::string& tag_key() const { return core_.tag_key; }
  // The tags in the order they were described.
  std::vector<std::string_view> tags() const { return core_.tags(); }

  Status<> read(const Value& v, T& out) const { return core_.read(v, &out); }
  Value write(const T& value) const { return core_.write(&value); }
  void append(std::string& out, const T& value) const { core_.append(out, &value); }

 private:
  template <typename U, typename V>
  friend class UnionBuilder;
  template <typename U, typename V, typename Build>
  friend const Union<U>& describe_union(std::string name, std::string tag_key, V U::*held, Build build);

  template <typename V>
  void hold(V T::*held) {
    core_.hold(std::variant_size_v<V>, detail::place_of<T>(detail::MemberOf<T, V>{held}), &detail::held_index<V>);
  }

  template <typename V, typename A>
  static Status<> read_alternative(const detail::UnionAlternative& a, const detail::MemberPlace& held, void* out,
                                   detail::AlternativeFill fill, const void* context) {
    A value = static_cast<const Record<A>*>(a.typed_record)->start();
    TOVA_CHECK(fill(*a.record, &value, context));
    static_cast<V*>(held.in(out))->template emplace<A>(std::move(value));
    return ok_status();
  }

  template <typename V, typename A, typename Build>
  void add(std::string_view tag, std::string_view alternative_name, Build build) {
    const std::string full_name = core_.alternative_name(alternative_name);
    const Record<A>* record = &describe_record<A>(full_name, [&](Record<A>& r) {
      r.expecting("struct variant " + full_name);
      build(r);
    });
    detail::UnionAlternative a;
    a.record = &record->core_;
    a.typed_record = record;
    a.read = &read_alternative<V, A>;
    a.value = &detail::held_value<V, A>;
    core_.add(V(std::in_place_type<A>).index(), tag, std::move(a));
  }

  detail::UnionCore core_;
};

// What describe_union's `build` is given: the alternatives and the union's rules.
template <typename T, typename V>
class UnionBuilder {
 public:
  UnionBuilder(Union<T>& u, V T::*) : u_(u) {}

  // Alternative A, named by `tag`; `build` adds its fields and rules as for a record. `name`
  // (the alternative's own name) appears in the positional form's length failure.
  template <typename A, typename Build>
  UnionBuilder& alternative(Tag<A>, std::string_view tag, std::string_view name, Build build) {
    u_.template add<V, A>(tag, name, std::move(build));
    return *this;
  }
  // Whether an array of the tag and the fields is accepted (it is by default).
  UnionBuilder& positional(bool accepted) {
    u_.core_.positional = accepted;
    return *this;
  }

 private:
  Union<T>& u_;
};

// Builds a union description once and keeps it for the life of the process. `held` is T's
// std::variant member; `build` describes every one of its alternatives.
template <typename T, typename V, typename Build>
const Union<T>& describe_union(std::string name, std::string tag_key, V T::*held, Build build) {
  auto* u = new Union<T>(std::move(name), std::move(tag_key));
  u->hold(held);
  UnionBuilder<T, V> builder(*u, held);
  build(builder);
  u->core_.finish();
  return *u;
}

namespace detail {
template <typename T, typename = void>
struct IsUnion : std::false_type {};
template <typename T>
struct IsUnion<T, std::enable_if_t<std::is_same_v<DescribedType<T>, const Union<T>&>>> : std::true_type {};
}  // namespace detail

template <typename T>
struct Codec<T, std::enable_if_t<detail::IsUnion<T>::value>> {
  static Status<> read(const Value& v, T& out) { return describe(Tag<T>{}).read(v, out); }
  static Value write(const T& t) { return describe(Tag<T>{}).write(t); }
  static void append(std::string& out, const T& t) { describe(Tag<T>{}).append(out, t); }
};

// ---------------------------------------------------------------------------------------------
// Entry points

template <typename T>
Result<T> decode(const Value& v) {
  T out{};
  TOVA_CHECK(Codec<T>::read(v, out));
  return out;
}

// Parses one JSON text and decodes it; the error is the parser's text or the decoder's.
template <typename T>
Result<T> decode_text(std::string_view text, const ParseOptions& options = {}) {
  auto parsed = parse(text, options);
  if (!parsed) return err(parsed.error().to_string());
  return decode<T>(*parsed);
}

// As decode_text, for texts that people edit: a decoding failure comes back as a value error with
// the line and column of what failed (after the offending key, or the value, or at the closing
// bracket of an object that lacks a key), so to_string() reads like a syntax error's text.
template <typename T>
Result<T, ParseError> decode_located(std::string_view text, const ParseOptions& options = {}) {
  auto parsed = parse(text, options);
  if (!parsed) return err(std::move(parsed).error());
  detail::DecodeFailurePlace place;
  detail::DecodeFailurePlace* const outer = std::exchange(detail::decode_failure_place(), &place);
  T out{};
  auto read = Codec<T>::read(*parsed, out);
  detail::decode_failure_place() = outer;
  if (read.ok()) return out;
  ParseError e;
  e.category = ParseError::Category::Data;
  e.message = std::move(read).error();
  std::tie(e.line, e.column) = text_position(text, text_offset_of(text, detail::decode_failure_path(*parsed, place)));
  return err(std::move(e));
}

template <typename T>
Value encode(const T& value) {
  return Codec<T>::write(value);
}

// The compact text of encode(value), written without building the value.
template <typename T>
void encode_into(std::string& out, const T& value) {
  Codec<T>::append(out, value);
}

template <typename T>
std::string encode_text(const T& value) {
  std::string out;
  Codec<T>::append(out, value);
  return out;
}

}  // namespace tova::json
