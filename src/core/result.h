// A small expected-style result: errors travel as values, never as exceptions across command
// boundaries.
#pragma once

#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tova {

template <typename E>
struct Err {
  E value;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

// The value or the error in a union of its own rather than a std::variant: Result is in nearly
// every signature, and the variant's generic copy, move and visit machinery cost every file that
// uses one a large share of its compile time. It behaves as that variant did: reading the side it
// does not hold throws std::bad_variant_access, and an assignment whose construction throws leaves
// it holding neither (not ok, and error() throws).
template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : state_(kValue) { ::new (static_cast<void*>(&value_)) T(v); }
  Result(T&& v) : state_(kValue) { ::new (static_cast<void*>(&value_)) T(std::move(v)); }
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                   !std::is_same_v<std::decay_t<U>, Result> &&
                                                   !std::is_same_v<std::decay_t<U>, Err<E>>>>
  Result(U&& v) : state_(kValue) {
    ::new (static_cast<void*>(&value_)) T(T(std::forward<U>(v)));
  }
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : state_(kError) {
    ::new (static_cast<void*>(&error_)) E(E(std::move(e.value)));
  }

  // A result whose value and error convert (e.g. a text into a command error, a JSON value into a
  // command's reply).
  template <typename T2, typename E2,
            typename = std::enable_if_t<!(std::is_same_v<T, T2> && std::is_same_v<E, E2>) &&
                                        std::is_constructible_v<T, T2&&> && std::is_constructible_v<E, E2&&>>>
  Result(Result<T2, E2>&& other) : state_(kNone) {
    if (other.ok()) {
      ::new (static_cast<void*>(&value_)) T(T(std::move(other).value()));
      state_ = kValue;
    } else {
      ::new (static_cast<void*>(&error_)) E(E(std::move(other).error()));
      state_ = kError;
    }
  }

  Result(const Result& o)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
      : state_(kNone) {
    copy_from(o);
  }
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>)
    requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
      : state_(kNone) {
    move_from(std::move(o));
  }
  Result& operator=(const Result& o)
    requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E> && std::is_copy_assignable_v<T> &&
             std::is_copy_assignable_v<E>)
  {
    if (this == &o) return *this;
    if (state_ == o.state_ && state_ == kValue) {
      value_ = o.value_;
    } else if (state_ == o.state_ && state_ == kError) {
      error_ = o.error_;
    } else if (o.state_ == kNone) {
      reset();
    } else {
      // The copy is made before the held side goes, so a copy that throws leaves this as it was.
      Result copy(o);
      reset();
      move_from(std::move(copy));
    }
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E> &&
                                         std::is_nothrow_move_assignable_v<T> && std::is_nothrow_move_assignable_v<E>)
    requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E> && std::is_move_assignable_v<T> &&
             std::is_move_assignable_v<E>)
  {
    if (this == &o) return *this;
    if (state_ == o.state_ && state_ == kValue) {
      value_ = std::move(o.value_);
    } else if (state_ == o.state_ && state_ == kError) {
      error_ = std::move(o.error_);
    } else {
      reset();
      move_from(std::move(o));
    }
    return *this;
  }
  ~Result() { reset(); }

  bool ok() const { return state_ == kValue; }
  explicit operator bool() const { return ok(); }
  T& value() & { return checked_value(); }
  const T& value() const& { return checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return checked_error(); }
  const E& error() const& { return checked_error(); }
  E&& error() && { return std::move(checked_error()); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  enum State : unsigned char { kValue, kError, kNone };

  T& checked_value() const {
    if (state_ != kValue) throw std::bad_variant_access();
    return const_cast<T&>(value_);
  }
  E& checked_error() const {
    if (state_ != kError) throw std::bad_variant_access();
    return const_cast<E&>(error_);
  }
  void reset() noexcept {
    if (state_ == kValue)
      value_.~T();
    else if (state_ == kError)
      error_.~E();
    state_ = kNone;
  }
  // Only into a result that holds neither side.
  void copy_from(const Result& o) {
    if (o.state_ == kValue)
      ::new (static_cast<void*>(&value_)) T(o.value_);
    else if (o.state_ == kError)
      ::new (static_cast<void*>(&error_)) E(o.error_);
    state_ = o.state_;
  }
  void move_from(Result&& o) {
    if (o.state_ == kValue)
      ::new (static_cast<void*>(&value_)) T(std::move(o.value_));
    else if (o.state_ == kError)
      ::new (static_cast<void*>(&error_)) E(std::move(o.error_));
    state_ = o.state_;
  }

  union {
    T value_;
    E error_;
  };
  State state_;
};

// Result without a value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <typename E = std::string>
using Status = Result<Unit, E>;

inline Status<> ok_status() { return Unit{}; }

}  // namespace tova

// Propagates the error of a Result expression out of the enclosing function.
#define TOVA_TRY_CAT2(a, b) a##b
#define TOVA_TRY_CAT(a, b) TOVA_TRY_CAT2(a, b)
#define TOVA_TRY(decl, expr)                                     \
  auto TOVA_TRY_CAT(_tova_r_, __LINE__) = (expr);                \
  if (!TOVA_TRY_CAT(_tova_r_, __LINE__).ok())                    \
    return ::tova::err(std::move(TOVA_TRY_CAT(_tova_r_, __LINE__)).error()); \
  decl = std::move(TOVA_TRY_CAT(_tova_r_, __LINE__)).value()
#define TOVA_CHECK(expr)                                         \
  do {                                                           \
    auto _tova_s = (expr);                                       \
    if (!_tova_s.ok()) return ::tova::err(std::move(_tova_s).error()); \
  } while (0)
