#include "automation/library/dispatch.h"

namespace tova::automation {

// Filled by the dispatcher's owner; until then no library tool is served.
Result<json::Value> call_workspace_tool(Storage&, const Config&, std::string_view, const json::Value&) {
  return err(std::string("Unknown workspace tool"));
}

}  // namespace tova::automation
