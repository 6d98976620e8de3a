// The flag a committed local change raises, so that a running LAN session (a module above the
// record writers) wakes and offers it.
#pragma once

#include <atomic>
#include <memory>

namespace tova {

// Registered with LAN sync's state, which shares it with its session; the session swaps it back to
// false when it looks.
struct LocalChangeFlag {
  std::atomic<bool> raised{false};
};

// Raises the flag when it is registered (after a committed local change).
inline void mark_lan_local_change(const std::shared_ptr<LocalChangeFlag>& flag) {
  if (flag) flag->raised.store(true);  // sequentially consistent
}

}  // namespace tova
