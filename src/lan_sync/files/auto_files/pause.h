// Waiting out a paused outgoing transfer: the caller's control may be paused, resumed or
// cancelled at any time by the pause and cancel commands, and the session may stop meanwhile.
#pragma once

#include <atomic>
#include <chrono>

#include "core/result.h"

namespace tova::lan_sync {

struct TransferControl;

// How often a paused transfer looks at its control and the session's stop flag again.
inline constexpr std::chrono::milliseconds kTransferPausePoll{50};

// Returns once the control is not paused: "SYNC_STOPPED" as soon as `stopped` is set,
// "SYNC_TRANSFER_CANCELLED" as soon as the control is cancelled (both checked before the pause,
// so a stopped or cancelled transfer never waits).
Status<> wait_while_transfer_paused(const TransferControl& control, const std::atomic<bool>& stopped);

}  // namespace tova::lan_sync
