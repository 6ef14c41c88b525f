#include "link/retry_wait.hpp"

#include "rt/ctrl_c.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"

namespace kiv {

asio::awaitable<RetryWaitEnd> retry_wait() {
    rt::Sleep timer(kRetryPause);
    rt::CtrlC ctrl_c;
    const auto won = co_await rt::select(timer, ctrl_c);
    co_return won == 0 ? RetryWaitEnd::Elapsed : RetryWaitEnd::CtrlC;
}

}  // namespace kiv
