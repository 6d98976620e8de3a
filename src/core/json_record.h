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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// Enumerations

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

template <typename E>
class Enum {
 public:
  // Names must outlive the description (string literals or static tables).
  Enum(std::vector<std::pair<std::string_view, E>> variants, EnumForm form = EnumForm::Identifier)
      : variants_(std::move(variants)), form_(form) {
    for (const auto& [name, value] : variants_) by_name_.emplace(name, value);
    // Names by value for enumerators numbered from 0 (the usual case), so writing does not search.
    for (const auto& [name, value] : variants_) {
      const auto index = static_cast<std::make_unsigned_t<std::underlying_type_t<E>>>(value);
      if (index >= 4 * variants_.size() + 16) continue;
      if (index >= by_value_.size()) by_value_.resize(index + 1);
      if (by_value_[index].empty()) by_value_[index] = name;
    }
  }
  // A word outside the list reads as `value` instead of failing.
  Enum& fallback(E value) {
    fallback_ = value;
    return *this;
  }

  std::optional<E> find(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }
  // The variant's name ("" for a value outside the list).
  std::string_view name(E value) const {
    const auto index = static_cast<std::make_unsigned_t<std::underlying_type_t<E>>>(value);
    if (index < by_value_.size() && !by_value_[index].empty()) return by_value_[index];
    for (const auto& [n, v] : variants_)
      if (v == value) return n;
    return {};
  }
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    out.reserve(variants_.size());
    for (const auto& v : variants_) out.push_back(v.first);
    return out;
  }

  Status<> read(const Value& v, E& out) const {
    const std::string* word = nullptr;
    if (v.is_string()) {
      word = &v.as_string();
    } else if (form_ != EnumForm::Identifier && v.is_object()) {
      const auto& o = v.as_object();
      if (o.size() != 1) return err(invalid_value(v, "map with a single key"));
      const auto& [key, value] = *o.begin();
      TOVA_CHECK(by_word(key, out));
      if (form_ == EnumForm::StringOrUnitMap && !o.repeats().empty()) return err(duplicate_field(key));
      const bool empty_object = value.is_object() && value.as_object().empty();
      if (!value.is_null() && !(form_ == EnumForm::StringOrUnitMap && empty_object))
        return err(invalid_type(value, "unit"));
      return ok_status();
    } else {
      return err(invalid_type(v, form_ == EnumForm::Identifier ? "variant identifier" : "string or map"));
    }
    return by_word(*word, out);
  }
  Value write(E value) const { return Value(std::string(name(value))); }
  void append(std::string& out, E value) const {
    out.push_back('"');
    out.append(name(value));
    out.push_back('"');
  }

 private:
  Status<> by_word(const std::string& word, E& out) const {
    if (auto e = find(word)) {
      out = *e;
      return ok_status();
    }
    if (fallback_) {
      out = *fallback_;
      return ok_status();
    }
    return err(unknown_variant(word, names()));
  }

  std::vector<std::pair<std::string_view, E>> variants_;
  std::unordered_map<std::string_view, E> by_name_;
  std::vector<std::string_view> by_value_;
  EnumForm form_;
  std::optional<E> fallback_;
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

enum class UnknownKeys { Skip, Refuse };
enum class RepeatedKeys { Refuse, LaterWins };
enum class OtherValues { Refuse, StartValue };

