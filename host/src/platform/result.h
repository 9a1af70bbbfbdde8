// A value or a message text: the way every fallible operation of the host reports its outcome.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace talvora::platform {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) {
  return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  std::string&& take_error() && { return std::move(std::get<1>(state_).message); }
  // The error, to pass on as the failure of a Result of another type:
  // `if (!read) return read.error_passed();`.
  Error error_passed() const& { return std::get<1>(state_); }
  Error error_passed() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  std::string&& take_error() && { return std::move(error_); }
  Error error_passed() const& { return Error{error_}; }
  Error error_passed() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace talvora::platform

// Every module reports through these, so they are named without the folder's namespace too.
namespace talvora {
using platform::Error;
using platform::make_error;
using platform::Result;
}  // namespace talvora
