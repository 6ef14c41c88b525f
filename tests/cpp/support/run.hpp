#pragma once
// Runs a coroutine on the runtime's pool and blocks the test's thread until it is done.
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace kiv::test {

template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = asio::co_spawn(rt::executor(), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("task did not finish in time");
    }
    return future.get();
}

}  // namespace kiv::test
