// A small expected-style result: errors travel as values, never as exceptions across command
// boundaries.
#pragma once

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

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                   !std::is_same_v<std::decay_t<U>, Result> &&
                                                   !std::is_same_v<std::decay_t<U>, Err<E>>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.value))) {}

  // A result whose value and error convert (e.g. a text into a command error, a JSON value into a
  // command's reply).
  template <typename T2, typename E2,
            typename = std::enable_if_t<!(std::is_same_v<T, T2> && std::is_same_v<E, E2>) &&
                                        std::is_constructible_v<T, T2&&> && std::is_constructible_v<E, E2&&>>>
  Result(Result<T2, E2>&& other)
      : v_(other.ok() ? std::variant<T, E>(std::in_place_index<0>, T(std::move(other).value()))
                      : std::variant<T, E>(std::in_place_index<1>, E(std::move(other).error()))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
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
