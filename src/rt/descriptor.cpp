#include "rt/descriptor.hpp"

#include "rt/runtime.hpp"

#include <poll.h>
#include <asio/use_awaitable.hpp>

namespace kiv::rt {

Descriptor::Descriptor(int fd) : fd_(fd), stream_(executor(), fd) {}

Descriptor::~Descriptor() {
    std::error_code ignored;
    stream_.cancel(ignored);
    stream_.release();
}

namespace {

// What the reactor's readiness wait has said so far.
enum Report : int { kWaiting, kReadable, kEnded };

}  // namespace

bool Descriptor::Readable::poll() {
    if (reported_) {
        switch (reported_->load()) {
            case kWaiting:
                // Armed and not yet reported: the reactor registers a wait so that readiness
                // present at the time counts too, so the wait's report is what to wait for.
                return false;
            case kReadable:
                // Reported readable and nothing read since (one reader per descriptor): no
                // system call to ask again. Taken once: a later look asks the descriptor.
                reported_.reset();
                return true;
            default:
                break;
        }
    }
    pollfd entry{descriptor_.fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

void Descriptor::Readable::arm(const std::shared_ptr<Waker>& waker) {
    reported_ = std::make_shared<std::atomic<int>>(kWaiting);
    descriptor_.stream_.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [waker, reported = reported_](std::error_code error) {
                                       reported->store(error ? kEnded : kReadable);
                                       // A cancelled wait wakes nobody: it is cancelled only
                                       // when the select ends.
                                       if (!error) {
                                           waker->wake();
                                       }
                                   });
}

void Descriptor::Readable::rearm(const std::shared_ptr<Waker>& waker) {
    if (reported_ && reported_->load() != kWaiting) {
        arm(waker);
    }
}

void Descriptor::Readable::disarm() {
    std::error_code ignored;
    descriptor_.stream_.cancel(ignored);
}

asio::awaitable<void> Descriptor::wait_writable() {
    co_await stream_.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
}

}  // namespace kiv::rt
