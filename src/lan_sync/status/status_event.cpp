#include "lan_sync/status/status_event.h"

#include "core/events.h"

namespace tova::lan_sync {

void emit_lan_sync_status(const LanSyncStatus& status) {
  events().emit_to("main", kLanSyncStatusEvent, json::encode(status));
}

void update_and_emit_lan_sync_status(LanSyncStatusHandle& handle, const std::function<void(LanSyncStatus&)>& change) {
  LanSyncStatus copy;
  {
    // Taken over when poisoned: the record is rewritten field by field, never left half-built.
    PoisonLock lock(handle.mutex);
    change(handle.status);
    keep_sending_load_error(handle);
    copy = handle.status;
  }
  emit_lan_sync_status(copy);
}

}  // namespace tova::lan_sync
