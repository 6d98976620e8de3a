#include "automation/tools/assistant_services.h"

#include <mutex>
#include <utility>

namespace tova::automation {

namespace {

// Installed once at start-up, read by every guide call and access report; a copy is handed out
// so a call never runs a service under this lock.
struct AssistantSlot {
  std::mutex mutex;
  AssistantServices services;
};

AssistantSlot& assistant_slot() {
  static AssistantSlot slot;
  return slot;
}

}  // namespace

void set_assistant_services(AssistantServices services) {
  AssistantSlot& slot = assistant_slot();
  std::lock_guard lock(slot.mutex);
  slot.services = std::move(services);
}

AssistantServices assistant_services() {
  AssistantSlot& slot = assistant_slot();
  std::lock_guard lock(slot.mutex);
  return slot.services;
}

std::string assistant_tool_unavailable_text(std::string_view tool) {
  return "tool " + std::string(tool) + " is not available: the AI assistant subsystem (subsystem 31) is not part of "
         "this build";
}

}  // namespace tova::automation
