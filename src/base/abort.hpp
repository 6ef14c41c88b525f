#pragma once
// An abort ends the current call or task body at once with a message. It is not an error value:
// nothing retries it. The Python glue raises it as PanicException on a calling thread and as the
// aborted-task exception on an awaitable; it never reaches the interpreter as anything else.
#include <exception>
#include <string>
#include <utility>

namespace kiv {

class Abort : public std::exception {
  public:
    explicit Abort(std::string message) : message_(std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

}  // namespace kiv
