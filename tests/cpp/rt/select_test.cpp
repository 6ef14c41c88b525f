/*
 * Exercises the runtime's spawn, Waker and select over Notify, queue and Sleep events, using
 * helpers that run an awaitable to completion or spawn it as a future. select takes several events
 * and returns the zero-based index of the one that won, and each event also reports through won()
 * whether it was that winner. A losing event must keep what it holds, whether a stored permit or a
 * queued value. The tests move from a single ready event through wakes from other threads, random
 * choice among ready events and cancellation to a multi-lane stress run, where a lost wake-up
 * shows as progress stopping.
 */
#include "rt/select.hpp"
#include "rt/notify.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/sleep.hpp"
#include "rt/waker.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"
#include "support/tx_bench.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

TEST(RtRuntime, SpawnedTaskRunsDetachedAndReportsItsEnd) {
    Notify go;
    auto wait_for_go = [](Notify& go) -> asio::awaitable<void> {
        auto notified = go.notified();
        co_await wait_for(notified);
    };
    JoinHandle handle = spawn(wait_for_go(go));
    // The task must be parked on its wait before is_finished is checked, so the false result shows
    // it is really blocked rather than not yet started.
    test::let_spawned_tasks_reach_their_wait();
    EXPECT_FALSE(handle.is_finished());
    go.notify_one();
    EXPECT_TRUE(test::finished_within(handle, 5s));
}

TEST(RtWaker, KeepsOneWakeGivenBeforeTheWait) {
    auto waker = Waker::create();
    // Two wakes before any wait collapse into one stored wake: the first wait takes it at once,
    // and the second wait must block until a fresh wake.
    waker->wake();
    waker->wake();
    test::run(waker->wait());
    auto second = test::spawn_future(waker->wait());
    // 30 ms only shows the wait is not already satisfied; it is not a timing bound.
    EXPECT_FALSE(test::ready_within(second, 30ms));
    waker->wake();
    EXPECT_TRUE(test::ready_within(second, 5s));
}

TEST(RtSelect, AReadyEventWinsWithoutWaiting) {
    Notify notify;
    // The permit stored before select makes notified, the second argument, ready at the first
    // look, so index 1 wins over the 10 s timer without waiting.
    notify.notify_one();
    auto index = test::run([&]() -> asio::awaitable<std::size_t> {
        Sleep timer(10s);
        auto notified = notify.notified();
        co_return co_await select(timer, notified);
    }());
    EXPECT_EQ(index, 1u);
}

// Each event says whether it won its select: the winner alone, whether it was ready at the
// first look or came later, and the same events used again say so afresh.
TEST(RtSelect, TheWinnerAloneSaysItWon) {
    Notify notify;
    auto [tx, rx] = make_queue<int>(4);
    Sleep timer(10s);
    auto notified = notify.notified();
    auto next = rx.next();
    EXPECT_FALSE(timer.won() || notified.won() || next.won());  // before any select

    int one = 1;
    ASSERT_EQ(tx.try_send(one), TrySend::Sent);
    // The queued value makes next, index 2, the only ready event, so this select returns at once.
    test::run(select(timer, notified, next));
    EXPECT_TRUE(next.won());
    EXPECT_FALSE(timer.won() || notified.won());

    // The same three events are reused, so won() must be worked out afresh: next, which won
    // before, now has to report false.
    auto waiting = test::spawn_future(select(timer, notified, next));
    notify.notify_one();
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_TRUE(notified.won());
    EXPECT_FALSE(timer.won() || next.won());
}

TEST(RtSelect, TheFirstEventToBecomeReadyWins) {
    Notify notify;
    auto [tx, rx] = make_queue<int>(4);
    auto wait = [&]() -> asio::awaitable<std::size_t> {
        Sleep timer(10s);
        auto notified = notify.notified();
        auto next = rx.next();
        co_return co_await select(timer, notified, next);
    };
    auto waiting = test::spawn_future(wait());
    EXPECT_FALSE(test::ready_within(waiting, 30ms));
    // The notify comes from a plain thread outside the runtime, so the waiting select must be
    // woken across threads; index 1 is notified.
    std::thread([&] { notify.notify_one(); }).join();
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), 1u);
}

