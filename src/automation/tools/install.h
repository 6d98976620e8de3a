// Puts the tool executor into the automation server: the protocol's tools/call hook and the
// hook that empties the request tables when the configuration folder changes.
#pragma once

namespace tova::automation {

// Idempotent; called once at command registration.
void install_automation_tools();

}  // namespace tova::automation
