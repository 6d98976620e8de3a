#include "lan_sync/session/transfer_jobs_slot.h"

#include <utility>

#include "lan_sync/lan_state.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

void publish_file_transfer_jobs(LanSyncState& lan, std::shared_ptr<LanSession> session) {
  if (!lan.file_transfers) return;
  FileTransferState& state = *lan.file_transfers;
  std::shared_ptr<FileTransferJobs> earlier;
  {
    PoisonLock lock(state.mutex);
    // Replaced whole, so a poisoned slot holds the new session's handle afterwards.
    earlier = std::exchange(state.jobs, std::make_shared<FileTransferJobs>(FileTransferJobs{std::move(session)}));
  }
  // The earlier session goes (if this was its last holder) outside the lock.
  earlier.reset();
}

std::shared_ptr<LanSession> file_transfer_session(LanSyncState& lan, std::uint64_t session_number) {
  if (!lan.file_transfers) return nullptr;
  FileTransferState& state = *lan.file_transfers;
  PoisonLock lock(state.mutex);
  if (state.mutex.poisoned() || !state.jobs || !state.jobs->session) return nullptr;
  if (state.jobs->session->session_number != session_number) return nullptr;
  return state.jobs->session;
}

}  // namespace tova::lan_sync
