// Inside the catalogue only: the static entries the definitions are formed from, split by area so
// the long text tables stay in their own files.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tova::automation::catalogue_detail {

// One entry of the static list; the definition's hints and task fields follow from it.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  json::Value input_schema;
  bool read_only = false;
};

// {"type":"object","properties":…,"required":[…],"additionalProperties":false}, keys in this order.
json::Value input_schema(json::Object properties, std::initializer_list<std::string_view> required);

// Appends the 24 library tools in catalogue order. `request_id` is the one request id schema the
// other tools use too.
void append_library_tool_specs(std::vector<ToolSpec>& out, const json::Value& request_id);

}  // namespace tova::automation::catalogue_detail
