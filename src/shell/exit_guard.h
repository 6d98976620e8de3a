// The quit guard's managed state (shell/quit_guard.h).
#pragma once

#include <cstdint>
#include <mutex>

namespace tova {

// The quit guard's conversation with the main window. One lock over the three fields; it is never
// held while an event is emitted, another lock is taken or a dialog is shown.
struct ExitGuard {
  std::mutex mutex;
  // The latest quit request's number: raised before each request is announced, never reused.
  std::uint64_t serial = 0;
  // A request is announced and not decided yet (answer, time-out or failed announcement).
  bool pending = false;
  // A decision is being carried out: the warning dialog is open, or the exit was asked for.
  bool resolving = false;
};

}  // namespace tova
