// The SDO request-answer exchange, on a bus in the test's hands (no link tasks, so the Ctrl-C
// tests disturb nothing else in the process).
#include "sdo/sdo_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>

#include "rt/clock.hpp"
#include "rt/ctrl_c.hpp"
#include "support/run.hpp"
#include "support/sdo_bus.hpp"
#include "support/tx_bench.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using proto::sdo::SdoRequest;
using proto::sdo::SdoResponse;
using test::Bytes;
using test::rx_message;
using test::SdoBus;

constexpr std::uint8_t kNode = 5;
constexpr std::uint16_t kAnswerCob = 0x585;
const Bytes kExpeditedAnswer = {0x4B, 0x00, 0x10, 0x01, 0x34, 0x12, 0x00, 0x00};
const Bytes kInitiateUpload = {0x40, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00};

SdoResponse parsed(const Bytes& bytes) {
    std::array<std::uint8_t, 8> full{};
    std::copy(bytes.begin(), bytes.end(), full.begin());
    return SdoResponse::read(full).value();
}

CoResult<SdoResponse> upload_request(SdoClient& client) {
    return test::run(client.retry_send_and_wait(SdoRequest::initiate_upload(0x1000, 1)));
}

std::string text_of(CoResult<SdoResponse>& result) {
    return result ? proto::sdo::to_string(result.value()) : to_string(result.error());
}

TEST(SdoClientTable, HoldsNodes1To127) {
    auto queue = rt::make_queue<TxPacket>(kChannelCapacity);
    auto broadcast = rt::make_broadcast<RxMessage>(kChannelCapacity);
    CanOpenInterface interface(std::make_shared<rt::Mutex<Connection>>(), queue.first,
                               broadcast.subscribe());
    create_all_clients(interface);
    ASSERT_EQ(interface.sdo_clients().size(), 127u);
    EXPECT_EQ(interface.sdo_clients().begin()->first, 1);
    EXPECT_EQ(interface.sdo_clients().rbegin()->first, 127);
    for (auto& [node, client] : interface.sdo_clients()) {
        auto guard = client->try_lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ((*guard)->node_id, node);
        EXPECT_EQ((*guard)->retries, 3u);
        EXPECT_EQ((*guard)->timeout, 20ms);
    }
}

TEST(SdoExchange, AnsweredWithinTheLimitSendsOneFrame) {
    SdoBus bus(test::answer_in_turn(kNode, {kExpeditedAnswer}));
    auto client = bus.client(kNode);
    client.timeout = 1s;  // a loaded machine must not make this a retry
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome) << text_of(outcome);
    EXPECT_EQ(outcome.value(), parsed(kExpeditedAnswer));
    const auto log = bus.log();
    ASSERT_EQ(bus.requests(), std::vector<Bytes>{kInitiateUpload});
    EXPECT_EQ(log.front().cob_id, 0x605);
}

// Frames that came before the request, a lag among them, are not its answer, however well
// they would fit: the node's own answer is.
TEST(SdoExchange, FramesWaitingBeforeTheRequestAreNotItsAnswer) {
    const Bytes stray = {0x4B, 0x00, 0x10, 0x01, 0x99, 0x99, 0x00, 0x00};  // same entry
    for (const int traffic_before : {0, 200}) {
        SCOPED_TRACE(testing::Message() << traffic_before << " frames of traffic before");
        SdoBus bus(test::answer_in_turn(kNode, {kExpeditedAnswer}));
        auto client = bus.client(kNode);
        client.timeout = 1s;
        for (int i = 0; i < traffic_before; ++i) {
            bus.inject(rx_message(0x181, {static_cast<std::uint8_t>(i)}));
        }
        bus.inject(rx_message(kAnswerCob, stray));
        bus.inject(rx_message(kAnswerCob, stray));
        auto outcome = upload_request(client);
        ASSERT_TRUE(outcome) << text_of(outcome);
        EXPECT_EQ(outcome.value(), parsed(kExpeditedAnswer));
        EXPECT_EQ(bus.requests(), std::vector<Bytes>{kInitiateUpload});
    }
}

