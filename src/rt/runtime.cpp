#include "rt/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cstdio>
#include <exception>
#include <random>
#include <thread>

namespace kiv::rt {
namespace {

// One worker: every hand-off between tasks stays on its thread (Asio queues a post from the
// worker privately, with no lock or wake-up), and no two tasks contend for a channel's lock.
// Nothing on the worker may wait for the interpreter lock: results reach Python through the
// event loop's inbox, which the worker fills without it (see py/loop_inbox.hpp).
constexpr std::size_t kWorkers = 1;

// An exception that escapes a completion handler leaves run(); the worker reports it and runs
// on, so that one failed handler does not end the process. A thread being ended by unwinding
// (pthread_exit, which glibc carries out as a forced unwind; musl's does not unwind) is let
// through.
void run_worker(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
#if defined(__GLIBCXX__)
        } catch (const abi::__forced_unwind&) {
            throw;
#endif
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kiv_canopen: a completion handler failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "kiv_canopen: a completion handler failed\n");
        }
    }
}

struct Pool {
    // Deliberately leaked: worker threads may still run while the process exits.
    asio::io_context* context = new asio::io_context(static_cast<int>(kWorkers));
    asio::executor_work_guard<asio::io_context::executor_type>* guard =
        new asio::executor_work_guard<asio::io_context::executor_type>(context->get_executor());

    Pool() {
        for (std::size_t i = 0; i < kWorkers; ++i) {
            std::thread([ctx = context] { run_worker(*ctx); }).detach();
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
