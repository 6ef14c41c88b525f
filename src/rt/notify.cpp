/*
 * Keeps one permit flag under the mutex: notify_one sets it and wakes the armed wakers, and a
 * Notified event takes the permit when it is polled.
 */
#include "rt/notify.hpp"

namespace kiv::rt {

void Notify::notify_one() {
    std::lock_guard lock(mutex_);
    permit_ = true;
    // Every armed waiter is woken, but only the first poll gets the permit.
    wakers_.wake_all();
}

bool Notify::take_permit() {
    std::lock_guard lock(mutex_);
    const bool had = permit_;
    permit_ = false;
    return had;
}

void Notify::Notified::arm(const std::shared_ptr<Waker>& w) {
    waker_ = w;
    std::lock_guard lock(notify_.mutex_);
    notify_.wakers_.add(w);
}

void Notify::Notified::disarm() {
    std::lock_guard lock(notify_.mutex_);
    notify_.wakers_.remove(waker_);
}

}  // namespace kiv::rt
