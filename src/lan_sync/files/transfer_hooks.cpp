/*
 * Keeps two process-wide slots through which a file-transfer implementation can be plugged in at
 * run time. The setters fill a slot, and the call functions fetch its hook and forward their
 * arguments unchanged, or answer with an error naming the subsystem while the slot is empty.
 */
#include "lan_sync/files/transfer_hooks.h"

#include <utility>

#include "lan_sync/command_support.h"

namespace tova::lan_sync {
namespace {
constexpr std::string_view kFileTransferSubsystem = "LAN file transfer";
}

// A function-local static is built on first use, so a hook can be installed during static
// initialization of another source file.
HookSlot<RunDeviceTransfer>& run_device_transfer_slot() {
  static HookSlot<RunDeviceTransfer> slot;
  return slot;
}

HookSlot<ReadLanFileTransferProgress>& lan_file_transfer_progress_slot() {
  static HookSlot<ReadLanFileTransferProgress> slot;
  return slot;
}

void set_run_device_transfer_hook(RunDeviceTransfer hook) { run_device_transfer_slot().set(std::move(hook)); }

void set_lan_file_transfer_progress_hook(ReadLanFileTransferProgress hook) {
  lan_file_transfer_progress_slot().set(std::move(hook));
}

Status<> call_run_device_transfer(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                                  const DeviceTransferItem& item, const std::vector<std::string>& targets,
                                  const std::string& request_id) {
  // The hook is held in a local, so the function tested is the one called even if the slot is set
  // again in between.
  auto hook = run_device_transfer_slot().get();
  if (!hook) return err(not_part_of_this_build(kFileTransferSubsystem));
  return hook(lan, local_peer_id, item, targets, request_id);
}

Result<std::optional<LanFileTransferProgress>> call_lan_file_transfer_progress(const std::shared_ptr<LanSyncState>& lan,
                                                                               const std::string& local_peer_id,
                                                                               const std::string& request_id) {
  auto hook = lan_file_transfer_progress_slot().get();
  if (!hook) return err(not_part_of_this_build(kFileTransferSubsystem));
  return hook(lan, local_peer_id, request_id);
}

}  // namespace tova::lan_sync