template <typename T>
class Record {
 public:
  struct Field {
    std::string key;
    std::string key_text;  // the quoted key and ":", as written
    bool required = false;
    bool omit_empty = false;
    bool keyed_only = false;
    std::function<Status<>(const Value&, T&)> read;
    std::function<Value(const T&)> write;
    std::function<void(std::string&, const T&)> append;
    std::function<bool(const T&)> is_empty;
    std::function<void(T&)> on_missing;  // empty: the start value stays
  };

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
    FieldMarks(Record& r, std::size_t index, At at) : r_(r), index_(index), at_(at) {}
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
      f().on_missing = [at = at_, value](T& t) { at(t) = value; };
      return *this;
    }
    // A codec type C with static read(const Value&, M&), write(const M&) and append.
    template <typename C>
    FieldMarks& codec() {
      f().read = [at = at_](const Value& v, T& t) { return C::read(v, at(t)); };
      f().write = [at = at_](const T& t) { return C::write(at(t)); };
      f().append = [at = at_](std::string& out, const T& t) { C::append(out, at(t)); };
      return *this;
    }
    FieldMarks& read_with(std::function<Status<>(const Value&, M&)> reader) {
      f().read = [at = at_, reader = std::move(reader)](const Value& v, T& t) { return reader(v, at(t)); };
      return *this;
    }
    FieldMarks& write_with(std::function<Value(const M&)> writer) {
      f().write = [at = at_, writer](const T& t) { return writer(at(t)); };
      f().append = [at = at_, writer](std::string& out, const T& t) { append_compact(out, writer(at(t))); };
      return *this;
    }
    // A further key that reads into this field (a kebab-case form, say); the field is written
    // under its own key only. A record given two keys of one field has a repeated key.
    FieldMarks& also_key(std::string_view key) {
      r_.index_.emplace(std::string(key), index_);
      return *this;
    }

   private:
    Field& f() { return r_.fields_[index_]; }
    Record& r_;
    std::size_t index_;
    At at_;
  };

  explicit Record(std::string name) : name_(std::move(name)), expecting_("struct " + name_) {}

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
    unknown_ = rule;
    return *this;
  }
  Record& repeated_keys(RepeatedKeys rule) {
    repeated_ = rule;
    return *this;
  }
  Record& positional(bool accepted) {
    positional_ = accepted;
    return *this;
  }
  Record& whole_array() {
    whole_array_ = true;
    return *this;
  }
  Record& other_values(OtherValues rule) {
    other_ = rule;
    return *this;
  }
  Record& start_from(std::function<T()> start) {
    start_ = std::move(start);
    return *this;
  }
  Record& expecting(std::string text) {
    expecting_ = std::move(text);
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.key);
    return out;
  }
  // The index of the field with this key.
  std::optional<std::size_t> index_of(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  T start() const { return start_ ? start_() : T{}; }

  Status<> read(const Value& v, T& out) const {
    out = start();
    if (v.is_object()) return read_keyed(v.as_object(), out);
    if (v.is_array() && positional_) return read_positional(v.as_array().data(), v.as_array().size(), out);
    if (other_ == OtherValues::StartValue) return ok_status();
    return err(invalid_type(v, expecting_));
  }

  Value write(const T& value) const {
    Object o;
    write_members(o, value);
    return Value(std::move(o));
  }

  void append(std::string& out, const T& value) const {
    out.push_back('{');
    append_members(out, value, true);
    out.push_back('}');
  }

 private:
  template <typename U>
  friend class Union;

  template <typename M, typename At>
  FieldMarks<M, At> add_field(std::string_view key, At at) {
    Field f;
    f.key = std::string(key);
    f.key_text = quoted(key) + ":";
    f.read = [at](const Value& v, T& t) { return Codec<M>::read(v, at(t)); };
    f.write = [at](const T& t) { return Codec<M>::write(at(t)); };
    f.append = [at](std::string& out, const T& t) { Codec<M>::append(out, at(t)); };
    f.is_empty = [at](const T& t) { return detail::is_empty_value(at(t)); };
    index_.emplace(f.key, fields_.size());
    fields_.push_back(std::move(f));
    return FieldMarks<M, At>(*this, fields_.size() - 1, at);
  }

  // A repeat of a known key fails where it stood in the text: after the members before it.
  Status<> check_repeats(const Object& o, std::size_t after) const {
    if (repeated_ != RepeatedKeys::Refuse) return ok_status();
    for (const auto& r : o.repeats())
      if (auto index = r.after == after ? index_of(r.key) : std::nullopt)
        return err(duplicate_field(fields_[*index].key));  // named by the field's first key
    return ok_status();
  }

  // `tag_key`: the key of the union this record is an alternative of, never one of its fields.
  Status<> read_keyed(const Object& o, T& out, std::string_view tag_key = {}) const {
    std::vector<bool> present(fields_.size(), false);
    const bool any_repeat = !o.repeats().empty();
    std::size_t i = 0;
    for (const auto& [key, member] : o) {
      if (any_repeat) TOVA_CHECK(check_repeats(o, i));
      ++i;
      auto index = index_of(key);
      if (!index) {
        if (unknown_ == UnknownKeys::Refuse && (tag_key.empty() || key != tag_key))
          return err(unknown_field(key, keys()));
        continue;
      }
      // The field given already under another of its keys.
      if (present[*index] && repeated_ == RepeatedKeys::Refuse) return err(duplicate_field(fields_[*index].key));
      TOVA_CHECK(fields_[*index].read(member, out));
      present[*index] = true;
    }
    if (any_repeat) TOVA_CHECK(check_repeats(o, i));
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (present[k]) continue;
      if (fields_[k].required) return err(missing_field(fields_[k].key));
      if (fields_[k].on_missing) fields_[k].on_missing(out);
    }
    return ok_status();
  }

  // `as_alternative`: the values after a union's tag, where every field must be given.
  Status<> read_positional(const Value* items, std::size_t count, T& out, bool as_alternative = false) const {
    std::size_t n = 0;
    for (const auto& f : fields_) n += f.keyed_only ? 0 : 1;
    std::size_t place = 0;
    for (const auto& f : fields_) {
      if (f.keyed_only) {
        if (f.on_missing) f.on_missing(out);
        continue;
      }
      const std::size_t k = place++;
      if (k < count) {
        TOVA_CHECK(f.read(items[k], out));
      } else if (f.required || as_alternative || whole_array_) {
        return err(invalid_length(count, expecting_ + " with " + std::to_string(n) + " elements"));
      } else if (f.on_missing) {
        f.on_missing(out);
      }
    }
    if (count > n)
      return err(invalid_length(count, !as_alternative ? std::string("fewer elements in array")
                                       : n == 1           ? std::string("1 element in sequence")
                                                          : std::to_string(n) + " elements in sequence"));
    return ok_status();
  }

  void write_members(Object& o, const T& value) const {
    for (const auto& f : fields_)
      if (!(f.omit_empty && f.is_empty(value))) o.append(f.key, f.write(value));
  }

  // The members' compact text; unless `first`, a comma leads, after members written before.
  void append_members(std::string& out, const T& value, bool first) const {
    for (const auto& f : fields_) {
      if (f.omit_empty && f.is_empty(value)) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(f.key_text);
      f.append(out, value);
    }
  }

  std::string name_;
  std::string expecting_;
  std::vector<Field> fields_;
  // Looked up by a key of the text without copying it.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
  UnknownKeys unknown_ = UnknownKeys::Skip;
  RepeatedKeys repeated_ = RepeatedKeys::Refuse;
  bool positional_ = true;
  bool whole_array_ = false;
  OtherValues other_ = OtherValues::Refuse;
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

