#pragma once
// The outcome of a platform call: a value or the operating system's error. Small on purpose:
// the layers above only ask "did it work", take the value or look at the errno.
#include <cassert>
#include <utility>
#include <variant>

#include "platform/os_error.hpp"

namespace kiv::platform {

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    Result(OsError error) : outcome_(std::in_place_index<1>, error) {}

    bool ok() const { return outcome_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(outcome_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(outcome_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(outcome_));
    }
    const OsError& error() const {
        assert(!ok());
        return std::get<1>(outcome_);
    }

    friend bool operator==(const Result&, const Result&) = default;

  private:
    std::variant<T, OsError> outcome_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(OsError error) : error_(error), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const OsError& error() const {
        assert(failed_);
        return error_;
    }

    friend bool operator==(const Result&, const Result&) = default;

  private:
    OsError error_{};
    bool failed_ = false;
};

}  // namespace kiv::platform
