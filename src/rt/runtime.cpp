#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <random>
#include <thread>

namespace kiv::rt {
namespace {

constexpr std::size_t kWorkers = 4;

struct Pool {
    // Deliberately leaked: worker threads may still run while the process exits.
    asio::io_context* context = new asio::io_context(static_cast<int>(kWorkers));
    asio::executor_work_guard<asio::io_context::executor_type>* guard =
        new asio::executor_work_guard<asio::io_context::executor_type>(context->get_executor());

    Pool() {
        for (std::size_t i = 0; i < kWorkers; ++i) {
            std::thread([ctx = context] { ctx->run(); }).detach();
        }
    }
};

Pool& pool() {
    static Pool* instance = new Pool();
    return *instance;
}

}  // namespace

asio::any_io_executor executor() {
    return pool().context->get_executor();
}

std::size_t worker_count() {
    return kWorkers;
}

JoinHandle spawn(asio::awaitable<void> task) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor(), std::move(task), [finished](std::exception_ptr error) {
        finished->store(true);
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kiv_canopen: task ended by an exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "kiv_canopen: task ended by an unknown exception\n");
        }
    });
    return JoinHandle(std::move(finished));
}

std::size_t random_below(std::size_t n) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace kiv::rt