TEST(SdoExchange, OtherNodesAnswersOwnRequestsAndOtherTrafficArePassedOver) {
    const Bytes other_answer = {0x4F, 0x00, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00};
    SdoBus bus(test::answer_in_turn(kNode, {kExpeditedAnswer}));
    auto client = bus.client(kNode);
    client.timeout = 1s;
    for (std::uint16_t cob : {0x586, 0x584, 0x605, 0x181, 0x705, 0x000, 0x600, 0x5FF}) {
        bus.inject(rx_message(cob, other_answer));
    }
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome) << text_of(outcome);
    EXPECT_EQ(outcome.value(), parsed(kExpeditedAnswer));
}

TEST(SdoExchange, ShortAnswerFrameReadsWithZeros) {
    // 60 00 20 (3 bytes): subindex and size read as zero.
    SdoBus bus(test::answer_in_turn(kNode, {{0x60, 0x00, 0x20}}));
    auto client = bus.client(kNode);
    client.timeout = 1s;
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome) << text_of(outcome);
    EXPECT_EQ(proto::sdo::to_string(outcome.value()),
              "SdoResponse { cmd: Flags(S_3), resp: Download(DownloadResponse { index: 8192, "
              "subindex: 0, size: 0 }) }");
}

TEST(SdoExchange, UnparsableAnswersAreRetriedAndTheLastFailureIsReported) {
    const Bytes specifier5 = {0xA0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes unknown_abort = {0x80, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00};
    SdoBus bus(test::answer_in_turn(kNode, {specifier5, specifier5, unknown_abort}));
    auto client = bus.client(kNode);
    client.timeout = 1s;
    auto outcome = upload_request(client);
    ASSERT_FALSE(outcome);
    std::array<std::uint8_t, 8> last{};
    std::copy(unknown_abort.begin(), unknown_abort.end(), last.begin());
    EXPECT_EQ(outcome.error(), CoError::binrw(SdoResponse::read(last).error()));
    EXPECT_EQ(to_string(outcome.error()).rfind("Binrw(", 0), 0u);
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(3, kInitiateUpload));
}

TEST(SdoExchange, AnUnparsableAnswerIsFollowedByTheSameRequestAgain) {
    SdoBus bus(test::answer_in_turn(kNode, {{0xE0}, kExpeditedAnswer}));
    auto client = bus.client(kNode);
    client.timeout = 1s;
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome) << text_of(outcome);
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(2, kInitiateUpload));
}

TEST(SdoExchange, ALagWhileWaitingIsPassedOver) {
    // More than the broadcast holds arrives at once, after the request came back: the answer
    // among the newest 128. (Coming before that, the flood would push the request itself out,
    // and the attempt could no longer tell an answer from an earlier frame.)
    SdoBus bus([](const TxPacket&, std::size_t) {
        std::vector<SdoBus::Answer> out;
        const std::chrono::microseconds later = 200ms;
        for (int i = 0; i < 200; ++i) {
            out.push_back({rx_message(0x181, {static_cast<std::uint8_t>(i)}), later});
        }
        out.push_back({rx_message(kAnswerCob, kExpeditedAnswer), later});
        for (int i = 0; i < 20; ++i) {
            out.push_back({rx_message(0x181, {}), later});
        }
        return out;
    });
    auto client = bus.client(kNode);
    client.timeout = 2s;
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome) << text_of(outcome);
    EXPECT_EQ(outcome.value(), parsed(kExpeditedAnswer));
    EXPECT_EQ(bus.requests().size(), 1u);
}

// ---- On the test's clock ------------------------------------------------------------------------

// An exchange started on the runtime; its result once it ends.
using Pending = std::future<std::optional<CoResult<SdoResponse>>>;

Pending start_exchange(SdoClient& client, SdoRequest request, bool retrying = true) {
    return test::spawn_future(
        [](SdoClient& c, SdoRequest r,
           bool retry) -> asio::awaitable<std::optional<CoResult<SdoResponse>>> {
            if (retry) {
                co_return co_await c.retry_send_and_wait(r);
            }
            co_return co_await c.send_and_wait(r);
        }(client, std::move(request), retrying));
}

Pending start_upload_request(SdoClient& client) {
    return start_exchange(client, SdoRequest::initiate_upload(0x1000, 1));
}

std::string outcome_text(Pending& pending) {
    if (pending.wait_for(5s) != std::future_status::ready) {
        return "still waiting";
    }
    auto outcome = *pending.get();
    return text_of(outcome);
}

