/*
 * Changes the device name in a fixed order: validate, take the control lock, refuse while
 * connected or hosting, save the file, then publish the name in the status. Each step returns
 * early on failure, so the status changes only after the name is on disk.
 */
#include "lan_sync/session/rename.h"

#include <string>

#include "lan_sync/lan_state.h"
#include "lan_sync/codes.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/status/device_name.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/lan_file.h"
#include "storage/config_dir_pointer.h"

namespace tova::lan_sync {

Status<> apply_lan_device_name(LanSyncState& lan, std::string_view device_name) {
  const std::optional<std::string> name = validated_device_name(device_name);
  if (!name) return err(kSyncInvalidDeviceName);

  // Held to the end, so no session can start between the check and the new name in the status.
  PoisonLock control(*lan.control);
  if (lan.control->poisoned()) return err(kSyncStateUnavailable);
  // A snapshot is enough here because the control lock keeps a session from starting afterwards.
  const LanSyncStatus current = lan_sync_status_snapshot(*lan.status);
  if (current.state == kLanStateConnected || current.state == kLanStateHosting) return err(kSyncAlreadyRunning);

  TOVA_TRY(const std::filesystem::path dir, ensure_config_dir());
  auto saved = replace_lan_file(dir / kDeviceNameFileName, ".lan-device-name-", *name);
  if (!saved) {
    if (saved.error() == LanFileWriteFailure::Random) return err(kSyncRandomFailed);
    return err(kSyncDeviceNameSaveFailed);
  }
  // The validated name is published, the same text that was saved, not the raw argument.
  update_and_emit_lan_sync_status(*lan.status, [&](LanSyncStatus& status) { status.device_name = *name; });
  return ok_status();
}

}  // namespace tova::lan_sync
