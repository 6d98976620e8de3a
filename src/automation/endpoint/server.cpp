// Placeholder until the server lands (owner: server).
#include "automation/endpoint/server.h"

namespace tova::automation {

void install_endpoint_refresh_hook() {}

}  // namespace tova::automation