namespace detail {
// Which alternative of a union a tag names: its index in the held variant.
enum class AlternativeIndex : std::size_t {};
}  // namespace detail

template <typename T, typename V>
class UnionBuilder;

// A type that holds one std::variant of record types. In JSON it is one object: the member under
// the tag key names the alternative, the other members are that alternative's fields; or, when
// positional, an array of the tag followed by every field of the alternative in order.
template <typename T>
class Union {
 public:
  Union(std::string name, std::string tag_key)
      : name_(std::move(name)), tag_key_(std::move(tag_key)), expecting_("internally tagged enum " + name_) {}

  const std::string& name() const { return name_; }
  const std::string& tag_key() const { return tag_key_; }
  // The tags in the order they were described.
  std::vector<std::string_view> tags() const { return tags_->names(); }

  Status<> read(const Value& v, T& out) const {
    if (v.is_object()) return read_keyed(v.as_object(), out);
    if (v.is_array() && positional_) return read_positional(v.as_array(), out);
    return err(invalid_type(v, expecting_));
  }

  Value write(const T& value) const {
    const auto& a = alternatives_[held_index_(value)];
    Object o;
    o.append(tag_key_, Value(a.tag));
    a.write_members(o, value);
    return Value(std::move(o));
  }

  void append(std::string& out, const T& value) const {
    const auto& a = alternatives_[held_index_(value)];
    out.push_back('{');
    out.append(a.tag_text);
    a.append_members(out, value);
    out.push_back('}');
  }

 private:
  template <typename U, typename V>
  friend class UnionBuilder;
  template <typename U, typename V, typename Build>
  friend const Union<U>& describe_union(std::string name, std::string tag_key, V U::*held, Build build);

  struct Alternative {
    std::string tag;
    std::string tag_text;  // "key":"tag", as written
    std::function<Status<>(const Object&, T&)> read_keyed;
    std::function<Status<>(const Value*, std::size_t, T&)> read_positional;
    std::function<void(Object&, const T&)> write_members;
    std::function<void(std::string&, const T&)> append_members;
  };

  template <typename V>
  void hold(V T::*held) {
    alternatives_.resize(std::variant_size_v<V>);
    held_index_ = [held](const T& t) { return (t.*held).index(); };
  }