// With several events ready, each look starts at a random one: every event wins sometimes,
// and only the winner is taken.
TEST(RtSelect, AmongReadyEventsEachWinsSometimesAndLosersKeepWhatTheyHold) {
    Notify notify;
    auto [tx, rx] = make_queue<int>(4);
    std::array<int, 3> wins{};
    // Each look makes all three events ready: a permit is stored, the queue holds one value,
    // topped up only when empty because a losing next leaves its value queued, and a 0 ms Sleep is
    // due at once.
    for (int look = 0; look < 300; ++look) {
        notify.notify_one();
        int v = look;
        if (rx.size() == 0) {
            ASSERT_EQ(tx.try_send(v), TrySend::Sent);
        }
        auto once = [&]() -> asio::awaitable<std::size_t> {
            auto notified = notify.notified();
            auto next = rx.next();
            Sleep due(0ms);
            co_return co_await select(notified, next, due);
        };
        // Over 300 looks with a random starting event among three ready ones, every index winning
        // at least once is near certain; a fixed start would leave two counts at zero.
        const std::size_t won = test::run(once());
        ++wins[won];
        // The losers still hold their permit and value.
        if (won != 0) {
            auto notified = notify.notified();
            ASSERT_TRUE(notified.poll()) << "look " << look;
        }
        if (won != 1) {
            ASSERT_EQ(rx.size(), 1u) << "look " << look;
        }
        // Empties the queue whatever won, so the next look starts with at most the value it adds;
        // when next won, the queue is already empty here.
        rx.try_recv();
    }
    for (int w : wins) {
        EXPECT_GT(w, 0);
    }
}

TEST(RtSelect, ACancelledSelectTakesNothing) {
    Notify notify;
    auto [tx, rx] = make_queue<int>(4);
    auto wait = [&]() -> asio::awaitable<void> {
        auto notified = notify.notified();
        auto next = rx.next();
        Sleep timer(1h);
        co_await select(notified, next, timer);
    };
    // settle lets the select register all three waits before cancel, so the cancellation hits a
    // select that is really parked.
    test::Cancellable waiter(wait());
    waiter.settle();
    waiter.cancel();
    EXPECT_EQ(waiter.result(), test::Ending::Aborted);
    // A permit and a value given after the abort must stay with the Notify and the queue, showing
    // the cancelled select took nothing.
    notify.notify_one();
    int v = 1;
    ASSERT_EQ(tx.try_send(v), TrySend::Sent);
    EXPECT_EQ(rx.try_recv(), 1);
    auto notified = notify.notified();
    EXPECT_TRUE(notified.poll());
}

