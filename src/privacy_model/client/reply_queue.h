// The unbounded first-in-first-out queues between a check and its worker's two I/O threads. Each
// queue has one receiving end and any number of sending ends; a push fails once the receiving end
// is gone, and the receiver learns that the queue is closed once every sending end is gone and
// nothing is left in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tova::privacy_model::client_detail {

template <typename T>
class WorkerQueue {
 public:
  enum class Wait { Item, Closed, TimedOut };

  bool push(T item) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Blocks until an item arrives (given out) or the queue is closed (nothing).
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits until the deadline at the latest. Items still queued are given out before the closing.
  Wait pop_until(std::chrono::steady_clock::time_point deadline, T& out) {
    std::unique_lock lock(mutex_);
    const bool woken = ready_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Wait::Item;
    }
    return woken ? Wait::Closed : Wait::TimedOut;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) ready_.notify_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    dropped.swap(items_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  int senders_ = 0;
  bool receiver_alive_ = true;
};

// A sending end; dropping the last one closes the queue. Move-only.
template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<WorkerQueue<T>> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  ~QueueSender() { reset(); }
  QueueSender(QueueSender&& o) noexcept : queue_(std::move(o.queue_)) {}
  QueueSender& operator=(QueueSender&&) = delete;
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;

  // False once the receiving end is gone (or this end was dropped).
  bool push(T item) { return queue_ && queue_->push(std::move(item)); }
  void reset() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
  }

 private:
  std::shared_ptr<WorkerQueue<T>> queue_;
};

// The receiving end; dropping it makes every later push fail. Move-only.
template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<WorkerQueue<T>> queue) : queue_(std::move(queue)) {}
  ~QueueReceiver() { reset(); }
  QueueReceiver(QueueReceiver&& o) noexcept : queue_(std::move(o.queue_)) {}
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;

  std::optional<T> pop() { return queue_ ? queue_->pop() : std::nullopt; }
  typename WorkerQueue<T>::Wait pop_until(std::chrono::steady_clock::time_point deadline, T& out) {
    return queue_ ? queue_->pop_until(deadline, out) : WorkerQueue<T>::Wait::Closed;
  }
  void reset() {
    if (queue_) queue_->drop_receiver();
    queue_.reset();
  }

 private:
  std::shared_ptr<WorkerQueue<T>> queue_;
};

}  // namespace tova::privacy_model::client_detail
