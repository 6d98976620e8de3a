// How deep the calling thread is inside the in-app assistant's tool execution. Above 0, tools run
// although AI access for outside clients is switched off (the grants still apply).
#pragma once

namespace tova::automation {

// The calling thread's depth; 0 outside the assistant.
int assistant_call_depth() noexcept;
// Raises the calling thread's depth by one.
void raise_assistant_call_depth() noexcept;
// Lowers it by one; a depth of 0 stays 0.
void lower_assistant_call_depth() noexcept;

// Raises the depth for its lifetime, on the thread that made it (not movable: the depth is the
// thread's own).
class AssistantCallGuard {
 public:
  AssistantCallGuard() noexcept { raise_assistant_call_depth(); }
  ~AssistantCallGuard() { lower_assistant_call_depth(); }
  AssistantCallGuard(const AssistantCallGuard&) = delete;
  AssistantCallGuard& operator=(const AssistantCallGuard&) = delete;
};

}  // namespace tova::automation