// Selects race producers on a queue, a notifier and their own timers across the pool's
// threads: every queued item is received exactly once, and every notice ends exactly one wait.
TEST(RtSelect, StressLosesAndDuplicatesNothing) {
    // Each lane has its own queue of capacity 16, Notify and consumer, and two producers sending
    // disjoint ranges; with a divisor of 1, per_producer is 40000, so producer 0 sends 0 to 39999,
    // producer 1 sends 40000 to 79999, and items_per_lane is 80000.
    constexpr int kLanes = 4;
    constexpr int kProducersPerLane = 2;
    const int per_producer = 40'000 / test::kStressDivisor;
    const int notices = 2'000 / test::kStressDivisor;
    const int items_per_lane = kProducersPerLane * per_producer;

    struct Lane {
        std::pair<QueueSender<int>, QueueReceiver<int>> queue = make_queue<int>(16);
        Notify notify;
        // One counter per item number of the lane; each entry must end at exactly 1.
        std::vector<std::uint8_t> seen;
        std::atomic<int> notified{0};
        std::atomic<int> received{0};
        // Written only by the lane's one consumer coroutine, while received and notified are also
        // read by the notifier thread and the progress check.
        int timer_wins = 0;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int l = 0; l < kLanes; ++l) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->seen.assign(items_per_lane, 0);
    }

    auto consume = [](Lane& lane, int items, int notices) -> asio::awaitable<void> {
        // Loops until both the item count and the notice count are reached; a timer win just loops
        // again, giving a short random wait each round.
        while (lane.received.load() < items || lane.notified.load() < notices) {
            auto next = lane.queue.second.next();
            auto notified = lane.notify.notified();
            Sleep timer(std::chrono::microseconds(random_below(50)));
            switch (co_await select(next, notified, timer)) {
                case 0:
                    // at() bounds-checks the item number, so a value outside the lane's range
                    // throws instead of corrupting the counts.
                    ++lane.seen.at(next.value());
                    ++lane.received;
                    break;
                case 1:
                    ++lane.notified;
                    break;
                default:
                    ++lane.timer_wins;
            }
        }
    };
    auto produce = [](QueueSender<int> tx, int first, int count) -> asio::awaitable<void> {
        for (int item = first; item < first + count;) {
            // send_timeout hands the item back when it times out, as the smoke test shows, so item
            // advances only when the send succeeded and a timed-out item is retried.
            if (!co_await tx.send_timeout(item, std::chrono::microseconds(200))) {
                ++item;
            }
        }
    };

    std::vector<std::future<void>> tasks;
    for (auto& lane : lanes) {
        tasks.push_back(test::spawn_future(consume(*lane, items_per_lane, notices)));
        for (int p = 0; p < kProducersPerLane; ++p) {
            tasks.push_back(
                test::spawn_future(produce(lane->queue.first, p * per_producer, per_producer)));
        }
    }
    // One notifier thread per lane, each notice given only after the previous one was taken,
    // so the count of notified wins must match exactly.
    std::atomic<bool> hung{false};
    std::vector<std::thread> notifiers;
    for (auto& lane : lanes) {
        // hung lets each notifier stop once the consumers have stalled, so the joins below cannot
        // block forever.
        notifiers.emplace_back([&lane = *lane, &hung] {
            for (int n = 1; n <= notices && !hung; ++n) {
                lane.notify.notify_one();
                // The next notice waits until the consumer has counted this one, so two notices
                // never merge into one stored permit and each ends exactly one wait.
                while (lane.notified.load() < n && !hung) {
                    std::this_thread::yield();
                }
            }
        });
    }
    // A lost wake-up shows as a hang: no lane takes anything more.
    auto progress = [&lanes] {
        long taken = 0;
        for (const auto& lane : lanes) {
            taken += lane->received.load() + lane->notified.load();
        }
        return taken;
    };
    bool all_ended = true;
    for (auto& task : tasks) {
        // && short-circuits, so after the first task that stops progressing the rest are not
        // waited on.
        all_ended = all_ended && test::ready_while_progressing(task, progress);
    }
    hung = !all_ended;
    for (auto& t : notifiers) {
        t.join();
    }
    // Asserted only after the notifiers are joined, since they hold references into the lanes.
    ASSERT_TRUE(all_ended) << "the lanes stopped after " << progress() << " items and notices";
    for (auto& task : tasks) {
        // get rethrows any exception a task ended with, such as an out-of-range at().
        task.get();
    }
    for (auto& lane : lanes) {
        EXPECT_EQ(lane->notified.load(), notices);
        for (int item = 0; item < items_per_lane; ++item) {
            ASSERT_EQ(lane->seen[item], 1) << "item " << item;
        }
        // With all counts matching, nothing may be left over: no extra queued item and no stray
        // permit.
        EXPECT_EQ(lane->queue.second.try_recv(), std::nullopt);
        auto notified = lane->notify.notified();
        EXPECT_FALSE(notified.poll());
    }
}

}  // namespace
}  // namespace kiv::rt
