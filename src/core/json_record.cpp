/*
 * Converts between parsed JSON values and C++ objects through run-time tables of enumerator names,
 * record fields and union alternatives. Reading looks keys up in the table and hands each member
 * to its field, which uses a custom function or a codec; writing walks the fields in table order,
 * either into a Value or straight into text. A union reads its tag first and then lets the chosen
 * alternative's record read the rest. Tables must be complete before use, and for unions that
 * means hold, then add, then finish. A thread-local slot, when set, notes where a record failed so
 * that the path to it can be rebuilt.
 */
#include "core/json_record.h"

namespace tova::json::detail {

// ---------------------------------------------------------------------------------------------
// Enumerations

EnumCore::EnumCore(Variants variants, EnumForm form) : variants_(std::move(variants)), form_(form) {
  for (const auto& [name, value] : variants_) by_name_.emplace(name, value);
  // Names by value for enumerators numbered from 0 (the usual case), so writing does not search.
  for (const auto& [name, value] : variants_) {
    // Keeps the table small when values are sparse: with 3 enumerators only values below 28 get a
    // slot, and name() finds the others by searching.
    if (value >= 4 * variants_.size() + 16) continue;
    if (value >= by_value_.size()) by_value_.resize(value + 1);
    // When two enumerators share a value, the first one listed supplies the name that is written.
    if (by_value_[value].empty()) by_value_[value] = name;
  }
}

EnumCore::~EnumCore() = default;

std::optional<std::uint64_t> EnumCore::find(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// A value without an enumerator gives an empty view, which write and append turn into an empty
// JSON string.
std::string_view EnumCore::name(std::uint64_t value) const {
  if (value < by_value_.size() && !by_value_[value].empty()) return by_value_[value];
  for (const auto& [n, v] : variants_)
    if (v == value) return n;
  return {};
}

std::vector<std::string_view> EnumCore::names() const {
  std::vector<std::string_view> out;
  out.reserve(variants_.size());
  for (const auto& v : variants_) out.push_back(v.first);
  return out;
}

// A map form such as {"Name": null} is accepted unless the form is Identifier. The key is looked
// up before its value is checked, so an unknown name is reported first, and out may already be set
// when the value is then refused.
Status<> EnumCore::read(const Value& v, std::uint64_t& out) const {
  if (v.is_string()) return by_word(v.as_string(), out);
  if (form_ != EnumForm::Identifier && v.is_object()) {
    const auto& o = v.as_object();
    if (o.size() != 1) return err(invalid_value(v, "map with a single key"));
    const auto& [key, value] = *o.begin();
    TOVA_CHECK(by_word(key, out));
    // Only StringOrUnitMap refuses a repeated key, and only it takes {} as well as null for the
    // unit value.
    if (form_ == EnumForm::StringOrUnitMap && !o.repeats().empty()) return err(duplicate_field(key));
    const bool empty_object = value.is_object() && value.as_object().empty();
    if (!value.is_null() && !(form_ == EnumForm::StringOrUnitMap && empty_object))
      return err(invalid_type(value, "unit"));
    return ok_status();
  }
  return err(invalid_type(v, form_ == EnumForm::Identifier ? "variant identifier" : "string or map"));
}

Value EnumCore::write(std::uint64_t value) const { return Value(std::string(name(value))); }

// The name goes out without escaping, so enumerator names must not contain characters that JSON
// requires to be escaped.
void EnumCore::append(std::string& out, std::uint64_t value) const {
  out.push_back('"');
  out.append(name(value));
  out.push_back('"');
}

Status<> EnumCore::by_word(const std::string& word, std::uint64_t& out) const {
  if (auto e = find(word)) {
    out = *e;
    return ok_status();
  }
  // With a fallback set, an unknown name is not an error and silently becomes the fallback value.
  if (fallback_) {
    out = *fallback_;
    return ok_status();
  }
  return err(unknown_variant(word, names()));
}

// ---------------------------------------------------------------------------------------------
// Fields

Status<> RecordField::read_member(const Value& v, void* member) const {
  if (read_custom) return read_custom(reader.get(), v, member);
  return codec->read(v, member);
}

Value RecordField::write_member(const void* member) const {
  if (write_custom) return write_custom(writer.get(), member);
  return codec->write(member);
}

// Uses the same custom writer as write_member, so the text form and the Value form of a field come
// from one source.
void RecordField::append_member(std::string& out, const void* member) const {
  if (write_custom)
    append_compact(out, write_custom(writer.get(), member));
  else
    codec->append(out, member);
}

// ---------------------------------------------------------------------------------------------
// Records

RecordCore::RecordCore(std::string record_name) : name(std::move(record_name)), expecting("struct " + name) {}

RecordCore::~RecordCore() = default;

std::size_t RecordCore::add_field(std::string_view key, const MemberCodec* codec, MemberPlace place) {
  RecordField f;
  f.key = std::string(key);
  // The quoted key and its colon are prepared once here, so append_members only has to copy them.
  f.key_text = json::quoted(key) + ":";
  f.codec = codec;
  f.place = place;
  index_.emplace(f.key, fields_.size());
  fields_.push_back(std::move(f));
  // The index stays valid as fields are added and is what add_key needs to give the field a
  // further key. Writing still uses the first key.
  return fields_.size() - 1;
}

void RecordCore::add_key(std::string_view key, std::size_t index) { index_.emplace(std::string(key), index); }

std::vector<std::string_view> RecordCore::keys() const {
  std::vector<std::string_view> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f.key);
  return out;
}

std::optional<std::size_t> RecordCore::index_of(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Null means that failures are not tracked. The pointer is returned by reference so that a caller
// can install its own object, which must stay alive until the pointer is reset.
DecodeFailurePlace*& decode_failure_place() {
  thread_local DecodeFailurePlace* place = nullptr;
  return place;
}

namespace {

// Depth-first search for the value `target` below `at`, recording the steps to it.
bool find_value(const Value& at, const Value* target, std::vector<TextStep>& path) {
  // Compares addresses, not contents, so an equal value elsewhere in the tree cannot match by
  // mistake. The root must therefore be the very tree that was decoded, still in place.
  if (&at == target) return true;
  if (at.is_object()) {
    const Object& o = at.as_object();
    for (std::size_t m = 0; m < o.size(); ++m) {
      path.push_back(TextStep{TextStep::At::Value, o.text_place(m, true)});
      if (find_value(o.members()[m].second, target, path)) return true;
      path.pop_back();
    }
  } else if (at.is_array()) {
    const Array& a = at.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      path.push_back(TextStep{TextStep::At::Value, i});
      if (find_value(a[i], target, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

}  // namespace

// The search leads to the record's value and the noted step is added last, pointing at the key,
// value or close within it. The result is empty when nothing was noted or the value is not under
// root.
std::vector<TextStep> decode_failure_path(const Value& root, const DecodeFailurePlace& place) {
  std::vector<TextStep> path;
  if (!place.noted || !find_value(root, place.value, path)) return {};
  path.push_back(place.step);
  return path;
}

// Tracking changes only what is noted, not the result. For {"a":{"b":"x"}} with a bad b, the inner
// record notes its own object and the step to b; the outer record then sees noted set and leaves
// it, so the path is a, b.
Status<> RecordCore::read(const Value& v, void* out) const {
  DecodeFailurePlace* const place = decode_failure_place();
  if (!place) {
    if (v.is_object()) return read_keyed(v.as_object(), out);
    if (v.is_array() && positional) return read_positional(v.as_array().data(), v.as_array().size(), out);
    if (other == OtherValues::StartValue) return ok_status();
    return err(invalid_type(v, expecting));
  }
  // The innermost failure is noted; one inside that a reader got past does not count.
  const bool noted_before = place->noted;
  TextStep step;
  bool inside = true;
  Status<> read = ok_status();
  if (v.is_object()) {
    read = read_keyed(v.as_object(), out, {}, &step);
  } else if (v.is_array() && positional) {
    read = read_positional(v.as_array().data(), v.as_array().size(), out, false, &step);
  } else if (other != OtherValues::StartValue) {
    read = err(invalid_type(v, expecting));
    // A value of the wrong type has no place inside it to point at, so it is left to the enclosing
    // record to note as one of its members.
    inside = false;
  }
  if (read.ok()) {
    // A reader may try something that fails and then succeed another way. The note left by that
    // attempt is dropped, unless it was there before this read began.
    if (!noted_before) place->noted = false;
  } else if (!place->noted && inside) {
    *place = DecodeFailurePlace{&v, step, true};
  }
  return read;
}

Value RecordCore::write(const void* value) const {
  Object o;
  write_members(o, value);
  return Value(std::move(o));
}

void RecordCore::append(std::string& out, const void* value) const {
  out.push_back('{');
  append_members(out, value, true);
  out.push_back('}');
}

// A repeat of a known key fails where it stood in the text: after the members before it.
Status<> RecordCore::check_repeats(const Object& o, std::size_t after, TextStep* failed_at) const {
  if (repeated != RepeatedKeys::Refuse) return ok_status();
  for (std::size_t k = 0; k < o.repeats().size(); ++k) {
    const auto& r = o.repeats()[k];
    // Only repeats that stood after exactly this many members count. In {"a":1,"b":2,"a":3} the
    // second a is checked at 2, so a bad b is reported before it. Repeats of unknown keys are
    // ignored.
    if (auto index = r.after == after ? index_of(r.key) : std::nullopt) {
      if (failed_at) *failed_at = TextStep{TextStep::At::Key, o.repeat_text_place(k)};
      return err(duplicate_field(fields_[*index].key));  // named by the field's first key
    }
  }
  return ok_status();
}

// Faults come out in text order, and missing fields are looked for only after all members are
// read, in field order. A failure leaves out partly filled.
Status<> RecordCore::read_keyed(const Object& o, void* out, std::string_view tag_key, TextStep* failed_at) const {
  auto failing = [&](TextStep::At at, std::size_t place) {
    if (failed_at) *failed_at = TextStep{at, place};
  };
  std::vector<bool> present(fields_.size(), false);
  const bool any_repeat = !o.repeats().empty();
  std::size_t i = 0;
  for (const auto& [key, member] : o) {
    if (any_repeat) TOVA_CHECK(check_repeats(o, i, failed_at));
    const std::size_t m = i++;
    auto index = index_of(key);
    if (!index) {
      // The tag of a union stands among the members but is no field, so it is let through even
      // when unknown keys are refused.
      if (unknown == UnknownKeys::Refuse && (tag_key.empty() || key != tag_key)) {
        failing(TextStep::At::Key, o.text_place(m));
        return err(unknown_field(key, keys()));
      }
      continue;
    }
    const RecordField& f = fields_[*index];
    // The field given already under another of its keys.
    if (present[*index] && repeated == RepeatedKeys::Refuse) {
      failing(TextStep::At::Key, o.text_place(m));
      return err(duplicate_field(f.key));
    }
    if (auto read = f.read_member(member, f.place.in(out)); !read.ok()) {
      failing(TextStep::At::Value, o.text_place(m, true));
      return read;
    }
    present[*index] = true;
  }
  if (any_repeat) TOVA_CHECK(check_repeats(o, i, failed_at));
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (present[k]) continue;
    if (fields_[k].required) {
      failing(TextStep::At::Close, 0);
      return err(missing_field(fields_[k].key));
    }
    // An absent optional field without on_missing keeps whatever out already held.
    if (fields_[k].on_missing) fields_[k].on_missing.apply(out);
  }
  return ok_status();
}

Status<> RecordCore::read_positional(const Value* items, std::size_t count, void* out, bool as_alternative,
                                     TextStep* failed_at) const {
  auto failing = [&](TextStep::At at, std::size_t place) {
    if (failed_at) *failed_at = TextStep{at, place};
  };
  std::size_t n = 0;
  // Fields that are keyed_only take no slot. With x, a keyed_only y, and z, n is 2 and [1,2] fills
  // x and z.
  for (const auto& f : fields_) n += f.keyed_only ? 0 : 1;
  std::size_t place = 0;
  for (const auto& f : fields_) {
    if (f.keyed_only) {
      if (f.on_missing) f.on_missing.apply(out);
      continue;
    }
    const std::size_t k = place++;
    if (k < count) {
      if (auto read = f.read_member(items[k], f.place.in(out)); !read.ok()) {
        failing(TextStep::At::Value, k);
        return read;
      }
    } else if (f.required || as_alternative || whole_array) {
      failing(TextStep::At::Close, 0);
      return err(invalid_length(count, expecting + " with " + std::to_string(n) + " elements"));
    } else if (f.on_missing) {
      f.on_missing.apply(out);
    }
  }
  // Surplus elements are checked last, so a bad element within the slots is reported first.
  if (count > n) {
    failing(TextStep::At::Close, 0);
    return err(invalid_length(count, !as_alternative ? std::string("fewer elements in array")
                                     : n == 1           ? std::string("1 element in sequence")
                                                        : std::to_string(n) + " elements in sequence"));
  }
  return ok_status();
}

void RecordCore::write_members(Object& o, const void* value) const {
  for (const auto& f : fields_) {
    const void* member = f.place.in(value);
    // Emptiness is judged by the codec even when a custom writer is set, so a field with
    // omit_empty needs a codec.
    if (!(f.omit_empty && f.codec->is_empty(member))) o.append(f.key, f.write_member(member));
  }
}

void RecordCore::append_members(std::string& out, const void* value, bool first) const {
  for (const auto& f : fields_) {
    const void* member = f.place.in(value);
    if (f.omit_empty && f.codec->is_empty(member)) continue;
    // The comma depends on what was written, not on the field index, since leading fields may be
    // omitted. Unions pass first as false because the tag already stands in front.
    if (!first) out.push_back(',');
    first = false;
    out.append(f.key_text);
    f.append_member(out, member);
  }
}

// ---------------------------------------------------------------------------------------------
// Internally tagged unions

namespace {

// Arguments for fill_keyed, passed as an untyped pointer. Each fill function casts without a
// check, so it must be given its own struct; both structs only borrow data for the length of the
// call.
struct KeyedFields {
  const Object* object;
  std::string_view tag_key;
};

Status<> fill_keyed(const RecordCore& record, void* value, const void* context) {
  const auto& from = *static_cast<const KeyedFields*>(context);
  return record.read_keyed(*from.object, value, from.tag_key);
}

struct PositionalFields {
  const Value* items;
  std::size_t count;
};

Status<> fill_positional(const RecordCore& record, void* value, const void* context) {
  const auto& from = *static_cast<const PositionalFields*>(context);
  return record.read_positional(from.items, from.count, value, true);
}

}  // namespace

UnionCore::UnionCore(std::string union_name, std::string tag)
    : name(std::move(union_name)), tag_key(std::move(tag)), expecting("internally tagged enum " + name) {}

UnionCore::~UnionCore() = default;

void UnionCore::hold(std::size_t count, MemberPlace held, std::size_t (*index)(const MemberPlace&, const void*)) {
  alternatives_.resize(count);
  held_ = held;
  held_index_ = index;
}

std::string UnionCore::alternative_name(std::string_view alternative) const {
  return name + "::" + std::string(alternative);
}

void UnionCore::add(std::size_t index, std::string_view tag, UnionAlternative alternative) {
  alternative.tag = std::string(tag);
  alternative.tag_text = json::quoted(tag_key) + ":" + json::quoted(tag);
  alternatives_[index] = std::move(alternative);
  // Remembers the order of the add calls, which is the order in which tags are listed in messages,
  // whatever index each alternative has.
  order_.push_back(index);
}

// Builds the table from tag to alternative index, which reading dereferences unchecked. An index
// that add never filled aborts here, at setup, rather than on the first message that selects it.
void UnionCore::finish() {
  EnumCore::Variants variants;
  for (std::size_t i : order_) variants.emplace_back(alternatives_[i].tag, i);
  for (const auto& a : alternatives_)
    if (!a.read) std::abort();
  tags_.emplace(std::move(variants), EnumForm::Identifier);
}

std::vector<std::string_view> UnionCore::tags() const { return tags_->names(); }

Status<> UnionCore::read(const Value& v, void* out) const {
  if (v.is_object()) return read_keyed(v.as_object(), out);
  if (v.is_array() && positional) return read_positional(v.as_array(), out);
  return err(invalid_type(v, expecting));
}

// The tag is written first, but read_keyed accepts it at any position in the object.
Value UnionCore::write(const void* value) const {
  const auto& a = alternatives_[held_index_(held_, value)];
  Object o;
  o.append(tag_key, Value(a.tag));
  a.record->write_members(o, a.value(held_, value));
  return Value(std::move(o));
}

void UnionCore::append(std::string& out, const void* value) const {
  const auto& a = alternatives_[held_index_(held_, value)];
  out.push_back('{');
  out.append(a.tag_text);
  a.record->append_members(out, a.value(held_, value), false);
  out.push_back('}');
}

// A repeated tag is refused whatever the record's own rule for repeated keys says, because it
// would leave the choice of alternative unclear.
Status<> UnionCore::read_keyed(const Object& o, void* out) const {
  // The tag decides before any field is read, so its faults come first.
  for (const auto& r : o.repeats())
    if (r.key == tag_key) return err(duplicate_field(tag_key));
  const Value* tag = o.find(tag_key);
  if (!tag) return err(missing_field(tag_key));
  std::uint64_t index = 0;
  TOVA_CHECK(tags_->read(*tag, index));
  const auto& a = alternatives_[index];
  const KeyedFields from{&o, tag_key};
  return a.read(a, held_, out, &fill_keyed, &from);
}

// Element 0 is the tag and the rest are the fields. With only a tag, the pointer is one past the
// end and the count is 0, so it is not dereferenced.
Status<> UnionCore::read_positional(const Array& items, void* out) const {
  if (items.empty()) return err(invalid_length(0, expecting));
  std::uint64_t index = 0;
  TOVA_CHECK(tags_->read(items[0], index));
  const auto& a = alternatives_[index];
  const PositionalFields from{items.data() + 1, items.size() - 1};
  return a.read(a, held_, out, &fill_positional, &from);
}

}  // namespace tova::json::detail
