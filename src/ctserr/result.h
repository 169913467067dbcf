#pragma once

// Result<T>: either a value or an ErrorT ("value and error" / "error or none").
// The member names follow std::expected so that a later move to it is a change of alias.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "ctserr/error.h"

namespace agg {

using Err = ctserr::ErrorT;

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Err error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Err& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err error) : err_(std::move(error)) {}  // NOLINT

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Err& error() const {
    assert(err_.has_value());
    return *err_;
  }
  // The error, or nullopt: handy for "%v" (prints <nil> when there is none).
  const std::optional<Err>& error_or_none() const { return err_; }

 private:
  std::optional<Err> err_;
};

inline Result<void> Ok() { return {}; }

}  // namespace agg
