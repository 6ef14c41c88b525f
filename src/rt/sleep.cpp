#include "rt/sleep.hpp"

#include "rt/select.hpp"

namespace kiv::rt {

Sleep::Sleep(Clock::time_point deadline, int) : deadline_(deadline) {}

void Sleep::arm(const std::shared_ptr<Waker>& waker) {
    if (Clock::manual()) {
        // Armed even when never due, so a test sees that the wait has begun.
        manual_.emplace(deadline_, [waker] { waker->wake(); });
        return;
    }
    if (deadline_ == Clock::time_point::max()) {
        return;  // never due: nothing to wake for
    }
    if (!timer_) {
        timer_.emplace(executor());
    }
    timer_->expires_at(Clock::to_steady(deadline_));
    timer_->async_wait([waker](std::error_code error) {
        if (!error) {
            waker->wake();
        }
    });
}

void Sleep::disarm() {
    manual_.reset();
    if (timer_) {
        timer_->cancel();
    }
}

void Sleep::rearm(const std::shared_ptr<Waker>& waker) {
    if (manual_ && !Clock::manual()) {
        manual_.reset();
        arm(waker);
    }
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    Sleep sleep(d);
    co_await wait_for(sleep);
}

}  // namespace kiv::rt
