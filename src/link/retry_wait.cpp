/*
 * Waits out the retry pause unless a Ctrl-C comes first, either as a coroutine or on a blocking
 * thread.
 */
#include "link/retry_wait.hpp"

#include "rt/ctrl_c.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"

namespace kiv {

asio::awaitable<RetryWaitEnd> retry_wait() {
    rt::Sleep timer(kRetryPause);
    rt::CtrlC ctrl_c;
    co_await rt::select(timer, ctrl_c);
    co_return timer.won() ? RetryWaitEnd::Elapsed : RetryWaitEnd::CtrlC;
}

RetryWaitEnd retry_wait_blocking() {
    const rt::Clock::time_point deadline = rt::Clock::now() + kRetryPause;
    rt::CtrlC ctrl_c;
    if (!ctrl_c.wait_blocking_until(deadline)) {
        return RetryWaitEnd::Elapsed;
    }
    // A Ctrl-C came; if the deadline has also passed, a coin flip picks the result, like the
    // select's random order.
    const bool elapsed_too = rt::Clock::now() >= deadline;
    return elapsed_too && rt::random_below(2) == 0 ? RetryWaitEnd::Elapsed : RetryWaitEnd::CtrlC;
}

}  // namespace kiv
