#pragma once
// An operating-system error as the platform layer reports it: the errno value, with one text
// form shared by the real and the simulated CAN backends, e.g.
// "Operation not permitted (os error 1)".
#include <string>

namespace kiv::platform {

struct OsError {
    int code = 0;

    friend bool operator==(const OsError&, const OsError&) = default;
};

// "<strerror text> (os error <code>)"
std::string to_string(const OsError& error);

// The error of the calling thread's last failed system call.
OsError last_os_error();

}  // namespace kiv::platform
