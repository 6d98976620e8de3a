#include "lan_sync/session/live_text_state.h"

#include <utility>

#include "core/hook_slot.h"

namespace tova::lan_sync {

namespace {

HookSlot<LiveTextThreadStarter>& starter_slot() {
  static HookSlot<LiveTextThreadStarter> slot;
  return slot;
}

}  // namespace

std::shared_ptr<LiveTextState> new_live_text_state(SyncStopFlag stop, LiveTextEndpoint endpoint) {
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<LiveTextState>(std::move(stop), std::move(endpoint));
}

void set_live_text_thread_starter(LiveTextThreadStarter starter) { starter_slot().set(std::move(starter)); }

std::thread start_live_text_thread(LiveTextThreadContext context) {
  const LiveTextThreadStarter starter = starter_slot().get();
  if (!starter || !context.live) return {};
  return starter(std::move(context));
}

}  // namespace tova::lan_sync
