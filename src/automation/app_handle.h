// What the automation server reaches of the application: its managed states and its runtime. Copied
// freely; both outlive every endpoint and command (the exit stops the endpoint first).
#pragma once

namespace tova {
class StateRegistry;
class Runtime;
}  // namespace tova

namespace tova::automation {

struct AppHandle {
  StateRegistry* states = nullptr;
  Runtime* runtime = nullptr;  // its blocking pool runs every settings read and every call
};

}  // namespace tova::automation
