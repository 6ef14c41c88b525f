// What the NMT master and the SYNC producer share as periodic producers, on a clock the test
// advances: every count and every deadline is exact. The two differ in one point: the SYNC
// producer sends, then waits a period; the NMT master waits a period, then sends.
#include "nmt_sync/nmt.hpp"
#include "nmt_sync/sync.hpp"

#include "rt/clock.hpp"
#include "support/tx_bench.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using rt::Clock;
using test::millis;
using test::TxBench;
using test::TxListener;

struct SyncProducer {
    using Server = sync::Server;
    using Setting = sync::Period;
    static constexpr bool kSendsBeforeWaiting = true;

    static Setting setting(rt::Duration period) { return period; }
    static Setting off() { return std::nullopt; }
    static void publish(Server& server, const Setting& s) { server.set_period(s); }
    static TxPacket frame() { return TxPacket{0x080, {}}; }
};

struct NmtProducer {
    using Server = nmt::Server;
    using Setting = nmt::Control;
    static constexpr bool kSendsBeforeWaiting = false;

    static Setting setting(rt::Duration period) { return nmt::Control{period, {0x01, 5}}; }
    static Setting off() { return nmt::Control{millis(10), {0, 0}}; }
    static void publish(Server& server, const Setting& s) {
        if (s.has_command()) {
            server.set_command_period(s.period, static_cast<NmtCmd>(s.command[0]), s.command[1]);
        } else {
            server.set_command_period(s.period, std::nullopt, 0);
        }
    }
    static TxPacket frame() { return TxPacket{0x000, {0x01, 5}}; }
};

// A producer's server on a queue of its own, with a listener that drains it.
template <typename P>
struct Producer {
    TxBench bench;
    TxListener listener{*bench.queue()};
    typename P::Server server = P::Server::start(bench.interface().clone());

    Producer() { test::let_spawned_tasks_reach_their_wait(); }
    void publish(const typename P::Setting& s) { P::publish(server, s); }
    // The frames queued so far, each checked to be the producer's frame.
    std::size_t frames() {
        const std::size_t count = listener.count_drained();
        for (const auto& seen : listener.seen()) {
            EXPECT_EQ(seen.packet, P::frame());
        }
        return count;
    }
};

template <typename P>
class PeriodicProducer : public ::testing::Test {
  protected:
    // Frames a setting sends the moment it is published.
    static constexpr std::size_t kAtOnce = P::kSendsBeforeWaiting ? 1 : 0;

    // Waits until the producers' timers are exactly those ending at `deadlines`.
    void expect_waiting_until(std::vector<Clock::time_point> deadlines) {
        EXPECT_TRUE(clock.wait_for_deadlines(std::move(deadlines)))
            << "the timers end at other times";
    }
    // After publishing a setting: steps to its first frame, if it is not sent at once.
    void step_to_first_frame() {
        if (!P::kSendsBeforeWaiting) {
            ASSERT_TRUE(clock.wait_for_timers(1));
            clock.advance_to_next();
        }
    }

    rt::ManualClock clock;
};

using Producers = ::testing::Types<SyncProducer, NmtProducer>;
class ProducerNames {
  public:
    template <typename P>
    static std::string GetName(int) {
        return std::is_same_v<P, SyncProducer> ? "Sync" : "Nmt";
    }
};
TYPED_TEST_SUITE(PeriodicProducer, Producers, ProducerNames);

TYPED_TEST(PeriodicProducer, IdleWithoutASettingThenOneFrameEveryPeriod) {
    Producer<TypeParam> p;
    p.publish(TypeParam::off());
    // Idle before the next publication: two publications that the task finds together end its
    // next wait at once.
    test::let_spawned_tasks_reach_their_wait();
    test::let_spawned_tasks_reach_their_wait();
    this->clock.advance(1h);
    EXPECT_TRUE(this->clock.deadlines().empty());
    EXPECT_EQ(p.frames(), 0u);

    const auto set_at = this->clock.now();
    p.publish(TypeParam::setting(millis(100)));
    for (std::size_t k = 1; k <= 4; ++k) {
        this->expect_waiting_until({set_at + k * 100ms});
        EXPECT_EQ(p.frames(), this->kAtOnce + k - 1);
        this->clock.advance_to_next();
    }
}

// A publication during a wait sends one frame at once (the SYNC for the new period, the NMT
// command in force), and the next frame comes a whole period after the publication; an off
// setting stops the frames (an NMT master sends the command in force once more).
TYPED_TEST(PeriodicProducer, APublicationDuringAWaitRestartsThePeriod) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> period_ms;
    };
    const Case cases[] = {{"new period", 700}, {"same period again", 500}, {"off", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Producer<TypeParam> p;
        p.publish(TypeParam::setting(millis(500)));
        this->step_to_first_frame();
        this->expect_waiting_until({this->clock.now() + 500ms});
        ASSERT_EQ(p.frames(), 1u);
        this->clock.advance(150ms);

        const auto changed_at = this->clock.now();
        if (c.period_ms) {
            p.publish(TypeParam::setting(millis(*c.period_ms)));
            this->expect_waiting_until({changed_at + std::chrono::milliseconds(*c.period_ms)});
            EXPECT_EQ(p.frames(), 2u);
        } else {
            p.publish(TypeParam::off());
            this->expect_waiting_until({});
            // Woken, the task runs on to its next wait with one yield to the runtime on the
            // way: two rounds on every worker let it get there.
            test::let_spawned_tasks_reach_their_wait();
            test::let_spawned_tasks_reach_their_wait();
            EXPECT_EQ(p.frames(), 2u - this->kAtOnce);
            // A setting then finds it idle: the SYNC producer sends at once, the NMT master
            // waits.
            p.publish(TypeParam::setting(millis(500)));
            this->expect_waiting_until({changed_at + 500ms});
            EXPECT_EQ(p.frames(), 2u);
        }
    }
}

