/*
 * Implements a queue with many senders and one receiver, guarded by one mutex and one condition
 * variable. Senders are counted so that the last one to leave wakes a receiver waiting without a
 * deadline, and the receiver sets a flag on its way out so that later sends fail. Commands leave
 * in the order they were queued.
 */
#include "lan_sync/session/session_command.h"

#include <utility>

#include "lan_sync/codes.h"

namespace tova::lan_sync {

// Each sender holding a queue counts once in `senders`; copies come through here too, while a
// default-made sender has no queue and no count.
SessionCommandSender::SessionCommandSender(std::shared_ptr<detail::SessionCommandQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

SessionCommandSender::SessionCommandSender(const SessionCommandSender& other) : SessionCommandSender(other.queue_) {}

SessionCommandSender& SessionCommandSender::operator=(const SessionCommandSender& other) {
  if (this != &other) {
    // Gives up the old queue's count first; the temporary then counts itself on the new queue and
    // hands that count over by the move.
    release();
    *this = SessionCommandSender(other.queue_);
  }
  return *this;
}

// The count moves along with the pointer: `other` is left without a queue, so its destructor
// subtracts nothing.
SessionCommandSender::SessionCommandSender(SessionCommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}

SessionCommandSender& SessionCommandSender::operator=(SessionCommandSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SessionCommandSender::~SessionCommandSender() { release(); }

// Gives back this sender's count once; the reset at the end makes a second call do nothing.
void SessionCommandSender::release() {
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mutex);
    last = --queue_->senders == 0;
  }
  // The receiver learns that no command can come any more.
  if (last) queue_->cv.notify_all();
  queue_.reset();
}

Status<> SessionCommandSender::send(SessionCommand command) const {
  if (!queue_) return err(std::string(kSyncNotRunning));
  {
    std::lock_guard lock(queue_->mutex);
    // Checked under the same lock as the push, so no command can slip into the queue after the
    // receiver has emptied it.
    if (queue_->receiver_gone) return err(std::string(kSyncNotRunning));
    queue_->items.push_back(std::move(command));
  }
  queue_->cv.notify_one();
  return ok_status();
}

SessionCommandReceiver::SessionCommandReceiver(std::shared_ptr<detail::SessionCommandQueue> queue)
    : queue_(std::move(queue)) {}

SessionCommandReceiver::~SessionCommandReceiver() {
  if (!queue_) return;
  std::deque<SessionCommand> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    dropped.swap(queue_->items);
  }
  // `dropped` goes out of scope here, outside the lock: each reply closes unanswered.
}

std::optional<SessionCommand> SessionCommandReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mutex);
  // A channel without senders still waits out the deadline, so a loop polling it does not spin.
  queue_->cv.wait_until(lock, deadline, [&] { return !queue_->items.empty(); });
  if (queue_->items.empty()) return std::nullopt;
  SessionCommand command = std::move(queue_->items.front());
  queue_->items.pop_front();
  return command;
}

// Commands still queued are handed out even when every sender is gone; only an empty queue without
// senders ends the wait with nothing.
std::optional<SessionCommand> SessionCommandReceiver::receive() {
  std::unique_lock lock(queue_->mutex);
  queue_->cv.wait(lock, [&] { return !queue_->items.empty() || queue_->senders == 0; });
  if (queue_->items.empty()) return std::nullopt;
  SessionCommand command = std::move(queue_->items.front());
  queue_->items.pop_front();
  return command;
}

SessionCommandChannel make_session_command_channel() {
  auto queue = std::make_shared<detail::SessionCommandQueue>();
  return SessionCommandChannel{SessionCommandSender(queue), SessionCommandReceiver(queue)};
}

std::optional<SessionCommand> wait_session_command(SessionCommandReceiver& receiver) {
  const auto now = std::chrono::steady_clock::now();
  // Compared by subtracting from the maximum, since adding 100 ms to `now` first could itself
  // overflow.
  if (now > std::chrono::steady_clock::time_point::max() - kSessionCommandWait) return receiver.receive();
  return receiver.receive_until(now + kSessionCommandWait);
}

}  // namespace tova::lan_sync