  template <typename V, typename A, typename Build>
  void add(V T::*held, std::string_view tag, std::string_view alternative_name, Build build) {
    const std::string full_name = name_ + "::" + std::string(alternative_name);
    const Record<A>* record = &describe_record<A>(full_name, [&](Record<A>& r) {
      r.expecting("struct variant " + full_name);
      build(r);
    });
    const std::size_t index = V(std::in_place_type<A>).index();
    Alternative& a = alternatives_[index];
    a.tag = std::string(tag);
    a.tag_text = json::quoted(tag_key_) + ":" + json::quoted(tag);
    a.read_keyed = [record, held, key = tag_key_](const Object& o, T& out) -> Status<> {
      A value = record->start();
      TOVA_CHECK(record->read_keyed(o, value, key));
      (out.*held).template emplace<A>(std::move(value));
      return ok_status();
    };
    a.read_positional = [record, held](const Value* items, std::size_t count, T& out) -> Status<> {
      A value = record->start();
      TOVA_CHECK(record->read_positional(items, count, value, true));
      (out.*held).template emplace<A>(std::move(value));
      return ok_status();
    };
    a.write_members = [record, held](Object& o, const T& t) { record->write_members(o, std::get<A>(t.*held)); };
    a.append_members = [record, held](std::string& out, const T& t) {
      record->append_members(out, std::get<A>(t.*held), false);
    };
    order_.push_back(index);
  }

  // Every alternative of the variant must be described: one that is not could be neither read
  // nor written, so a description that misses one stops the program at its first use.
  void finish() {
    std::vector<std::pair<std::string_view, detail::AlternativeIndex>> variants;
    for (std::size_t i : order_) variants.emplace_back(alternatives_[i].tag, detail::AlternativeIndex{i});
    for (const auto& a : alternatives_)
      if (!a.read_keyed) std::abort();
    tags_.emplace(std::move(variants));
  }

  Status<> read_keyed(const Object& o, T& out) const {
    // The tag decides before any field is read, so its faults come first.
    for (const auto& r : o.repeats())
      if (r.key == tag_key_) return err(duplicate_field(tag_key_));
    const Value* tag = o.find(tag_key_);
    if (!tag) return err(missing_field(tag_key_));
    detail::AlternativeIndex index{};
    TOVA_CHECK(tags_->read(*tag, index));
    return alternatives_[static_cast<std::size_t>(index)].read_keyed(o, out);
  }

  Status<> read_positional(const Array& a, T& out) const {
    if (a.empty()) return err(invalid_length(0, expecting_));
    detail::AlternativeIndex index{};
    TOVA_CHECK(tags_->read(a[0], index));
    return alternatives_[static_cast<std::size_t>(index)].read_positional(a.data() + 1, a.size() - 1, out);
  }

  std::string name_;
  std::string tag_key_;
  std::string expecting_;
  bool positional_ = true;
  std::vector<Alternative> alternatives_;  // by variant index
  std::vector<std::size_t> order_;         // variant indices as described
  std::optional<Enum<detail::AlternativeIndex>> tags_;
  std::function<std::size_t(const T&)> held_index_;
};

// What describe_union's `build` is given: the alternatives and the union's rules.
template <typename T, typename V>
class UnionBuilder {
 public:
  UnionBuilder(Union<T>& u, V T::*held) : u_(u), held_(held) {}

  // Alternative A, named by `tag`; `build` adds its fields and rules as for a record. `name`
  // (the alternative's own name) appears in the positional form's length failure.
  template <typename A, typename Build>
  UnionBuilder& alternative(Tag<A>, std::string_view tag, std::string_view name, Build build) {
    u_.template add<V, A>(held_, tag, name, std::move(build));
    return *this;
  }
  // Whether an array of the tag and the fields is accepted (it is by default).
  UnionBuilder& positional(bool accepted) {
    u_.positional_ = accepted;
    return *this;
  }

 private:
  Union<T>& u_;
  V T::*held_;
};

// Builds a union description once and keeps it for the life of the process. `held` is T's
// std::variant member; `build` describes every one of its alternatives.
template <typename T, typename V, typename Build>
const Union<T>& describe_union(std::string name, std::string tag_key, V T::*held, Build build) {
  auto* u = new Union<T>(std::move(name), std::move(tag_key));
  u->hold(held);
  UnionBuilder<T, V> builder(*u, held);
  build(builder);
  u->finish();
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
