#pragma once
// Runs a coroutine on the runtime's pool and blocks the test's thread until it is done.
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace kiv::test {

// Starts `task` on the pool; the future carries its result or exception. The completion sets
// the future on the pool's own thread: asio::use_future would post it to asio's system_context,
// a static that is destroyed at exit while the pool's detached threads may still signal it.
// `T` must be default-constructible (co_spawn's completion wants one on failure).
template <typename T>
std::future<T> spawn_future(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(rt::executor(), std::move(task),
                   [promise](std::exception_ptr error, auto&&... value) {
                       if (error) {
                           promise->set_exception(error);
                       } else {
                           promise->set_value(std::move(value)...);
                       }
                   });
    return future;
}

template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if constexpr (std::is_void_v<T>) {
        auto future = spawn_future(std::move(task));
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("task did not finish in time");
        }
        future.get();
    } else {
        // An optional is default-constructible whatever T is.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        auto future = spawn_future(wrapped(std::move(task)));
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("task did not finish in time");
        }
        return std::move(*future.get());
    }
}

}  // namespace kiv::test
