/*
 * MutexCore keeps a flag and a first-come queue of waiters under a std::mutex. lock() tries the
 * flag, then queues a Waiter and suspends on its waker. unlock() hands the lock to the front
 * waiter by setting `granted` rather than clearing the flag, so locked_ stays true across the
 * handover. A waiter whose wait throws leaves the queue, or unlocks if it was already granted.
 */
#include "rt/mutex.hpp"

#include <algorithm>

namespace kiv::rt {

asio::awaitable<void> MutexCore::lock() {
    if (try_lock()) {
        co_return;  // uncontended: no waiter to make
    }
    auto waiter = std::make_shared<Waiter>();
    // Checked again under the lock, since the holder may have unlocked after try_lock().
    if (take_or_queue(waiter)) {
        co_return;
    }
    try {
        co_await waiter->waker->wait();
    } catch (...) {
        leave_line(waiter);
        throw;
    }
}

// Kept out of the coroutine: no lock is ever held across a suspension point.
bool MutexCore::take_or_queue(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        locked_ = true;
        return true;
    }
    waiters_.push_back(waiter);
    return false;
}

bool MutexCore::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) {
        return false;
    }
    locked_ = true;
    return true;
}

void MutexCore::unlock() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->waker->wake();
}

void MutexCore::leave_line(const std::shared_ptr<Waiter>& waiter) {
    bool owns_lock = false;
    {
        std::lock_guard lock(mutex_);
        owns_lock = waiter->granted;
        if (!owns_lock) {
            // A waiter that has not been granted is still in the queue, because only unlock()
            // removes one.
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
        }
    }
    if (owns_lock) {
        unlock();
    }
}

}  // namespace kiv::rt
