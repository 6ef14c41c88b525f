#pragma once
// The process-wide asynchronous runtime: one Asio io_context run by its worker thread(s),
// created on first use and never shut down (tasks detached from it keep running until the
// process ends, so it must outlive every static destructor).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace kiv::rt {

// The executor of the runtime's worker pool; starts the pool on first use. The pool has one
// worker thread: handlers on this executor never run at the same time (it serialises like a
// strand).
asio::any_io_executor executor();

// The number of worker threads of the pool.
std::size_t worker_count();

// A detached task's handle. Dropping it detaches nothing more: the task runs on regardless.
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<std::atomic<bool>> finished)
        : finished_(std::move(finished)) {}
    // True once the task's body has returned (or ended by an exception).
    bool is_finished() const { return finished_ && finished_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> finished_;
};

// Spawns `task` on the pool at once. An exception that escapes the task is printed on stderr:
// tasks are expected to handle their own failures.
JoinHandle spawn(asio::awaitable<void> task);

// A uniformly chosen value in [0, n), from a per-thread generator; n > 0.
std::size_t random_below(std::size_t n);

}  // namespace kiv::rt
