// Errors as values, for every layer of the simulator: a Result<T> holds
// either a T or the error, whose message says what went wrong and with what
// input. A layer whose errors must carry more than a message (the debugger
// server's error numbers) names its own error type, which has a `message`
// too.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sim {

struct Error {
  std::string message;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  const E& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that gives nothing back but may fail.
template <class E>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;
  BasicStatus(E error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->message; }
  const E& failure() const { return *error_; }

 private:
  std::optional<E> error_;
};

using Status = BasicStatus<Error>;

}  // namespace sim
