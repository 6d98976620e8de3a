// A one-shot reply channel between a command and a log writer thread. The sending end that is
// dropped without sending closes the channel, so the waiting side learns that no reply will come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tova::diag {

template <typename T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // A reply nobody waits for any more is simply kept until the channel is dropped.
    void send(T value) {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        s_->value = std::move(value);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  enum class Wait { Received, Closed, TimedOut };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Waits until a value arrives, the sender is dropped, or the deadline passes.
    Wait wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
      std::unique_lock lock(s_->mutex);
      s_->cv.wait_until(lock, deadline, [&] { return s_->closed; });
      if (s_->value) {
        out.emplace(std::move(*s_->value));
        s_->value.reset();
        return Wait::Received;
      }
      return s_->closed ? Wait::Closed : Wait::TimedOut;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace tova::diag
