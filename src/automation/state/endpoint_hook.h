// The running endpoint's refresh of its access values (token, port, tool list), which the endpoint
// installs when it exists. Settings changes call it while the state holds a `server`; the endpoint
// republishes only what differs from what it holds.
#pragma once

#include <functional>

#include "automation/config/model.h"

namespace tova::automation {

struct ServerHandle;

using RefreshEndpointAccess = std::function<void(ServerHandle& server, const Config& config)>;
void set_refresh_endpoint_access_hook(RefreshEndpointAccess hook);
// Calls the hook (nothing when none is installed). The caller holds the automation lock.
void refresh_endpoint_access(ServerHandle& server, const Config& config);

}  // namespace tova::automation
