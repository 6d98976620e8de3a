/*
 * Waits by polling atomic flags, so whoever pauses, resumes, cancels or stops need not wake this
 * thread, which notices at its next look, normally after about 50 ms.
 */
#include "lan_sync/files/auto_files/pause.h"

#include <thread>

#include "lan_sync/codes.h"
#include "lan_sync/files/jobs/transfer_control.h"

namespace tova::lan_sync {

Status<> wait_while_transfer_paused(const TransferControl& control, const std::atomic<bool>& stopped) {
  for (;;) {
    if (stopped.load()) return err(kSyncStopped);
    if (control.cancelled.load()) return err(kSyncTransferCancelled);
    if (!control.paused.load()) return ok_status();
    std::this_thread::sleep_for(kTransferPausePoll);
  }
}

}  // namespace tova::lan_sync
