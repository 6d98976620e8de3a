// The automation endpoint's tool catalogue: the fixed, ordered list of 34 tools offered to outside
// AI clients, each with its English description, argument schema and behaviour hints. Every
// client gets the same list whatever the user granted: grants are enforced when a tool is called,
// never by hiding tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tova::automation {

// The three behaviour hints of a tool ("annotations"), written in this order.
struct ToolAnnotations {
  bool read_only_hint = false;    // "readOnlyHint"
  bool destructive_hint = false;  // "destructiveHint"
  bool open_world_hint = false;   // "openWorldHint"
  bool operator==(const ToolAnnotations&) const = default;
};

// One tool as `tools/list` serves it: "name", "description", "inputSchema", "annotations" in this
// order and nothing else. `input_schema` is the JSON Schema object of the arguments ("type",
// "properties", "required", "additionalProperties", and "oneOf" for four group tools).
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value input_schema;
  ToolAnnotations annotations;
  bool operator==(const ToolDefinition&) const = default;
};

const json::Record<ToolAnnotations>& describe(json::Tag<ToolAnnotations>);
const json::Record<ToolDefinition>& describe(json::Tag<ToolDefinition>);

// The 34 definitions in catalogue order. Built on the first call (once, also when several threads
// ask at the same time) and immutable afterwards; a caller that hands it on takes a copy.
const std::vector<ToolDefinition>& tool_catalogue();

// The catalogue's definition named exactly `name` (a scan in catalogue order), or null.
const ToolDefinition* find_tool_definition(std::string_view name);

// True exactly for the 24 library tools (those that read, add or organise records), by the name
// alone, byte for byte; no allocation, the catalogue is not consulted.
bool is_library_tool(std::string_view name) noexcept;

}  // namespace tova::automation
