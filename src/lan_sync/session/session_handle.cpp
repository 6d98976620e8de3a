/*
 * Numbers sessions from a process-wide atomic counter and tells whether a session still has file
 * work.
 */
#include "lan_sync/session/session_handle.h"

#include "lan_sync/session/transfer_activity.h"
#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

std::uint64_t next_lan_session_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

bool has_active_lan_transfers(LanSessionShared& shared) {
  {
    // Locked only for the counts, so this mutex is free again before the file tables are examined.
    PoisonLock lock(shared.transfer_mutex);
    if (shared.active_transfers > 0 || shared.active_deliveries > 0) return true;
  }
  // A plain shared state without the full session's tables gives null here, and the answer is
  // false.
  auto* session = dynamic_cast<LanSession*>(&shared);
  return session && lan_session_file_work_in_progress(*session);
}

}  // namespace tova::lan_sync
