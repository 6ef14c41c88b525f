/*
 * Supplies the path helpers, whole-descriptor read and write loops and a bounded flock acquisition
 * that the simcan link and socket code build on. Opening anything under a vanished interface
 * directory fails with ENOENT or ENOTDIR, and absent_as_no_device turns both into ENODEV so
 * callers report a missing interface the same way. lock_file polls flock without blocking,
 * sleeping between tries, and gives up with ETIMEDOUT at kLinkAnswerTimeLimit; the lock lasts as
 * long as the returned Fd lives.
 */
#include "platform/simcan_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/can_interface.hpp"

namespace kiv::platform::simcan {

namespace {

// Waits between lock tries double from the first and stop growing at the longest: 100, 200, 400,
// 800, 1600, 3200, then 5000 µs each time.
constexpr std::chrono::microseconds kLockRetryFirst{100};
constexpr std::chrono::microseconds kLockRetryLongest{5000};

}  // namespace

// Plain concatenation with no check of `name`; the public link functions run valid_interface_name
// before building paths.
std::string interface_dir(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}
std::string link_path(const std::string& dir, const std::string& name) {
    return interface_dir(dir, name) + "/link";
}

// ENOTDIR appears when a path component such as <dir>/NAME exists but is not a directory.
OsError absent_as_no_device(OsError error) {
    if (error.code == ENOENT || error.code == ENOTDIR) {
        return OsError{ENODEV};
    }
    return error;
}

Result<std::string> read_all(int fd) {
    std::string content;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupting the read is retried instead of failing the whole read.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return last_os_error();
    }
    return read_all(fd.get());
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return last_os_error();
        }
        // A short write drops only the bytes already written and loops for the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// flock has no time limit of its own, so the lock is tried without blocking, at growing intervals.
Result<Fd> lock_file(const std::string& path) {
    // O_CREAT means a missing lock file is created, but a missing parent directory still fails
    // with ENOENT, which lock_interface maps to ENODEV.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        return last_os_error();
    }
    const auto deadline = std::chrono::steady_clock::now() + kLinkAnswerTimeLimit;
    auto interval = kLockRetryFirst;
    // EWOULDBLOCK means another descriptor holds the lock; EINTR is treated the same way and
    // retried.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return last_os_error();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return OsError{ETIMEDOUT};
        }
        // The sleep is clipped to the time left, so the deadline is not overshot by a long
        // interval.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
        interval = std::min(interval * 2, kLockRetryLongest);
    }
    return fd;
}

Result<Fd> lock_interface(const std::string& dir, const std::string& name) {
    Result<Fd> lock = lock_file(interface_dir(dir, name) + "/lock");
    if (!lock) {
        return absent_as_no_device(lock.error());
    }
    return lock;
}

}  // namespace kiv::platform::simcan
