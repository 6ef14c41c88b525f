/*
 * Completes the single pending wait outside the lock, or stores the wake in woken_ for the next
 * wait to consume.
 */
#include "rt/waker.hpp"

namespace kiv::rt {

asio::awaitable<void> Waker::wait() {
    co_await async_wait(asio::use_awaitable);
}

void Waker::wake() {
    std::unique_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        if (!pending_) {
            woken_ = true;
            return;
        }
        pending = std::move(pending_);
    }
    // The handler is completed after the lock is released, so posting it never holds the waker's
    // lock.
    pending->complete({});
}

void Waker::cancel() {
    std::unique_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        pending = std::move(pending_);
    }
    if (pending) {
        pending->complete(asio::error::operation_aborted);
    }
}

}  // namespace kiv::rt