// The exchange's attempt limits on a clock the test advances: each attempt's deadline, each
// request's time and the moment the exchange gives up are exact. The clock comes first, so the
// bus measures its delays on it.
class SdoExchangeOnTheClock : public testing::Test {
  protected:
    // Once the bus has taken `count` requests in all: the exchange has done everything it can do
    // at the present time and waits.
    void settle(SdoBus& bus, std::size_t count) {
        ASSERT_TRUE(bus.wait_requests(count));
        test::let_spawned_tasks_reach_their_wait();
    }
    // Time passes by `d`; what the bus had due by then is delivered, and the exchange has
    // taken it.
    void pass(SdoBus& bus, rt::Clock::duration d) {
        clock.advance(d);
        bus.deliver_due();
        test::let_spawned_tasks_reach_their_wait();
    }
    // The three attempts of a node that never answers: each request waits exactly 20 ms.
    void expect_three_attempts_of_20ms(SdoBus& bus, Pending& outcome) {
        for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
            settle(bus, attempt);
            EXPECT_EQ(clock.deadlines(), std::vector{clock.now() + 20ms}) << "attempt " << attempt;
            pass(bus, 19ms);
            EXPECT_EQ(bus.requests().size(), attempt);
            EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
            pass(bus, 1ms);
        }
        EXPECT_EQ(bus.request_times(), (std::vector{start, start + 20ms, start + 40ms}));
    }

    rt::ManualClock clock;
    const rt::Clock::time_point start = clock.now();
};

TEST_F(SdoExchangeOnTheClock, SilentNodeOnASilentBusTimesOutThreeTimes) {
    SdoBus bus;
    auto client = bus.client(kNode);
    auto outcome = start_upload_request(client);
    expect_three_attempts_of_20ms(bus, outcome);
    EXPECT_EQ(outcome_text(outcome), "Timeout(Elapsed(()))");
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(3, kInitiateUpload));
}

// Frames keep coming, none the answer: every attempt ends at its deadline, 20 ms after its
// request was queued, however often a frame restarts its wait for the next one.
TEST_F(SdoExchangeOnTheClock, SilentNodeWithTrafficEvery5MsIsARetryError) {
    SdoBus bus;
    bus.traffic(rx_message(0x181, {1, 2, 3}), 5ms);
    auto client = bus.client(kNode);
    auto outcome = start_upload_request(client);
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        settle(bus, attempt);
        for (int step = 0; step < 3; ++step) {
            pass(bus, 5ms);
        }
        EXPECT_EQ(bus.requests().size(), attempt);
        EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
        pass(bus, 5ms);
    }
    EXPECT_EQ(outcome_text(outcome), "SdoRetryError(3)");
    EXPECT_EQ(bus.request_times(), (std::vector{start, start + 20ms, start + 40ms}));
}

// Only what follows the request's own frame can answer it: a frame from the node received
// before it was on its way already (waiting in the socket, say), whatever it holds.
TEST_F(SdoExchangeOnTheClock, AnswersReceivedBeforeTheRequestItselfAreDropped) {
    const Bytes stray = {0x4B, 0x00, 0x10, 0x01, 0x99, 0x99, 0x00, 0x00};  // same entry
    SdoBus bus([&](const TxPacket&, std::size_t n) {
        std::vector<SdoBus::Answer> out{{rx_message(kAnswerCob, stray), {}, true},
                                        {rx_message(kAnswerCob, stray), {}, true}};
        if (n == 1) {
            out.push_back({rx_message(kAnswerCob, kExpeditedAnswer)});
        }
        return out;
    });
    auto client = bus.client(kNode);
    auto outcome = start_upload_request(client);
    settle(bus, 1);
    pass(bus, 19ms);
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    pass(bus, 1ms);
    EXPECT_EQ(outcome_text(outcome), proto::sdo::to_string(parsed(kExpeditedAnswer)));
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(2, kInitiateUpload));
    EXPECT_EQ(bus.request_times(), (std::vector{start, start + 20ms}));
}

// A link that does not receive its own frames never sees a request come back: no answer can be
// told from an earlier frame, and every attempt ends without one.
TEST_F(SdoExchangeOnTheClock, WithoutTheLoopbackNoAnswerIsTaken) {
    SdoBus bus(test::answer_in_turn(kNode, {kExpeditedAnswer, kExpeditedAnswer, kExpeditedAnswer}),
               /*consume=*/true, /*loopback=*/false);
    auto client = bus.client(kNode);
    auto outcome = start_upload_request(client);
    expect_three_attempts_of_20ms(bus, outcome);
    EXPECT_EQ(outcome_text(outcome), "Timeout(Elapsed(()))");
}

