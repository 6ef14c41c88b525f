/*
 * Writes text to standard output or standard error with raw write calls. print_stdout_line joins
 * the line and its line feed into one string first, so both go out through the same write loop.
 */
#include "base/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kiv {

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal that interrupts the write retries it. A partial write drops the bytes
            // already sent and loops for the rest.
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere to report a failing stdout
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void print_stdout_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(STDOUT_FILENO, text);
}

void print_stderr(std::string_view text) {
    write_all(STDERR_FILENO, text);
}

}  // namespace kiv
