#include "automation/tools/call_depth.h"

namespace tova::automation {

namespace {
thread_local int t_assistant_call_depth = 0;
}  // namespace

int assistant_call_depth() noexcept { return t_assistant_call_depth; }

void raise_assistant_call_depth() noexcept { ++t_assistant_call_depth; }

void lower_assistant_call_depth() noexcept {
  if (t_assistant_call_depth > 0) --t_assistant_call_depth;
}

}  // namespace tova::automation
