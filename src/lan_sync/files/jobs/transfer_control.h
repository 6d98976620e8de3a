// The steering of one outgoing device transfer, shared by the job that sends it and the pause,
// resume and cancel commands. One control per request id, kept in the session's transfer table
// for the life of the session.
#pragma once

#include <atomic>

#include "core/poison.h"

namespace tova::lan_sync {

struct TransferControl {
  // Serialises the control operations on one request id (held across their network request).
  PoisonMutex mutex;
  // The job stops at its next pause check while this is set.
  std::atomic<bool> paused{false};
  // Once set never cleared: a cancelled request id stays cancelled for the session.
  std::atomic<bool> cancelled{false};
};

}  // namespace tova::lan_sync
