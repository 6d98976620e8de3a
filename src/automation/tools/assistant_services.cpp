#include "automation/tools/assistant_services.h"

#include <utility>

#include "core/hook_slot.h"

namespace tova::automation {

namespace {

// Installed once at start-up, read by every guide call and access report.
HookSlot<AssistantServices>& assistant_slot() {
  static HookSlot<AssistantServices> slot;
  return slot;
}

}  // namespace

void set_assistant_services(AssistantServices services) { assistant_slot().set(std::move(services)); }

AssistantServices assistant_services() { return assistant_slot().get(); }

std::string assistant_tool_unavailable_text(std::string_view tool) {
  return "tool " + std::string(tool) + " is not available: the AI assistant subsystem (subsystem 31) is not part of "
         "this build";
}

}  // namespace tova::automation
