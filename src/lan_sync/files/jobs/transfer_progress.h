// Following and steering a device transfer by its request id: pause, resume and cancel (asked of
// the hub, then applied to the job's control and the entry), and the progress poll, which merges
// the hub's receipts into the entry and is what moves a "receiving" transfer on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/model/response.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

struct LanSession;

// Pause or resume (`paused`, false) and cancel (false, true) of one request id, serialised by its
// control's lock. A complete entry succeeds without asking the hub; a cancelled control refuses a
// pause or resume with "SYNC_TRANSFER_CANCELLED"; the hub's refusal changes nothing here.
Status<> control_lan_file_transfer(LanSession& session, const std::string& request_id, bool paused, bool cancel);

// The receipts of `reply` with what the entry already knew: per peer the larger byte count, and a
// receipt once complete stays complete with no error. The reply's order.
std::vector<FileReceipt> merge_transfer_receipts(const std::vector<FileReceipt>& known,
                                                 const std::vector<FileReceipt>& reply);

// The entry of `request_id` as the progress shows it, nothing without one. A "receiving" entry is
// first brought up to date from the hub's file status (failed with the query's error when that
// fails); "SYNC_FILE_NOT_READY" when the entry vanished meanwhile.
Result<std::optional<LanFileTransferProgress>> poll_transfer_progress(LanSession& session,
                                                                      const std::string& request_id);

// The progress hook: the running session's checks, then `poll_transfer_progress`.
Result<std::optional<LanFileTransferProgress>> read_lan_file_transfer_progress(const std::shared_ptr<LanSyncState>& lan,
                                                                               const std::string& local_peer_id,
                                                                               const std::string& request_id);

}  // namespace tova::lan_sync
