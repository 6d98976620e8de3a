// The permission manifests of the web-view shell's plug-ins: the records,
// the naming rule of entries, references between manifests and the manifest map of this program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {

// A structured scope value: a boolean, an integer, a floating-point number, a text, a list or a map
// ordered by key.
struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue>;
  std::variant<bool, std::int64_t, double, std::string, List, Map> value = false;

  ScopeValue() = default;
  ScopeValue(bool b) : value(b) {}
  ScopeValue(std::int64_t i) : value(i) {}
  ScopeValue(double d) : value(d) {}
  ScopeValue(std::string s) : value(std::move(s)) {}
  ScopeValue(const char* s) : value(std::string(s)) {}
  ScopeValue(List l) : value(std::move(l)) {}
  ScopeValue(Map m) : value(std::move(m)) {}

  const std::string* as_text() const { return std::get_if<std::string>(&value); }
  const Map* as_map() const { return std::get_if<Map>(&value); }
  const List* as_list() const { return std::get_if<List>(&value); }
  // A member of a map value, or none.
  const ScopeValue* find(std::string_view key) const;
  bool operator==(const ScopeValue& other) const { return value == other.value; }
};

// The map {"url": pattern} of the opener's URL scope.
ScopeValue url_scope_value(std::string_view pattern);

enum class TargetPlatform : std::uint8_t { Linux, MacOS, Windows, Android, IOS };

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> allowed_scope;
  std::optional<std::vector<ScopeValue>> denied_scope;
  std::optional<std::vector<TargetPlatform>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;
  bool operator==(const PermissionEntry&) const = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;           // present, and empty in this program
  std::vector<std::string> members;  // in the order of the definition
  bool operator==(const PermissionGroup&) const = default;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> entries;  // byte-wise by identifier
  std::map<std::string, PermissionGroup> groups;   // groups besides the default group
  std::optional<json::Value> global_scope_schema;
  bool operator==(const PermissionManifest&) const = default;
};

// Keyed by plug-in name, "core:" before the name of a built-in plug-in; byte-wise order.
using ManifestMap = std::map<std::string, PermissionManifest>;

// The 16 manifests of this program (409 entries), built from the plug-in declarations.
ManifestMap build_manifests();

inline constexpr std::size_t kManifestCount = 16;
inline constexpr std::size_t kManifestEntryCount = 409;
// The patterns of the opener's "allow-default-urls", in order.
inline constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// --- The naming rule and keys ---------------------------------------------------------------

// "allow-" / "deny-" and the command with every "_" written "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);
// The entry pair of the naming rule for `command`.
PermissionEntry allow_entry(std::string_view command);
PermissionEntry deny_entry(std::string_view command);

// The plug-in name of a manifest key: the key without a leading "core:" ("core:window" -> "window").
std::string_view plugin_name_of(std::string_view manifest_key);
// "plugin:" + plug-in name + "|" + command ("core:window", "start_dragging" ->
// "plugin:window|start_dragging").
std::string command_key(std::string_view manifest_key, std::string_view command);

// A reference "manifest key:identifier", split at the last colon ("core:path:default" ->
// {"core:path", "default"}); a text without a colon is a bare identifier (empty manifest key).
struct PermissionReference {
  std::string_view manifest_key;
  std::string_view identifier;
};
PermissionReference split_permission_reference(std::string_view reference);

// A group of a manifest by identifier: "default" is the default group, others are in `groups`.
const PermissionGroup* find_group(const PermissionManifest& manifest, std::string_view identifier);
const PermissionEntry* find_entry(const PermissionManifest& manifest, std::string_view identifier);

// What a permission grants, with the manifest each entry belongs to.
struct ResolvedEntry {
  std::string manifest_key;
  const PermissionEntry* entry = nullptr;
};
// Expands a permission reference into its entries, groups expanded member by member in order.
// A bare identifier is looked up in `current_manifest`. An unknown manifest or identifier, or
// groups nested deeper than 16, is an error ("permission `x` not found").
Result<std::vector<ResolvedEntry>> expand_permission(const ManifestMap& manifests, std::string_view reference,
                                                     std::string_view current_manifest = {});

}  // namespace tova
