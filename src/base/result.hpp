#pragma once
// The outcome of a fallible operation: a value of type T, or an error of type E. Every layer
// names its own through an alias (the byte reader's ReadResult, the platform's Result, the
// library's CoResult), so that what a caller gets back says which errors it can hold.
#include <cassert>
#include <utility>
#include <variant>

namespace kiv {

template <class T, class E>
class [[nodiscard]] Result {
  public:
    Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : outcome_(std::in_place_index<1>, std::move(error)) {}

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
    E& error() & {
        assert(!ok());
        return std::get<1>(outcome_);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(outcome_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(outcome_));
    }

    friend bool operator==(const Result&, const Result&) = default;

  private:
    std::variant<T, E> outcome_;
};

// Success carries nothing; the error needs a default value only as a placeholder.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    Result(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        assert(failed_);
        return error_;
    }

    friend bool operator==(const Result&, const Result&) = default;

  private:
    E error_{};
    bool failed_ = false;
};

}  // namespace kiv
