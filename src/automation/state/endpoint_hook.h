// The running endpoint's refresh of its access values (token, port, tool list), which the endpoint
// installs when it exists. Settings changes call it while the state holds a `server`; the endpoint
// republishes only what differs from what it holds.
#pragma once

#include <functional>
#include <utility>

#include "automation/config/model.h"
#include "core/hook_slot.h"

namespace tova::automation {

struct ServerHandle;

using RefreshEndpointAccess = std::function<void(ServerHandle& server, const Config& config)>;

inline HookSlot<RefreshEndpointAccess>& refresh_endpoint_access_slot() {
  static HookSlot<RefreshEndpointAccess> slot;
  return slot;
}

inline void set_refresh_endpoint_access_hook(RefreshEndpointAccess hook) {
  refresh_endpoint_access_slot().set(std::move(hook));
}

// Calls the hook (nothing when none is installed). The caller holds the automation lock.
inline void refresh_endpoint_access(ServerHandle& server, const Config& config) {
  if (const RefreshEndpointAccess hook = refresh_endpoint_access_slot().get()) hook(server, config);
}

}  // namespace tova::automation
