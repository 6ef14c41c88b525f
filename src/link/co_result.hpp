#pragma once
// The outcome of a fallible library operation: a value or a CoError.
#include "link/error.hpp"

#include <cassert>
#include <utility>
#include <variant>

namespace kiv {

template <class T>
class [[nodiscard]] CoResult {
  public:
    CoResult(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    CoResult(CoError error) : outcome_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return outcome_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(outcome_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(outcome_));
    }
    const CoError& error() const {
        assert(!ok());
        return std::get<1>(outcome_);
    }

  private:
    std::variant<T, CoError> outcome_;
};

template <>
class [[nodiscard]] CoResult<void> {
  public:
    CoResult() = default;
    CoResult(CoError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const CoError& error() const {
        assert(failed_);
        return error_;
    }

  private:
    CoError error_{};
    bool failed_ = false;
};

}  // namespace kiv
