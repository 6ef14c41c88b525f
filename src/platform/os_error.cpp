#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kiv::platform {

std::string to_string(const OsError& error) {
    char buffer[256];
    // GNU strerror_r returns the text, not always in the buffer.
    const char* text = strerror_r(error.code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error.code) + ")";
}

OsError last_os_error() {
    return OsError{errno};
}

}  // namespace kiv::platform
