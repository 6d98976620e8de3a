// The window host's hides, as a screen grab that takes own windows off the screen needs them. On
// X11 a root grab cannot leave windows out: they are unmapped, grabbed around and mapped back. A
// window the host hides meanwhile (the recording heads-up window hidden on capture, say) must not
// be mapped back: it would be on screen while the host holds it hidden.
//
// The host hides through `hide`; the grab takes a `mark` before it looks at its windows and maps
// them back through `map_back`. Both run under one lock, so a hide either reached the window system
// before the grab looked, or is seen when the grab maps back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tova {

// Without a compositor a window taken off the screen leaves its pixels there until the clients
// beneath repaint what it covered: a root grab waits this long after hiding own windows.
inline constexpr std::chrono::milliseconds kOwnWindowRepaint{60};

class HostWindowHides {
 public:
  // Runs `hide_window` as the host's hide of the window numbered `window`. It must return only once
  // the window system has carried the hide out. It may hide further windows through `hide`.
  void hide(std::uint32_t window, const std::function<void()>& hide_window);

  // Where the hides stand now.
  std::uint64_t mark() const;

  // When the last hide had been carried out; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_hide_time() const;

  // Calls `map` with those of `windows` that the host did not hide since `mark`, in their order (not
  // at all when none is left). The requests `map` makes must be carried out when it returns.
  void map_back(const std::vector<std::uint32_t>& windows, std::uint64_t mark,
                const std::function<void(const std::vector<std::uint32_t>&)>& map) const;

 private:
  // A grab lasts well under a second: older hides matter to none, and the list stays short.
  static constexpr std::size_t kRemembered = 256;

  mutable std::recursive_mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::map<std::uint32_t, std::uint64_t> last_hide_;  // window → sequence of its last hide
  std::optional<std::chrono::steady_clock::time_point> last_hide_at_;
};

// The hides of this process's window host.
HostWindowHides& host_window_hides();

}  // namespace tova
