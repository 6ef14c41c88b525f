#pragma once
// The one owner of an operating-system file descriptor (a socket, an inotify instance, an
// eventfd, a lock file): it closes the descriptor when it goes or is given another. Moves only,
// so a descriptor has exactly one owner. Not thread-safe: one owner, one thread at a time.
#include <unistd.h>

#include <utility>

namespace kiv::platform {

class Fd {
  public:
    // Takes `fd`; -1 (or any negative value) owns nothing.
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closes what it owns and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace kiv::platform
