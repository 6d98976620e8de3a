#include "lan_sync/session/session_handle.h"

namespace tova::lan_sync {

std::uint64_t next_lan_session_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

bool has_active_lan_transfers(LanSessionShared& shared) {
  PoisonLock lock(shared.transfer_mutex);
  return shared.active_transfers > 0 || shared.active_deliveries > 0;
}

}  // namespace tova::lan_sync
