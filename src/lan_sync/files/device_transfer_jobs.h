// The file-transfer jobs behind the device-transfer commands: the job that sends a file or queues
// a record on the running session, and the progress reader of its job table. They are called only
// after the commands' own checks have passed (request id, running session, local peer id,
// targets), with the same arguments the commands received. The commands and run_device_transfer
// use the job table's own (lan_device_transfer_jobs()); tests give theirs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/local/transfer_records.h"

namespace tova {
struct LanSyncState;
}

namespace tova::lan_sync {

class DeviceTransferJobs {
 public:
  virtual ~DeviceTransferJobs() = default;
  // Sends `item` to `targets` under `request_id`: nothing on success, or the error text.
  virtual Status<> run(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                       const DeviceTransferItem& item, const std::vector<std::string>& targets,
                       const std::string& request_id) const = 0;
  // The progress of the job under `request_id`, nothing when there is none, or the error text.
  virtual Result<std::optional<LanFileTransferProgress>> progress(const std::shared_ptr<LanSyncState>& lan,
                                                                  const std::string& local_peer_id,
                                                                  const std::string& request_id) const = 0;
};

// run_lan_device_transfer and read_lan_file_transfer_progress (files/jobs/).
const DeviceTransferJobs& lan_device_transfer_jobs();

}  // namespace tova::lan_sync
