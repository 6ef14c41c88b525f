#pragma once
// Runs a coroutine on the runtime's pool and blocks the test's thread until it is done.
#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace kiv::test {

template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if constexpr (std::is_void_v<T>) {
        auto future = asio::co_spawn(rt::executor(), std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("task did not finish in time");
        }
        future.get();
    } else {
        // asio's futures want a default-constructible value; an optional always is.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        auto future = asio::co_spawn(rt::executor(), wrapped(std::move(task)), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("task did not finish in time");
        }
        return std::move(*future.get());
    }
}

}  // namespace kiv::test
