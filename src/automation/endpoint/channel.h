// The shared state of one tool-list channel: the latest snapshot under a reader-writer lock, its
// version, the closed flag and the wake-ups of waiting receivers. Light: no Asio here; the
// asynchronous wait over it is endpoint/channel_wait.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "automation/endpoint/snapshot.h"

namespace tova::automation::endpoint {

class ToolListChannel {
 public:
  explicit ToolListChannel(EndpointSnapshot initial) : value_(std::move(initial)) {}
  ToolListChannel(const ToolListChannel&) = delete;
  ToolListChannel& operator=(const ToolListChannel&) = delete;

  // Compares under the exclusive lock (port, token in constant time, tools pair by pair) and
  // replaces only on a difference; then advances the version and wakes every waiter. True when
  // it replaced. A closed channel takes nothing.
  bool publish(EndpointSnapshot snapshot);
  // Marks the channel closed and wakes every waiter; a second call does nothing.
  void close();

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // A copy of the value and the version it belongs to, under the shared lock.
  std::pair<EndpointSnapshot, std::uint64_t> read() const;
  // Calls `visit(const EndpointSnapshot&)` under the shared lock without copying the value;
  // answers the version that was visited.
  template <typename Visit>
  std::uint64_t visit(Visit&& visitor) const {
    std::shared_lock lock(value_mutex_);
    visitor(static_cast<const EndpointSnapshot&>(value_));
    return version_.load(std::memory_order_acquire);
  }

  // Registers `wake` to be called once, on the publishing or closing thread and outside every lock
  // of the channel, at the next change or at close. None (and `wake` is dropped uncalled) when the
  // version is already newer than `seen` or the channel is closed: the caller need not wait.
  using Waker = std::function<void()>;
  std::optional<std::uint64_t> add_waiter(std::uint64_t seen, Waker wake);
  // Forgets a waiter that no longer waits (its wait was cancelled); unknown ids are ignored.
  void remove_waiter(std::uint64_t id);
  // How many waiters are registered (a cancelled wait leaves none behind).
  std::size_t waiter_count() const;

 private:
  void wake_all();

  mutable std::shared_mutex value_mutex_;
  EndpointSnapshot value_;
  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> closed_{false};

  mutable std::mutex waiters_mutex_;
  std::uint64_t next_waiter_ = 1;
  std::map<std::uint64_t, Waker> waiters_;
};

}  // namespace tova::automation::endpoint
