// The endpoint's counting limiters: a permit is taken without waiting (a compare-and-swap that
// fails instead of queueing) and given back when the value holding it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tova::automation::endpoint {

class Permit;

class Limiter {
 public:
  explicit Limiter(std::uint32_t permits) : shared_(std::make_shared<Shared>(permits)) {}
  // One permit, or none when all are taken or the limiter is closed.
  std::optional<Permit> try_acquire() const;
  std::uint32_t available() const { return shared_->free.load(); }
  void close() const { shared_->closed.store(true); }

 private:
  friend class Permit;
  struct Shared {
    explicit Shared(std::uint32_t n) : free(n) {}
    std::atomic<std::uint32_t> free;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<Shared> shared_;
};

// Move-only; gives its permit back once, when destroyed or released.
class Permit {
 public:
  Permit() = default;
  ~Permit() { release(); }
  Permit(Permit&& other) noexcept : shared_(std::move(other.shared_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  bool held() const { return shared_ != nullptr; }
  void release() {
    if (shared_) shared_->free.fetch_add(1);
    shared_.reset();
  }

 private:
  friend class Limiter;
  explicit Permit(std::shared_ptr<Limiter::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Limiter::Shared> shared_;
};

inline std::optional<Permit> Limiter::try_acquire() const {
  if (shared_->closed.load()) return std::nullopt;
  std::uint32_t free = shared_->free.load();
  while (free > 0) {
    if (shared_->free.compare_exchange_weak(free, free - 1)) return Permit(shared_);
  }
  return std::nullopt;
}

}  // namespace tova::automation::endpoint
