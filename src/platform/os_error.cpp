#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kiv::platform {

namespace {

// strerror_r comes in two forms, told apart by what they return: GNU's (glibc) returns the
// text, not always in the buffer; XSI's (musl) returns 0 with the text in the buffer.
[[maybe_unused]] const char* strerror_text(const char* gnu_result, const char*) {
    return gnu_result;
}

[[maybe_unused]] const char* strerror_text(int xsi_result, const char* buffer) {
    return xsi_result == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string to_string(const OsError& error) {
    char buffer[256];
    const char* text = strerror_text(strerror_r(error.code, buffer, sizeof buffer), buffer);
    return std::string(text) + " (os error " + std::to_string(error.code) + ")";
}

OsError last_os_error() {
    return OsError{errno};
}

}  // namespace kiv::platform
