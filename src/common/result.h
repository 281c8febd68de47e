// Result<T>: a value or an error text. Failures travel as values, never as exceptions.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quillon {

// Wraps an error for construction of a Result, in the manner of std::unexpected.
template <class E>
struct Failure {
  E error;
};

// fail("text") or fail(SomeError{...}) makes the error side of any Result.
template <class E>
Failure<E> fail(E error) {
  return {std::move(error)};
}
inline Failure<std::string> fail(const char* message) { return {message}; }

template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// Success or an error, with no value.
template <class E>
class Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Failure<F> failure) : error_(std::move(failure.error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace quillon
