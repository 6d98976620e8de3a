#include "lan_sync/session/transfer_activity.h"

#include <memory>

#include "commands/managed_state.h"
#include "lan_sync/session/transfer_table.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/session/storage_session.h"
#include "core/poison.h"

namespace tova {

bool lan_transfer_in_progress(bool active, std::string_view phase) {
  return active || phase == "sending" || phase == "preparing" || phase == "receiving";
}

bool lan_delivery_in_progress(std::string_view phase) { return phase == "receiving" || phase == "pending"; }

}  // namespace tova

namespace tova::lan_sync {
namespace {

// A queue that cannot be read safely may hold work: it counts as busy.
template <typename Queue>
bool queue_busy(PoisonMutex& mutex, const Queue& queue) {
  PoisonLock lock(mutex);
  return mutex.poisoned() || !queue.empty();
}

bool outgoing_busy(TransferTable& table) {
  PoisonLock lock(table.mutex);
  if (table.mutex.poisoned()) return true;
  for (const auto& [id, entry] : table.entries) {
    if (lan_transfer_in_progress(entry.running, entry.phase)) return true;
  }
  return false;
}

bool incoming_busy(LanSession& session) {
  PoisonLock lock(session.incoming_mutex);
  if (session.incoming_mutex.poisoned()) return true;
  for (const auto& [key, transfer] : session.incoming) {
    if (lan_delivery_in_progress(transfer.phase)) return true;
  }
  return false;
}

}  // namespace

bool lan_session_file_work_in_progress(LanSession& session) {
  if (queue_busy(session.file_jobs_mutex, session.file_jobs)) return true;
  if (queue_busy(session.file_changes_mutex, session.file_changes)) return true;
  if (session.transfers && outgoing_busy(*session.transfers)) return true;
  return incoming_busy(session);
}

bool lan_sync_transfers_running(const StateRegistry& states) {
  const std::shared_ptr<LanSyncState> lan = states.try_get<LanSyncState>();
  if (!lan || !lan->session) return false;
  std::shared_ptr<LanSessionShared> shared;
  {
    SessionSlot& slot = *lan->session;
    PoisonLock lock(slot.mutex);
    if (slot.mutex.poisoned()) return true;
    if (!slot.handle || slot.handle->stop_requested()) return false;
    shared = slot.handle->shared();
  }
  // Read outside the slot's lock: the tables have locks of their own.
  return shared && has_active_lan_transfers(*shared);
}

}  // namespace tova::lan_sync
