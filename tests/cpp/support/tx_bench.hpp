#pragma once
// An interface handle on a transmit queue of its own, with no link tasks behind it, so a test
// sees exactly what producers queue and when; a listener that drains the queue from a thread of
// its own and notes each packet with the time it was taken; a hold on the runtime's workers; and
// the checks that the NMT master and the SYNC producer share.
#include "link/interface.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/sleep.hpp"
#include "rt/watch.hpp"
#include "run.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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
          interface_(std::make_shared<rt::Mutex<Connection>>(Connection{"can0", std::nullopt, {}}),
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
    // The count once everything queued before the call has been drained: a drain pass that
    // began after the call has found the queue empty.
    std::size_t count_drained() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = passes_ + 2;
        arrived_.wait(lock, [&] { return passes_ >= target; });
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
            {
                std::lock_guard lock(mutex_);
                ++passes_;
                arrived_.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Seen> seen_;
    std::uint64_t passes_ = 0;  // drain passes that ended with an empty queue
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
        if (!state_->changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return state_->holding == rt::worker_count(); })) {
            state_->released = true;
            state_->changed.notify_all();
            throw std::runtime_error("the runtime's workers stayed busy for 10 s");
        }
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

// Returns once every task spawned from the calling thread (outside the runtime) has run up to
// its first wait: each such spawn queues one start, the workers take queued work in order, and a
// task runs on its worker without a break until it waits. So once every worker has been held,
// the starts queued before the hold have run.
inline void let_spawned_tasks_reach_their_wait() {
    HeldRuntime held;
}

inline std::chrono::milliseconds ms_between(TxListener::Clock::time_point from,
                                            TxListener::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

inline rt::Duration millis(std::uint64_t ms) {
    return rt::Duration::from_millis(ms);
}

// Whether the detached task of `handle` has ended within `limit`.
inline bool finished_within(const rt::JoinHandle& handle, TxListener::Clock::duration limit) {
    const auto deadline = TxListener::Clock::now() + limit;
    while (!handle.is_finished()) {
        if (TxListener::Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A one-shot producer's send (`send` on the given interface) into a queue that another packet
// fills: TxPackerTimeout once the 20 ms limit has passed, the packet dropped and the other kept;
// then, with the queue closed, TxPackerTimeout at once.
inline void expect_refused_when_full_then_closed(
    const std::function<asio::awaitable<CoResult<void>>(CanOpenInterface&)>& send) {
    using namespace std::chrono_literals;
    rt::ManualClock clock;
    TxBench bench(1);
    TxPacket filler{0x123, {}};
    ASSERT_EQ(bench.interface().tx().try_send(filler), rt::TrySend::Sent);

    auto full = spawn_future(send(bench.interface()));
    ASSERT_TRUE(clock.wait_for_deadlines({clock.now() + 20ms}));
    clock.advance(19ms);
    EXPECT_EQ(full.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(full.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(full.get().error(), CoError::tx_packer_timeout());
    EXPECT_EQ(bench.queue()->size(), 1u);

    bench.queue().reset();
    auto closed = run(send(bench.interface()));  // would hang on the clock if it waited
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), CoError::tx_packer_timeout());
}

// A producer that `start` sets to period 0 and `stop` stops 200 ms later: it sends `frame` back
// to back meanwhile, at least 20 of them, and nothing once stopped.
inline void expect_back_to_back_until_stopped(TxListener& listener,
                                              const std::function<void()>& start,
                                              const std::function<void()>& stop,
                                              const TxPacket& frame) {
    using namespace std::chrono_literals;
    start();
    std::this_thread::sleep_for(200ms);
    stop();
    std::this_thread::sleep_for(100ms);
    const auto seen = listener.seen();
    EXPECT_GE(seen.size(), 20u);
    for (const auto& s : seen) {
        ASSERT_EQ(s.packet, frame);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener.count(), seen.size());
}

// As many periodic producers as the runtime has workers, each started by `start_task` on a
// closed queue with `setting` (period 0), so every one of their waits and sends completes at
// once: a chain of timer waits must still get its turn, and every producer must end once its
// channel closes.
template <typename T, typename StartTask>
void expect_period_zero_producers_leave_the_runtime_to_others(rt::ManualClock& clock, T setting,
                                                              StartTask start_task) {
    using namespace std::chrono_literals;
    TxBench bench;
    bench.queue().reset();
    std::vector<rt::WatchSender<T>> senders;
    std::vector<rt::JoinHandle> handles;
    for (std::size_t i = 0; i < rt::worker_count(); ++i) {
        auto [sender, receiver] = rt::make_watch(T{});
        sender.send(setting);
        handles.push_back(rt::spawn(start_task(bench.interface().clone(), std::move(receiver))));
        senders.push_back(std::move(sender));
    }
    let_spawned_tasks_reach_their_wait();
    auto chain = spawn_future([]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            co_await rt::sleep_for(1ms);
        }
    }());
    // Each timer of the chain is armed only once the chain has had a worker again.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(clock.wait_for_timers(1)) << "the chain got no worker for its wait " << i;
        clock.advance(1ms);
    }
    EXPECT_EQ(chain.wait_for(10s), std::future_status::ready);
    senders.clear();
    for (const auto& handle : handles) {
        EXPECT_TRUE(finished_within(handle, 5s));
    }
}

// A producer started by `start_task`, set to `setting` (which sends `at_once` frames at once
// and then waits `period`, none: idle), whose server goes while every worker of the runtime is
// held: after `last` was published, or, without one, once the clock has reached the end of the
// period as well. Whichever the task then finds first, it ends without a further frame.
template <typename T, typename StartTask>
void expect_no_frame_after_a_close_while_held(rt::ManualClock& clock, T setting,
                                              std::optional<T> last,
                                              std::optional<rt::Duration> period,
                                              std::size_t at_once, StartTask start_task) {
    using namespace std::chrono_literals;
    TxBench bench;
    TxListener listener(*bench.queue());
    auto [sender, receiver] = rt::make_watch(T{});
    auto handle = rt::spawn(start_task(bench.interface().clone(), std::move(receiver)));
    let_spawned_tasks_reach_their_wait();
    sender.send(setting);
    std::vector<rt::Clock::time_point> deadlines;
    if (period) {
        deadlines.push_back(rt::saturating_add(clock.now(), *period));
        ASSERT_TRUE(clock.wait_for_deadlines(deadlines));
    } else {
        let_spawned_tasks_reach_their_wait();  // the setting's wake-up has run
    }
    ASSERT_EQ(listener.count_drained(), at_once);
    {
        HeldRuntime held;
        if (last) {
            sender.send(*last);
        } else {
            clock.advance(deadlines.front() - clock.now());
        }
        auto dropped = std::move(sender);
    }
    EXPECT_TRUE(finished_within(handle, 5s));
    EXPECT_EQ(listener.count_drained(), at_once);
}

}  // namespace kiv::test
