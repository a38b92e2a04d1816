// Result<T, E>: a value or an error, the way every expected failure travels
// inside the engine. Nothing throws across a module boundary for an expected
// failure; broken invariants throw InvariantViolation (invariant.h).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace kelvara {

// Wraps an error so that Result<T, E> can be built from it unambiguously,
// even when T and E are the same type: `return Err(HNSWError::empty_index());`
template <typename E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename E2>
  Result(Err<E2> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename E2>
  Result(Err<E2> err) : error_(E(std::move(err.error))), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace kelvara

// Propagates the error of a Result-returning expression from the enclosing
// function: KELVARA_TRY(encode_header(out));
#define KELVARA_TRY(expr)                                           \
  do {                                                              \
    auto kelvara_try_result_ = (expr);                              \
    if (!kelvara_try_result_.ok())                                  \
      return ::kelvara::Err(std::move(kelvara_try_result_).error()); \
  } while (0)
