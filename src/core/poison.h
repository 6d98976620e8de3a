// Mutexes with a poison mark. When a thread that holds one is unwound by an exception, the guard
// marks the mutex poisoned on its way out; every later attempt to take it then fails, because the
// state it protects may have been left half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tova {

class PoisonMutex {
 public:
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
};

// Holds a PoisonMutex locked and gives access to the value it protects. Move-only.
template <typename T>
class PoisonGuard {
 public:
  PoisonGuard() = default;
  // Takes over a mutex the caller has already locked.
  PoisonGuard(PoisonMutex& mutex, T& value)
      : mutex_(&mutex), value_(&value), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() { release(); }
  PoisonGuard(PoisonGuard&& o) noexcept
      : mutex_(std::exchange(o.mutex_, nullptr)),
        value_(std::exchange(o.value_, nullptr)),
        exceptions_(o.exceptions_) {}
  PoisonGuard& operator=(PoisonGuard&& o) noexcept {
    if (this != &o) {
      release();
      mutex_ = std::exchange(o.mutex_, nullptr);
      value_ = std::exchange(o.value_, nullptr);
      exceptions_ = o.exceptions_;
    }
    return *this;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T* get() const { return value_; }
  bool owns_lock() const { return mutex_ != nullptr; }

  // Unlocks now; marks the mutex poisoned when this happens during unwinding.
  void release() {
    if (!mutex_) return;
    if (std::uncaught_exceptions() > exceptions_) mutex_->mark_poisoned();
    mutex_->unlock();
    mutex_ = nullptr;
    value_ = nullptr;
  }

 private:
  PoisonMutex* mutex_ = nullptr;
  T* value_ = nullptr;
  int exceptions_ = 0;
};

// Locks a PoisonMutex for a scope (whether it is poisoned is the caller's to check); a holder
// unwound by an exception marks it poisoned.
class PoisonLock {
 public:
  explicit PoisonLock(PoisonMutex& mutex) : mutex_(&mutex), exceptions_(std::uncaught_exceptions()) { mutex.lock(); }
  ~PoisonLock() {
    if (std::uncaught_exceptions() > exceptions_) mutex_->mark_poisoned();
    mutex_->unlock();
  }
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

 private:
  PoisonMutex* mutex_;
  int exceptions_;
};

// A reader/writer lock with a poison mark: an exclusive holder unwound by an exception poisons it
// (shared holders cannot have changed what it protects, so they never do).
class PoisonSharedMutex {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  void lock_shared() { m_.lock_shared(); }
  void unlock_shared() { m_.unlock_shared(); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::shared_mutex m_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace tova
