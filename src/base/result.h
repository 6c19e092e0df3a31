// Result<T>: a value or an error, for operations that return one or the other.
// A Result is a plain value type; it is as thread-safe as T.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  // A successful result.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failed result; `err` must be set.
  Result(Error err) : error_(std::move(err)) { assert(error_); }  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
