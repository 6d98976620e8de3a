// The file-transfer layer behind the device-transfer commands: the job that sends a file or
// queues a record on the running session, and the progress reader of its job table. Both come
// with the file-transfer subsystem; until it is installed they answer that it is not part of
// this build. They are called only after the commands' own checks have passed (request id,
// running session, local peer id, targets), with the same arguments the commands received.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hook_slot.h"
#include "core/result.h"
#include "lan_sync/local/transfer_records.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

// Sends `item` to `targets` under `request_id`: nothing on success, or the error text.
using RunDeviceTransfer =
    std::function<Status<>(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                           const DeviceTransferItem& item, const std::vector<std::string>& targets,
                           const std::string& request_id)>;
// The progress of the job under `request_id`, nothing when there is none, or the error text.
using ReadLanFileTransferProgress = std::function<Result<std::optional<LanFileTransferProgress>>(
    const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id, const std::string& request_id)>;

HookSlot<RunDeviceTransfer>& run_device_transfer_slot();
HookSlot<ReadLanFileTransferProgress>& lan_file_transfer_progress_slot();
// An empty function puts the not-built answer back.
void set_run_device_transfer_hook(RunDeviceTransfer hook);
void set_lan_file_transfer_progress_hook(ReadLanFileTransferProgress hook);

// The installed hook, or the answer "LAN file transfer is not part of this build".
Status<> call_run_device_transfer(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                                  const DeviceTransferItem& item, const std::vector<std::string>& targets,
                                  const std::string& request_id);
Result<std::optional<LanFileTransferProgress>> call_lan_file_transfer_progress(const std::shared_ptr<LanSyncState>& lan,
                                                                               const std::string& local_peer_id,
                                                                               const std::string& request_id);

}  // namespace tova::lan_sync
