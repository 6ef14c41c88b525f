#include "rt/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace kiv::rt {
namespace {

// An idle thread waits this long for another job before it ends.
constexpr std::chrono::seconds kIdleLife{10};

class BlockingPool {
  public:
    void submit(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Each idle thread takes one job; a job beyond them gets a thread of its own.
        if (jobs_.size() > idle_) {
            std::thread([this] { work(); }).detach();
        } else {
            wake_.notify_one();
        }
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (jobs_.empty()) {
                ++idle_;
                const bool woken =
                    wake_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); });
                --idle_;
                if (!woken) {
                    return;
                }
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;  // threads waiting for a job
};

BlockingPool& pool() {
    // Deliberately leaked, like the runtime: its threads may still run while the process exits.
    static BlockingPool* instance = new BlockingPool();
    return *instance;
}

}  // namespace

void submit_blocking(std::function<void()> job) {
    pool().submit(std::move(job));
}

}  // namespace kiv::rt
