#include "platform/simcan_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kiv::platform::simcan {

namespace {

// Every way an entry can come, go or be rewritten (`link` is replaced by rename, which shows as
// IN_MOVED_TO; a writer rewriting it in place shows as IN_MODIFY and IN_CLOSE_WRITE), and the
// directory itself going away.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;
// After these the watch no longer watches the directory at our path.
constexpr std::uint32_t kWatchLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

DirectoryWatch::DirectoryWatch(std::string path) : path_(std::move(path)) {}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      watch_(std::exchange(other.watch_, -1)) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        watch_ = std::exchange(other.watch_, -1);
    }
    return *this;
}

DirectoryWatch::~DirectoryWatch() {
    close();
}

void DirectoryWatch::close() {
    if (fd_ >= 0) {
        ::close(fd_);  // removes the watch with it
    }
    fd_ = -1;
    watch_ = -1;
}

bool DirectoryWatch::changed() {
    if (path_.empty()) {
        return true;
    }
    if (fd_ < 0) {
        // Tried again at every call while it fails (EMFILE, the user's instance limit): the
        // answer is true meanwhile, so the caller rereads and is never wrong, just slower.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            return true;
        }
    }
    const bool any_event = drain_events();
    if (watch_ >= 0 || fd_ < 0) {
        return any_event;
    }
    // Made before the caller rereads, so a change during the reread shows at the next call.
    watch_ = ::inotify_add_watch(fd_, path_.c_str(), kEvents);
    return true;
}

// Reads every queued event; true when there was any. Each event means a change (an overflow
// means lost ones), so only those that end the watch need a closer look.
bool DirectoryWatch::drain_events() {
    bool any_event = false;
    alignas(inotify_event) char buffer[4 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return any_event;
        }
        if (n <= 0) {
            // Not expected from an inotify descriptor: start over with a new one next time.
            close();
            return true;
        }
        any_event = true;
        for (std::size_t offset = 0;
             offset + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            if (event.wd == watch_ && (event.mask & kWatchLost) != 0) {
                forget_watch();
            }
            offset += sizeof(inotify_event) + event.len;
        }
    }
}

void DirectoryWatch::restart() {
    if (watch_ >= 0) {
        forget_watch();
    }
}

void DirectoryWatch::forget_watch() {
    // A moved or deleted directory may still be watched (where it went, or while held open);
    // its events would only cost rereads, but our path may name another directory by now.
    // Fails harmlessly when the kernel has removed the watch already.
    ::inotify_rm_watch(fd_, watch_);
    watch_ = -1;
}

}  // namespace kiv::platform::simcan
