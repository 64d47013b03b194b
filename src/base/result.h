// Result<T>: a value or an Error, with the interface of std::expected
// (has_value, value, error, *, ->, explicit bool) so it can become one later.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tarnok {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) { assert(std::get<1>(v_)); }
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error none;
    return v_.index() == 1 ? std::get<1>(v_) : none;
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT: implicit by design

  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const { return e_; }

 private:
  Error e_;
};

using Status = Result<void>;

// The error of a Result, or none; handy to propagate: if (auto e = err(r)) return e;
template <class T>
inline const Error& err(const Result<T>& r) { return r.error(); }

}  // namespace tarnok

// Propagates the error of an expression returning Result<...>.
#define TARNOK_TRY(expr)                                   \
  do {                                                     \
    if (auto tarnok_try_r_ = (expr); !tarnok_try_r_)       \
      return std::move(tarnok_try_r_).error();             \
  } while (0)