// Up to 2^64-1 ms, the most the caller can pass: a wait that never ends by itself; the next
// publication ends it with one frame.
TYPED_TEST(PeriodicProducer, AHugePeriodWaitsForTheNextPublication) {
    for (const rt::Duration huge :
         {millis(std::numeric_limits<std::uint64_t>::max()), rt::Duration::max()}) {
        SCOPED_TRACE(huge.secs);
        Producer<TypeParam> p;
        p.publish(TypeParam::setting(huge));
        this->expect_waiting_until({Clock::time_point::max()});
        this->clock.advance(24h * 365);
        EXPECT_EQ(p.frames(), this->kAtOnce);

        const auto changed_at = this->clock.now();
        p.publish(TypeParam::setting(millis(500)));
        this->expect_waiting_until({changed_at + 500ms});
        EXPECT_EQ(p.frames(), this->kAtOnce + 1);
    }
}

// The queue is full when a frame is due: that frame is given up after 20 ms and not sent late;
// the next period counts from the failure, and its frame goes out.
TYPED_TEST(PeriodicProducer, AFullQueueLosesOnlyThatCyclesFrame) {
    TxBench bench(1);
    TxPacket filler{0x123, {}};
    ASSERT_EQ(bench.interface().tx().try_send(filler), rt::TrySend::Sent);
    auto server = TypeParam::Server::start(bench.interface().clone());
    test::let_spawned_tasks_reach_their_wait();
    TypeParam::publish(server, TypeParam::setting(millis(200)));
    this->step_to_first_frame();
    const auto due_at = this->clock.now();
    this->expect_waiting_until({due_at + 20ms});  // waiting for room
    this->clock.advance(20ms);
    this->expect_waiting_until({due_at + 220ms});

    EXPECT_EQ(bench.queue()->try_recv(), filler);
    EXPECT_EQ(bench.queue()->try_recv(), std::nullopt);  // the lost frame was not left behind
    this->clock.advance(200ms);
    this->expect_waiting_until({due_at + 420ms});
    EXPECT_EQ(bench.queue()->try_recv(), TypeParam::frame());
    EXPECT_EQ(bench.queue()->try_recv(), std::nullopt);
}

TYPED_TEST(PeriodicProducer, PeriodZeroSendsBackToBackUntilStopped) {
    Producer<TypeParam> p;
    test::expect_back_to_back_until_stopped(
        p.listener, [&] { p.publish(TypeParam::setting(millis(0))); },
        [&] { p.publish(TypeParam::off()); }, TypeParam::frame());
}

// ---- The task once its server has gone --------------------------------------------------------

TYPED_TEST(PeriodicProducer, EndsWithoutAFurtherFrameOnceTheChannelCloses) {
    using Setting = typename TypeParam::Setting;
    struct Case {
        const char* name;
        Setting setting;
        std::optional<rt::Duration> waits;
        std::size_t frames;
    };
    const std::size_t at_once = PeriodicProducer<TypeParam>::kAtOnce;
    const Case cases[] = {
        {"idle", TypeParam::off(), std::nullopt, 0},
        {"waiting a huge period", TypeParam::setting(rt::Duration::max()), rt::Duration::max(),
         at_once},
        {"waiting a period", TypeParam::setting(millis(300)), millis(300), at_once},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBench bench;
        TxListener listener(*bench.queue());
        auto [sender, receiver] = rt::make_watch(Setting{});
        auto handle =
            rt::spawn(TypeParam::Server::task(bench.interface().clone(), std::move(receiver)));
        test::let_spawned_tasks_reach_their_wait();
        sender.send(c.setting);
        if (c.waits) {
            ASSERT_TRUE(
                this->clock.wait_for_deadlines({rt::saturating_add(this->clock.now(), *c.waits)}));
        }
        { auto dropped = std::move(sender); }
        EXPECT_TRUE(test::finished_within(handle, 5s));
        EXPECT_EQ(listener.count_drained(), c.frames);
    }
}

// The server goes while the task cannot run, after a last publication or once the timer is due
// as well: whichever the task then finds first, it ends without a further frame.
TYPED_TEST(PeriodicProducer, AClosedChannelOutweighsAPendingChangeOrADueTimer) {
    struct Case {
        const char* name;
        std::optional<rt::Duration> period;  // in force before the close; none: idle
        bool publish_last;                   // a publication just before the close
        int rounds;                          // the timer case is a coin toss per round
    };
    const Case cases[] = {
        {"idle, publication, then close", std::nullopt, true, 1},
        {"waiting, publication, then close", rt::Duration::max(), true, 1},
        {"timer due, then close", millis(100), false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            std::optional<typename TypeParam::Setting> last;
            if (c.publish_last) {
                last = TypeParam::setting(millis(10));
            }
            test::expect_no_frame_after_a_close_while_held(
                this->clock, c.period ? TypeParam::setting(*c.period) : TypeParam::off(), last,
                c.period, c.period ? PeriodicProducer<TypeParam>::kAtOnce : 0,
                TypeParam::Server::task);
        }
    }
}

// Period 0 on a closed queue: every send and every wait completes at once. As many producers
// as the runtime has workers must still leave room for other tasks, and end with their servers.
TYPED_TEST(PeriodicProducer, PeriodZeroProducersLeaveTheRuntimeToOthers) {
    test::expect_period_zero_producers_leave_the_runtime_to_others(
        this->clock, TypeParam::setting(millis(0)), TypeParam::Server::task);
}

}  // namespace
}  // namespace kiv
