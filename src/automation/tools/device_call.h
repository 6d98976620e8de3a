// One device-road tool call as its flows see it: the application (its states and the runtime whose
// blocking pool runs the file senders), the automation state, the store, the LAN services and the
// call's request fingerprint. Built by the executor after its preamble.
#pragma once

#include <memory>
#include <string>

#include "automation/app_handle.h"

namespace tova {
struct AutomationState;
class StorageState;
}  // namespace tova

namespace tova::automation {

class DeviceTransferServices;

struct DeviceToolCall {
  AppHandle app;
  std::shared_ptr<AutomationState> automation;  // never null
  std::shared_ptr<StorageState> storage;        // null when the store is not open
  std::shared_ptr<DeviceTransferServices> services;  // never null
  std::string fingerprint;  // request_fingerprint(tool, arguments as received)
};

}  // namespace tova::automation
