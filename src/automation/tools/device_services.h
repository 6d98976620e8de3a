// What the device tools ask of LAN sync, behind one interface: the status copy, the live-text
// update, the check that a local file can be sent, the hand-over of one file to the running
// session, a transfer's progress and its cancellation. The application's implementation calls the
// LAN sync services; in-process tests script a session with a twin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/local/transfer_records.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
class StateRegistry;
}

namespace tova::automation {

class DeviceTransferServices {
 public:
  virtual ~DeviceTransferServices() = default;

  // A copy of the LAN sync status taken under its lock (the status of a stopped device when LAN
  // sync is not set up).
  virtual lan_sync::LanSyncStatus status_snapshot() = 0;

  // Sends `text` as a live-text update to `device_ids` through the session of `local_peer_id`
  // under `version`: the version the session reports back, none when it reports none, or the
  // error text ("SYNC_INVALID_DATA", "SYNC_STATE_UNAVAILABLE", "SYNC_NOT_RUNNING", "SYNC_STOPPED",
  // "SYNC_INVALID_RESPONSE", ...).
  virtual Result<std::optional<std::uint64_t>> apply_live_text(const std::string& local_peer_id,
                                                               const std::string& text,
                                                               const std::vector<std::string>& device_ids,
                                                               std::uint64_t version) = 0;

  // Whether the local file at `path` can be sent: "SYNC_FILE_UNAVAILABLE", "SYNC_FILE_NOT_REGULAR",
  // "SYNC_FILE_INVALID".
  virtual Status<> describe_local_file(const std::string& path) = 0;

  // Starts the transfer of the file at `path` to `device_ids` under `transfer_id` in the session of
  // `local_peer_id` and waits for the session's answer (at most 30 s: "SYNC_TIMEOUT").
  virtual Status<> run_device_transfer(const std::string& local_peer_id, const std::string& path,
                                       const std::vector<std::string>& device_ids,
                                       const std::string& transfer_id) = 0;

  // The progress record of one transfer, none when none is known, or the error text
  // ("SYNC_STATE_UNAVAILABLE", "SYNC_NOT_RUNNING", "SYNC_FILE_NOT_READY", "SYNC_SESSION_EXPIRED").
  virtual Result<std::optional<lan_sync::LanFileTransferProgress>> transfer_progress(
      const std::string& local_peer_id, const std::string& transfer_id) = 0;

  // Cancels one transfer: the running session's transfer table for `local_peer_id`
  // ("SYNC_STATE_UNAVAILABLE", "SYNC_NOT_RUNNING", "SYNC_SESSION_EXPIRED"), then its cancel with
  // pause off (the user interface's cancel).
  virtual Status<> cancel_transfer(const std::string& local_peer_id, const std::string& transfer_id) = 0;
};

// The implementation over the application's LAN sync state (looked up in `states` at each call, so
// a LAN state registered later is found). Without one every session call answers
// "SYNC_NOT_RUNNING" and the status is that of a stopped device.
std::shared_ptr<DeviceTransferServices> lan_device_transfer_services(StateRegistry& states);

// The services the device tools use: the installed ones (tests), else lan_device_transfer_services.
std::shared_ptr<DeviceTransferServices> device_transfer_services(StateRegistry& states);
// Installs `services` for every later device tool call; null puts the LAN implementation back.
void set_device_transfer_services(std::shared_ptr<DeviceTransferServices> services);

}  // namespace tova::automation
