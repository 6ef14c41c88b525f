#pragma once
// An interface handle on a transmit queue of its own, with no link tasks behind it, so a test
// sees exactly what producers queue and when; a listener that drains the queue from a thread of
// its own and notes each packet with the time it was taken; and a hold on the runtime's workers.
#include "interface.hpp"
#include "rt/runtime.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::test {

class TxBench {
  public:
    explicit TxBench(std::size_t capacity = kChannelCapacity)
        : TxBench(rt::make_queue<TxPacket>(capacity)) {}

    CanOpenInterface& interface() { return interface_; }
    // The queue's reading side; reset it to close the queue.
    std::optional<rt::QueueReceiver<TxPacket>>& queue() { return queue_; }

  private:
    explicit TxBench(std::pair<rt::QueueSender<TxPacket>, rt::QueueReceiver<TxPacket>> queue)
        : received_(rt::make_broadcast<RxMessage>(kChannelCapacity)),
          queue_(std::move(queue.second)),
          interface_(std::make_shared<rt::Mutex<Connection>>(Connection{"can0", std::nullopt}),
                     queue.first, received_.subscribe()) {}

    rt::BroadcastSender<RxMessage> received_;
    std::optional<rt::QueueReceiver<TxPacket>> queue_;
    CanOpenInterface interface_;
};

class TxListener {
  public:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        Clock::time_point at;
        TxPacket packet;
    };

    // Drains `queue` until the listener goes; `queue` must outlive it.
    explicit TxListener(rt::QueueReceiver<TxPacket>& queue)
        : thread_([this, &queue] { drain(queue); }) {}
    ~TxListener() {
        stop_ = true;
        thread_.join();
    }
    TxListener(const TxListener&) = delete;
    TxListener& operator=(const TxListener&) = delete;

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    // Waits until `n` packets have been seen or `limit` has passed; gives what was seen.
    std::vector<Seen> wait_for(std::size_t n, Clock::duration limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
        return seen_;
    }

  private:
    void drain(rt::QueueReceiver<TxPacket>& queue) {
        while (!stop_) {
            while (auto packet = queue.try_recv()) {
                std::lock_guard lock(mutex_);
                seen_.push_back(Seen{Clock::now(), std::move(*packet)});
                arrived_.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Seen> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Keeps every worker of the runtime busy while it exists, so that several things can happen
// before a waiting task gets to look at any of them.
class HeldRuntime {
  public:
    HeldRuntime() {
        for (std::size_t i = 0; i < rt::worker_count(); ++i) {
            asio::post(rt::executor(), [state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->holding;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
        }
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->holding == rt::worker_count(); });
    }
    ~HeldRuntime() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    HeldRuntime(const HeldRuntime&) = delete;
    HeldRuntime& operator=(const HeldRuntime&) = delete;

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t holding = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline std::chrono::milliseconds ms_between(TxListener::Clock::time_point from,
                                            TxListener::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

}  // namespace kiv::test
