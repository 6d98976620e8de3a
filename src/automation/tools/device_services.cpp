#include "automation/tools/device_services.h"

#include <utility>

#include "commands/managed_state.h"
#include "core/hook_slot.h"
#include "lan_sync/codes.h"
#include "lan_sync/data/live/commands.h"
#include "lan_sync/files/jobs/transfer_jobs.h"
#include "lan_sync/files/jobs/transfer_progress.h"
#include "lan_sync/files/transfer_commands.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/local/transfer_file.h"

namespace tova::automation {

namespace {

class LanDeviceTransferServices final : public DeviceTransferServices {
 public:
  explicit LanDeviceTransferServices(StateRegistry& states) : states_(states) {}

  lan_sync::LanSyncStatus status_snapshot() override {
    const std::shared_ptr<LanSyncState> lan = states_.try_get<LanSyncState>();
    if (!lan || !lan->status) return lan_sync::LanSyncStatus{};
    return lan_sync::lan_sync_status_snapshot(*lan->status);
  }

  Result<std::optional<std::uint64_t>> apply_live_text(const std::string& local_peer_id, const std::string& text,
                                                       const std::vector<std::string>& device_ids,
                                                       std::uint64_t version) override {
    const std::shared_ptr<LanSyncState> lan = states_.try_get<LanSyncState>();
    if (!lan) return err(std::string(lan_sync::kSyncStateUnavailable));
    TOVA_TRY(const std::uint64_t echoed, lan_sync::apply_lan_live_text(*lan, local_peer_id, text, device_ids, version));
    return std::optional<std::uint64_t>(echoed);
  }

  Status<> describe_local_file(const std::string& path) override {
    TOVA_CHECK(lan_sync::describe_local_sync_file(path));
    return ok_status();
  }

  Status<> run_device_transfer(const std::string& local_peer_id, const std::string& path,
                               const std::vector<std::string>& device_ids, const std::string& transfer_id) override {
    const std::shared_ptr<LanSyncState> lan = states_.try_get<LanSyncState>();
    if (!lan) return err(std::string(lan_sync::kSyncNotRunning));
    return lan_sync::run_device_transfer(lan, local_peer_id, lan_sync::DeviceTransferItem(path), device_ids,
                                         transfer_id);
  }

  Result<std::optional<lan_sync::LanFileTransferProgress>> transfer_progress(const std::string& local_peer_id,
                                                                             const std::string& transfer_id) override {
    const std::shared_ptr<LanSyncState> lan = states_.try_get<LanSyncState>();
    if (!lan) return err(std::string(lan_sync::kSyncNotRunning));
    return lan_sync::lan_file_transfer_progress(lan, local_peer_id, transfer_id);
  }

  Status<> cancel_transfer(const std::string& local_peer_id, const std::string& transfer_id) override {
    const std::shared_ptr<LanSyncState> lan = states_.try_get<LanSyncState>();
    if (!lan) return err(std::string(lan_sync::kSyncNotRunning));
    TOVA_TRY(const std::shared_ptr<lan_sync::LanSession> session, lan_sync::running_transfer_session(*lan, local_peer_id));
    return lan_sync::control_lan_file_transfer(*session, transfer_id, /*paused=*/false, /*cancel=*/true);
  }

 private:
  StateRegistry& states_;
};

HookSlot<std::shared_ptr<DeviceTransferServices>>& installed_services() {
  static HookSlot<std::shared_ptr<DeviceTransferServices>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<DeviceTransferServices> lan_device_transfer_services(StateRegistry& states) {
  return std::make_shared<LanDeviceTransferServices>(states);
}

std::shared_ptr<DeviceTransferServices> device_transfer_services(StateRegistry& states) {
  if (std::shared_ptr<DeviceTransferServices> installed = installed_services().get()) return installed;
  return lan_device_transfer_services(states);
}

void set_device_transfer_services(std::shared_ptr<DeviceTransferServices> services) {
  installed_services().set(std::move(services));
}

}  // namespace tova::automation
