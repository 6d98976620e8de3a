#include "lan_sync/data/live/install.h"

#include <thread>
#include <utility>

#include "lan_sync/data/live/hub_poll.h"
#include "lan_sync/data/live/sync_thread.h"
#include "lan_sync/hub/member_request.h"

namespace tova::lan_sync {

void install_lan_live_text() {
  set_live_text_poll_handler(collect_live_text_updates);
  set_live_text_thread_starter(
      [](LiveTextThreadContext context) { return std::thread(run_live_text_sync, std::move(context)); });
}

}  // namespace tova::lan_sync
