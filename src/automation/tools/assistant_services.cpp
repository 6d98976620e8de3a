#include "automation/tools/assistant_services.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/hook_slot.h"

namespace tova::automation {

namespace {

// Installed once at start-up, read by every guide call and access report.
HookSlot<std::optional<AssistantServices>>& assistant_slot() {
  static HookSlot<std::optional<AssistantServices>> slot;
  return slot;
}

[[noreturn]] void abort_without_services(const char* why) {
  std::fprintf(stderr, "automation: the assistant's services %s\n", why);
  std::abort();
}

}  // namespace

void set_assistant_services(std::optional<AssistantServices> services) {
  if (services && (!services->search_app_guide || !services->get_settings_diagnosis ||
                   !services->allow_settings_diagnosis))
    abort_without_services("are installed with a member missing");
  assistant_slot().set(std::move(services));
}

AssistantServices assistant_services() {
  std::optional<AssistantServices> services = assistant_slot().get();
  if (!services) abort_without_services("are asked for before they are installed");
  return std::move(*services);
}

}  // namespace tova::automation
