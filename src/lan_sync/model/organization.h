// How one synced record is organised on the sending device: its selection state under the
// sender's sending rule, its group, pins, tags and note. Decoding checks JSON shapes only; the
// validity of the values is checked where an organisation is built and applied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::lan_sync {

struct SyncPins {
  bool history = false;
  bool favorites = false;
  bool archive = false;
  bool operator==(const SyncPins&) const = default;
};

struct SyncGroup {
  std::string key;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;  // written only when present
  bool operator==(const SyncGroup&) const = default;
};

// Sets the record's group (`set` holds it) or clears it (`set` empty).
struct GroupChange {
  std::optional<SyncGroup> set;
  bool is_clear() const { return !set.has_value(); }
  bool operator==(const GroupChange&) const = default;
};

// Every member optional; the writer writes only the present ones.
struct SyncOrganization {
  std::optional<std::uint64_t> selection_generation;
  std::optional<std::string> selection_rule;  // the fingerprint of the deciding SelectionRule
  std::optional<bool> selected;
  std::optional<GroupChange> group;
  std::optional<SyncPins> pins;
  std::optional<std::vector<std::string>> tags;  // an empty list is not the same as none
  std::optional<std::string> note;
  bool operator==(const SyncOrganization&) const = default;
};

// A clear/set envelope as it stands in JSON, before its value is decoded for its kind: "kind"
// ("clear" or "set", or the numbers 0 and 1) and "value" (null when absent). Also the shape of
// other clear/set changes, which decode their value through read_clear_set.
enum class ClearSetKind : std::uint8_t { Clear = 0, Set = 1 };
struct ClearSetEnvelope {
  ClearSetKind kind = ClearSetKind::Clear;
  json::Value value;
};

// The names "clear" and "set"; the envelope's reader also takes the numbers 0 and 1.
const json::Enum<ClearSetKind>& describe(json::Tag<ClearSetKind>);
const json::Record<SyncPins>& describe(json::Tag<SyncPins>);
const json::Record<SyncGroup>& describe(json::Tag<SyncGroup>);
const json::Record<ClearSetEnvelope>& describe(json::Tag<ClearSetEnvelope>);
const json::Record<SyncOrganization>& describe(json::Tag<SyncOrganization>);

// Reads an envelope: "clear" takes only a missing or null value; "set" requires a value and
// hands it to `read_set`. Gives whether the envelope sets.
Result<bool> read_clear_set(const json::Value& value, const std::function<Status<>(const json::Value&)>& read_set);
// {"kind":"clear"} without a value, or {"kind":"set","value":<set_value>}.
json::Value write_clear_set(const std::optional<json::Value>& set_value);

Result<SyncOrganization> sync_organization_from_content(const json::Value& value);

}  // namespace tova::lan_sync

// GroupChange is read and written through its envelope (core/json_record.h's codecs find this
// specialisation for every field of that type).
namespace tova::json {
template <typename T, typename Enable>
struct Codec;
template <>
struct Codec<lan_sync::GroupChange, void> {
  static Status<> read(const Value& v, lan_sync::GroupChange& out);
  static Value write(const lan_sync::GroupChange& change);
  static void append(std::string& out, const lan_sync::GroupChange& change);
};
}  // namespace tova::json