TEST_F(SdoExchangeOnTheClock, FullTransmitQueueGivesTxPackerTimeoutAndQueuesNothing) {
    SdoBus bus({}, /*consume=*/false);
    for (std::size_t i = 0; i < kChannelCapacity; ++i) {
        TxPacket filler{0x181, {}};
        ASSERT_EQ(bus.tx().try_send(filler), rt::TrySend::Sent);
    }
    auto client = bus.client(kNode);
    auto outcome = start_upload_request(client);
    // Three waits for room, of 20 ms each.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(clock.wait_for_deadlines({clock.now() + 20ms})) << "attempt " << attempt;
        pass(bus, 19ms);
        EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
        pass(bus, 1ms);
    }
    EXPECT_EQ(outcome_text(outcome), "TxPackerTimeout");
    EXPECT_EQ(clock.now(), start + 60ms);
    TxPacket one_more{0x181, {}};
    EXPECT_EQ(bus.tx().try_send(one_more), rt::TrySend::Full);
}

// Time stands still here: an attempt that waited for room or for its limit would never end.
TEST_F(SdoExchangeOnTheClock, ClosedTransmitQueueGivesTxPackerTimeoutAtOnce) {
    SdoBus bus;
    bus.close_queue();
    auto client = bus.client(kNode);
    auto outcome = start_upload_request(client);
    EXPECT_EQ(outcome_text(outcome), "TxPackerTimeout");
    EXPECT_TRUE(bus.requests().empty());
}

// Each attempt waits for its deadline instead of asking the closed subscription again and
// again (which would keep a worker busy, and here, where time stands still, for ever).
TEST_F(SdoExchangeOnTheClock, ClosedBroadcastEndsEveryAttemptAtItsDeadline) {
    SdoBus bus(test::answer_in_turn(kNode, {kExpeditedAnswer}));
    auto client = bus.client(kNode);
    bus.close_broadcast();
    auto outcome = start_upload_request(client);
    expect_three_attempts_of_20ms(bus, outcome);
    EXPECT_EQ(outcome_text(outcome), "SdoRetryError(3)");
}

// Ctrl-C: time stands still, so the attempt surely still waits when the signal comes; a missed
// signal would leave the exchange waiting.
class SdoExchangeCtrlC : public SdoExchangeOnTheClock {
  protected:
    // A listener installs the process's handler, so a SIGINT raised early cannot end the test.
    void SetUp() override { rt::CtrlC install; }
};

TEST_F(SdoExchangeCtrlC, EndsTheAttemptWithTxPackerTimeout) {
    SdoBus bus;
    auto client = bus.client(kNode);
    auto outcome = start_exchange(client, SdoRequest::initiate_upload(0x1000, 1), false);
    settle(bus, 1);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(outcome_text(outcome), "TxPackerTimeout");
    EXPECT_EQ(clock.now(), start);
}

TEST_F(SdoExchangeCtrlC, DuringTheFirstAttemptThenTheSecondIsAnswered) {
    SdoBus bus(test::answer_in_turn(kNode, {{}, kExpeditedAnswer}));
    auto client = bus.client(kNode);
    auto outcome = start_upload_request(client);
    settle(bus, 1);
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(outcome_text(outcome), proto::sdo::to_string(parsed(kExpeditedAnswer)));
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(2, kInitiateUpload));
    EXPECT_EQ(bus.request_times(), (std::vector{start, start}));
}

TEST_F(SdoExchangeCtrlC, WhileWaitingForRoomInTheQueue) {
    SdoBus bus({}, /*consume=*/false);
    for (std::size_t i = 0; i < kChannelCapacity; ++i) {
        TxPacket filler{0x181, {}};
        ASSERT_EQ(bus.tx().try_send(filler), rt::TrySend::Sent);
    }
    auto client = bus.client(kNode);
    auto outcome = start_exchange(client, SdoRequest::initiate_upload(0x1000, 1), false);
    ASSERT_TRUE(clock.wait_for_deadlines({start + 20ms}));
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_EQ(outcome_text(outcome), "TxPackerTimeout");
    EXPECT_EQ(clock.now(), start);
}

}  // namespace
}  // namespace kiv
