// A hook or set of hooks that start-up (or a test) installs and any thread reads; a read takes a
// copy, so a hook runs without the slot's lock held.
#pragma once

#include <mutex>
#include <utility>

namespace tova {

template <typename T>
class HookSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tova
