// What a live-text update shares with the automation server, which sits above LAN sync: the
// mutex, the send order and the counters of the automation's managed state, whose settings
// decide whether text goes out as the user types.
#pragma once

#include <cstdint>

#include "core/poison.h"
#include "core/result.h"

namespace tova::lan_sync {

// The automation's device-transfer settings as far as live text reads them.
struct AutomationTransferSettings {
  bool realtime_text_enabled = true;
};

// The live-text face of the automation's managed state (AutomationState, which the automation
// module builds on it and registers under this type as well). A poisoned mutex or send lock
// answers "TRANSFER_STATE_UNAVAILABLE".
struct LiveTextSendState {
  LiveTextSendState() = default;
  LiveTextSendState(const LiveTextSendState&) = delete;
  LiveTextSendState& operator=(const LiveTextSendState&) = delete;
  virtual ~LiveTextSendState() = default;

  // With `mutex` held: the AI-access settings of the current configuration folder (a change of
  // folder raises `automation_version`). The defaults where no automation stands behind it.
  virtual Result<AutomationTransferSettings> load_transfer_settings() { return AutomationTransferSettings{}; }

  PoisonMutex mutex;
  // Held by a live-text send from issuing its version to the end of its delivery, so sends reach
  // the hub in version order; taken before `mutex`.
  PoisonMutex send_lock;
  // Counter of automation-side changes (a new configuration folder, an AI-written editor input);
  // the UI hands it back as `automationVersion`. Only ever raised by 1. Guarded by `mutex`.
  std::uint64_t automation_version = 0;
  // The last time stamp handed out for device-transfer text. Guarded by `mutex`.
  std::uint64_t last_timestamp_ms = 0;
};

}  // namespace tova::lan_sync
