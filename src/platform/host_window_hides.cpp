/*
 * Numbers each hide from one rising counter, so comparing a window's last number with an earlier
 * mark tells whether the host hid it in between. Callbacks run with the lock held; it is
 * recursive, so a hide may nest another.
 */
#include "platform/host_window_hides.h"

#include <algorithm>

namespace tova {

void HostWindowHides::hide(std::uint32_t window, const std::function<void()>& hide_window) {
  std::lock_guard lock(mutex_);
  last_hide_[window] = ++sequence_;
  if (last_hide_.size() > kRemembered) {
    // The entry just written has the highest number, so it is never the one dropped.
    auto oldest = std::min_element(last_hide_.begin(), last_hide_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    last_hide_.erase(oldest);
  }
  hide_window();
  last_hide_at_ = std::chrono::steady_clock::now();
}

std::uint64_t HostWindowHides::mark() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::optional<std::chrono::steady_clock::time_point> HostWindowHides::last_hide_time() const {
  std::lock_guard lock(mutex_);
  return last_hide_at_;
}

void HostWindowHides::map_back(const std::vector<std::uint32_t>& windows, std::uint64_t mark,
                               const std::function<void(const std::vector<std::uint32_t>&)>& map) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> kept;
  for (std::uint32_t w : windows) {
    auto hidden = last_hide_.find(w);
    // With mark 5, a window last hidden as number 5 is mapped back; one hidden as number 6 is left
    // out.
    if (hidden == last_hide_.end() || hidden->second <= mark) kept.push_back(w);
  }
  if (!kept.empty()) map(kept);
}

HostWindowHides& host_window_hides() {
  static HostWindowHides hides;
  return hides;
}

}  // namespace tova
