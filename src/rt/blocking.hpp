#pragma once
// Blocking calls kept off the runtime's workers. A call that may block (a netlink exchange, a
// file lock, a socket bind under the kernel's rtnl lock) runs on a thread of the blocking pool
// while the calling task waits without holding a worker, so the timers and sockets of every
// other task go on being served. The pool grows a thread whenever every thread it has is busy
// and lets a thread go after it has been idle a while: the callers are the link tasks, each with
// at most one call in flight, so the pool stays as small as the number of calls at once. A call
// may be long (the connection monitor's state checks run as one call): it keeps its thread.
#include "rt/waker.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kiv::rt {

// Runs `job` on a thread of the blocking pool; thread-safe, never blocks.
void submit_blocking(std::function<void()> job);

// Runs `call` on the blocking pool and gives its result; an exception it throws is rethrown
// here. Cancelling the wait abandons the result: the call itself still runs to its end.
template <typename Call>
asio::awaitable<std::invoke_result_t<Call&>> run_blocking(Call call) {
    using Value = std::invoke_result_t<Call&>;
    static_assert(!std::is_void_v<Value>, "a blocking call gives a result");
    struct Shared {
        explicit Shared(Call c) : call(std::move(c)) {}
        Call call;
        std::optional<Value> value;
        std::exception_ptr error;
        // Its lock also hands the result over to the waiting task's thread.
        std::shared_ptr<Waker> done = Waker::create();
    };
    auto shared = std::make_shared<Shared>(std::move(call));
    submit_blocking([shared] {
        try {
            shared->value.emplace(shared->call());
        } catch (...) {
            shared->error = std::current_exception();
        }
        shared->done->wake();
    });
    co_await shared->done->wait();
    if (shared->error) {
        std::rethrow_exception(shared->error);
    }
    co_return std::move(*shared->value);
}

}  // namespace kiv::rt
