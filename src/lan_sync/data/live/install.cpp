/*
 * Registers the starter that runs the live-text poll loop on a new thread, which takes over the
 * context.
 */
#include "lan_sync/data/live/install.h"

#include <thread>
#include <utility>

#include "lan_sync/data/live/sync_thread.h"

namespace tova::lan_sync {

void install_lan_live_text() {
  set_live_text_thread_starter(
      [](LiveTextThreadContext context) { return std::thread(run_live_text_sync, std::move(context)); });
}

}  // namespace tova::lan_sync
