#include "lan_sync/session/live_text_state.h"

#include <utility>

namespace tova::lan_sync {

std::shared_ptr<LiveTextState> new_live_text_state(SyncStopFlag stop, LiveTextEndpoint endpoint) {
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<LiveTextState>(std::move(stop), std::move(endpoint));
}

}  // namespace tova::lan_sync
