#include "ai_assistant/turns/stop_signal.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace tova::ai_assistant {

namespace stop_signal_detail {

// One on_change registration. Its own lock is held while its callback runs, so dropping the handle
// waits for a call under way and no call starts afterwards: the callback may refer to objects that
// end with the handle (a provider call's interrupt). Recursive, so a callback may drop its own
// handle.
struct StopSignalWatcher {
  explicit StopSignalWatcher(std::function<void()> fn) : wake(std::move(fn)) {}
  std::recursive_mutex call_mutex;
  bool active = true;  // guarded by call_mutex
  std::function<void()> wake;
};

}  // namespace stop_signal_detail

using stop_signal_detail::StopSignalWatcher;

struct TurnStopChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint8_t value = kNoStopReason;
  std::uint64_t version = 0;
  bool closed = false;
  std::list<std::shared_ptr<StopSignalWatcher>> watchers;

  // Raises the version and wakes the waiters; the caller holds `mutex` and passes it in. The
  // callbacks run after the lock is given up, so one may read the signal.
  void announce(std::unique_lock<std::mutex>& lock) {
    ++version;
    std::vector<std::shared_ptr<StopSignalWatcher>> to_wake(watchers.begin(), watchers.end());
    lock.unlock();
    changed.notify_all();
    for (const auto& watcher : to_wake) {
      std::lock_guard call(watcher->call_mutex);
      if (watcher->active && watcher->wake) watcher->wake();
    }
  }

  void close() {
    std::unique_lock lock(mutex);
    if (closed) return;
    closed = true;
    announce(lock);
  }
};

std::string_view stop_reason_code(TurnStopReason reason) {
  switch (reason) {
    case TurnStopReason::UserStopped:
      return "AI_ASSISTANT_USER_STOPPED";
    case TurnStopReason::AccessChanged:
      return "AI_ASSISTANT_ACCESS_CHANGED";
    case TurnStopReason::AssistantDisabled:
      return "AI_ASSISTANT_STOP_DISABLED";
    case TurnStopReason::Interrupted:
      return "AI_STREAM_INTERRUPTED";
  }
  // Only the four reasons are ever stored; anything else is read as an interruption.
  return "AI_STREAM_INTERRUPTED";
}

TurnStopSender::TurnStopSender(std::shared_ptr<TurnStopChannel> channel) : channel_(std::move(channel)) {}

TurnStopSender::~TurnStopSender() {
  if (channel_) channel_->close();
}

TurnStopSender::TurnStopSender(TurnStopSender&& other) noexcept : channel_(std::move(other.channel_)) {}

TurnStopSender& TurnStopSender::operator=(TurnStopSender&& other) noexcept {
  if (this != &other) {
    // The end given up here is dropped like any other: its channel closes.
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

bool TurnStopSender::set(TurnStopReason reason) const {
  if (!channel_) return false;
  std::unique_lock lock(channel_->mutex);
  if (channel_->value != kNoStopReason) return false;
  channel_->value = static_cast<std::uint8_t>(reason);
  channel_->announce(lock);
  return true;
}

TurnStopReceiver::TurnStopReceiver(std::shared_ptr<TurnStopChannel> channel) : channel_(std::move(channel)) {}

std::optional<TurnStopReason> TurnStopReceiver::reason() const {
  if (!channel_) return std::nullopt;
  std::lock_guard lock(channel_->mutex);
  if (channel_->value == kNoStopReason) return std::nullopt;
  return static_cast<TurnStopReason>(channel_->value);
}

bool TurnStopReceiver::closed() const {
  // A receiver that was never connected has no sender that could still be waiting to stop it.
  if (!channel_) return true;
  std::lock_guard lock(channel_->mutex);
  return channel_->closed;
}

std::uint64_t TurnStopReceiver::version() const {
  if (!channel_) return 0;
  std::lock_guard lock(channel_->mutex);
  return channel_->version;
}

std::uint64_t TurnStopReceiver::wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  // Nothing can ever change an unconnected signal; waiting on it would only delay the caller.
  if (!channel_) return 0;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait_for(lock, timeout, [&] { return channel_->version != seen; });
  return channel_->version;
}

std::shared_ptr<void> TurnStopReceiver::on_change(std::function<void()> wake) const {
  if (!channel_) return nullptr;
  auto watcher = std::make_shared<StopSignalWatcher>(std::move(wake));
  std::list<std::shared_ptr<StopSignalWatcher>>::iterator position;
  {
    std::lock_guard lock(channel_->mutex);
    position = channel_->watchers.insert(channel_->watchers.end(), watcher);
  }
  // The handle keeps the channel alive so that it can take its registration out again.
  return std::shared_ptr<void>(watcher.get(), [channel = channel_, watcher, position](void*) {
    {
      std::lock_guard lock(channel->mutex);
      channel->watchers.erase(position);
    }
    std::lock_guard call(watcher->call_mutex);
    watcher->active = false;
  });
}

TurnStopSignal make_turn_stop_signal() {
  auto channel = std::make_shared<TurnStopChannel>();
  return TurnStopSignal{TurnStopSender(channel), TurnStopReceiver(channel)};
}

}  // namespace tova::ai_assistant
