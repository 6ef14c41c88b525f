#include "platform/simcan_watch.hpp"

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fd.hpp"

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

using WatchId = DirectoryWatch::WatchId;

// The process's one inotify instance, shared by every watch: the user's instances are few (128
// by default), and a process may run many links. A directory watched by several keeps one kernel
// watch (the kernel gives the same descriptor for the same directory), counted here. Never
// destroyed: watches may go during static destruction.
class Hub {
  public:
    static Hub& get() {
        static Hub* hub = new Hub();
        return *hub;
    }

    std::mutex mutex;

    // The instance's descriptor, made at first need; -1 when it cannot be made now.
    int fd() {
        if (forked_) {
            // A forked child shares the parent's instance: reading it would take the parent's
            // events. It starts its own (the parent's remains the parent's).
            forked_ = false;
            fd_.reset();
            watches_.clear();
        }
        if (!fd_) {
            fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        }
        return fd_.get();
    }

    // Adds a holder of the kernel's watch on `path`; the watch's identity, or none.
    std::optional<WatchId> add(const std::string& path) {
        const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kEvents);
        if (wd < 0) {
            return std::nullopt;
        }
        auto [it, added] = watches_.try_emplace(wd);
        if (added) {
            it->second.generation = ++generations_;
        }
        ++it->second.holders;
        return WatchId{wd, it->second.generation};
    }

    // The events counted for `id` so far; none when the kernel's watch has gone.
    std::optional<std::uint64_t> events(const WatchId& id) const {
        auto it = watches_.find(id.wd);
        if (it == watches_.end() || it->second.generation != id.generation) {
            return std::nullopt;
        }
        return it->second.events;
    }

    void release(const WatchId& id) {
        auto it = watches_.find(id.wd);
        if (it == watches_.end() || it->second.generation != id.generation) {
            return;  // gone already
        }
        if (--it->second.holders == 0) {
            ::inotify_rm_watch(fd_.get(), id.wd);
            watches_.erase(it);
        }
    }

    // Reads every queued event and counts it for its watch (an overflow: for every watch).
    void drain() {
        alignas(inotify_event) char buffer[4 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return;
            }
            if (n <= 0) {
                // Not expected from an inotify descriptor: start over with a new one; every
                // watch is made anew.
                fd_.reset();
                watches_.clear();
                return;
            }
            for (std::size_t offset = 0;
                 offset + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                count(event);
                offset += sizeof(inotify_event) + event.len;
            }
        }
    }

  private:
    struct Watched {
        std::uint64_t generation = 0;  // tells a watch from a later one given the same number
        std::size_t holders = 0;
        std::uint64_t events = 0;
    };

    Hub() {
        ::pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); },
                         [] {
                             get().forked_ = true;
                             get().mutex.unlock();
                         });
    }

    void count(const inotify_event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            for (auto& [wd, watched] : watches_) {
                ++watched.events;
            }
            return;
        }
        auto it = watches_.find(event.wd);
        if (it == watches_.end()) {
            return;  // a watch let go while its events were queued
        }
        if ((event.mask & kWatchLost) != 0) {
            // A moved or deleted directory may still be watched (where it went, or while held
            // open); its events would only cost rereads, but its path may name another directory
            // by now. Every holder makes its watch anew. Fails harmlessly when the kernel has
            // removed the watch already.
            if ((event.mask & IN_IGNORED) == 0) {
                ::inotify_rm_watch(fd_.get(), event.wd);
            }
            watches_.erase(it);
            return;
        }
        ++it->second.events;
    }

    Fd fd_;
    bool forked_ = false;
    std::uint64_t generations_ = 0;
    std::map<int, Watched> watches_;
};

}  // namespace

DirectoryWatch::DirectoryWatch(std::string path) : path_(std::move(path)) {}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : path_(std::move(other.path_)),
      watch_(std::exchange(other.watch_, std::nullopt)),
      seen_(other.seen_) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        watch_ = std::exchange(other.watch_, std::nullopt);
        seen_ = other.seen_;
    }
    return *this;
}

DirectoryWatch::~DirectoryWatch() {
    release();
}

void DirectoryWatch::release() {
    if (watch_) {
        Hub& hub = Hub::get();
        std::lock_guard lock(hub.mutex);
        hub.release(*watch_);
        watch_.reset();
    }
}

bool DirectoryWatch::changed() {
    if (path_.empty()) {
        return true;
    }
    Hub& hub = Hub::get();
    std::lock_guard lock(hub.mutex);
    // Tried again at every call while it fails (EMFILE, the user's instance limit): the answer
    // is true meanwhile, so the caller rereads and is never wrong, just slower.
    if (hub.fd() < 0) {
        watch_.reset();
        return true;
    }
    hub.drain();
    if (watch_) {
        if (const auto events = hub.events(*watch_)) {
            const bool any = *events != seen_;
            seen_ = *events;
            return any;
        }
        watch_.reset();  // the directory went, or the instance was made anew
    }
    if (hub.fd() < 0) {
        return true;
    }
    // Made before the caller rereads, so a change during the reread shows at the next call.
    watch_ = hub.add(path_);
    if (watch_) {
        seen_ = *hub.events(*watch_);
    }
    return true;
}

bool DirectoryWatch::watching() const {
    if (!watch_) {
        return false;
    }
    Hub& hub = Hub::get();
    std::lock_guard lock(hub.mutex);
    return hub.events(*watch_).has_value();
}

void DirectoryWatch::restart() {
    release();
}

}  // namespace kiv::platform::simcan
