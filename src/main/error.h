// Errors are values: a failed operation returns an Error carrying the exact
// text the operator sees, optionally keeping the error that caused it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace korven {

class Error {
 public:
  // The empty Error means "no error".
  Error() = default;
  explicit Error(std::string message)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}
  // `message` is the full text (it normally already contains the cause's).
  Error(std::string message, Error cause)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_})) {}

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& Message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }
  Error Cause() const {
    Error e;
    if (rep_) e.rep_ = rep_->cause;
    return e;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace korven
