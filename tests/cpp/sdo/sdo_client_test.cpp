// The SDO request-answer exchange, on a bus in the test's hands (no link tasks, so the Ctrl-C
// tests disturb nothing else in the process).
#include "sdo/sdo_client.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "rt/ctrl_c.hpp"
#include "support/run.hpp"
#include "support/sdo_bus.hpp"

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

struct Timed {
    CoResult<SdoResponse> result;
    std::chrono::milliseconds took;
};

Timed exchange(SdoClient& client, const SdoRequest& request, bool retrying = true) {
    const auto start = std::chrono::steady_clock::now();
    auto result = test::run([&]() -> asio::awaitable<CoResult<SdoResponse>> {
        if (retrying) {
            auto answer = co_await client.retry_send_and_wait(request);
            co_return answer;
        }
        auto answer = co_await client.send_and_wait(request);
        co_return answer;
    }());
    return {std::move(result), std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)};
}

Timed upload_request(SdoClient& client) {
    return exchange(client, SdoRequest::initiate_upload(0x1000, 1));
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
    ASSERT_TRUE(outcome.result) << text_of(outcome.result);
    EXPECT_EQ(outcome.result.value(), parsed(kExpeditedAnswer));
    const auto log = bus.log();
    ASSERT_EQ(bus.requests(), std::vector<Bytes>{kInitiateUpload});
    EXPECT_EQ(log.front().cob_id, 0x605);
}

TEST(SdoExchange, SilentNodeOnASilentBusTimesOutThreeTimes) {
    SdoBus bus;
    auto client = bus.client(kNode);
    auto outcome = upload_request(client);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "Timeout(Elapsed(()))");
    // The client gives up 20 ms after queuing its last request, which a loaded machine's bus
    // thread may not have taken yet.
    ASSERT_TRUE(bus.wait_requests(3));
    EXPECT_FALSE(bus.wait_requests(4, 100ms));
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(3, kInitiateUpload));
    EXPECT_GE(outcome.took, 55ms);  // three full receives of 20 ms
}

TEST(SdoExchange, SilentNodeWithTrafficEvery5MsIsARetryError) {
    SdoBus bus;
    bus.traffic(rx_message(0x181, {1, 2, 3}), 5ms);
    auto client = bus.client(kNode);
    // A limit far above the traffic's 5 ms, so a loaded machine's stalls never make a receive
    // time out: every attempt must end at its deadline.
    client.timeout = 200ms;
    auto outcome = upload_request(client);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "SdoRetryError(3)");
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(3, kInitiateUpload));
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
        ASSERT_TRUE(outcome.result) << text_of(outcome.result);
        EXPECT_EQ(outcome.result.value(), parsed(kExpeditedAnswer));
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
    ASSERT_TRUE(outcome.result) << text_of(outcome.result);
    EXPECT_EQ(outcome.result.value(), parsed(kExpeditedAnswer));
}

TEST(SdoExchange, ShortAnswerFrameReadsWithZeros) {
    // 60 00 20 (3 bytes): subindex and size read as zero.
    SdoBus bus(test::answer_in_turn(kNode, {{0x60, 0x00, 0x20}}));
    auto client = bus.client(kNode);
    client.timeout = 1s;
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome.result) << text_of(outcome.result);
    EXPECT_EQ(proto::sdo::to_string(outcome.result.value()),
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
    ASSERT_FALSE(outcome.result);
    std::array<std::uint8_t, 8> last{};
    std::copy(unknown_abort.begin(), unknown_abort.end(), last.begin());
    EXPECT_EQ(outcome.result.error(), CoError::binrw(SdoResponse::read(last).error()));
    EXPECT_EQ(to_string(outcome.result.error()).rfind("Binrw(", 0), 0u);
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(3, kInitiateUpload));
}

TEST(SdoExchange, AnUnparsableAnswerIsFollowedByTheSameRequestAgain) {
    SdoBus bus(test::answer_in_turn(kNode, {{0xE0}, kExpeditedAnswer}));
    auto client = bus.client(kNode);
    client.timeout = 1s;
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome.result) << text_of(outcome.result);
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
    ASSERT_TRUE(outcome.result) << text_of(outcome.result);
    EXPECT_EQ(outcome.result.value(), parsed(kExpeditedAnswer));
    EXPECT_EQ(bus.requests().size(), 1u);
}

// Only what follows the request's own frame can answer it: a frame from the node received
// before it was on its way already (waiting in the socket, say), whatever it holds.
TEST(SdoExchange, AnswersReceivedBeforeTheRequestItselfAreDropped) {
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
    client.timeout = 200ms;  // the first attempt ends without an answer, as a silent node's
    auto outcome = upload_request(client);
    ASSERT_TRUE(outcome.result) << text_of(outcome.result);
    EXPECT_EQ(outcome.result.value(), parsed(kExpeditedAnswer));
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(2, kInitiateUpload));
}

// A link that does not receive its own frames never sees a request come back: no answer can be
// told from an earlier frame, and every attempt ends without one.
TEST(SdoExchange, WithoutTheLoopbackNoAnswerIsTaken) {
    SdoBus bus(test::answer_in_turn(kNode, {kExpeditedAnswer, kExpeditedAnswer, kExpeditedAnswer}),
               /*consume=*/true, /*loopback=*/false);
    auto client = bus.client(kNode);
    auto outcome = upload_request(client);
    ASSERT_FALSE(outcome.result);
    // Timeout when the answer came within the attempt, SdoRetryError when it came after it.
    EXPECT_TRUE(to_string(outcome.result.error()) == "Timeout(Elapsed(()))" ||
                to_string(outcome.result.error()) == "SdoRetryError(3)")
        << to_string(outcome.result.error());
    ASSERT_TRUE(bus.wait_requests(3));
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(3, kInitiateUpload));
}

TEST(SdoExchange, FullTransmitQueueGivesTxPackerTimeoutAndQueuesNothing) {
    SdoBus bus({}, /*consume=*/false);
    for (std::size_t i = 0; i < kChannelCapacity; ++i) {
        TxPacket filler{0x181, {}};
        ASSERT_EQ(bus.tx().try_send(filler), rt::TrySend::Sent);
    }
    auto client = bus.client(kNode);
    auto outcome = upload_request(client);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "TxPackerTimeout");
    EXPECT_GE(outcome.took, 55ms);  // three waits for room of 20 ms
    TxPacket one_more{0x181, {}};
    EXPECT_EQ(bus.tx().try_send(one_more), rt::TrySend::Full);
}

TEST(SdoExchange, ClosedTransmitQueueGivesTxPackerTimeoutAtOnce) {
    SdoBus bus;
    bus.close_queue();
    auto client = bus.client(kNode);
    // A limit far above the bound below, so that a single attempt waiting for room would show
    // however slowly the machine runs the three attempts that do not.
    client.timeout = 10s;
    auto outcome = upload_request(client);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "TxPackerTimeout");
    EXPECT_LT(outcome.took, 5s);  // no attempt waited for its limit
}

// The process's CPU time so far.
std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST(SdoExchange, ClosedBroadcastEndsEveryAttemptAtItsDeadline) {
    SdoBus bus(test::answer_in_turn(kNode, {kExpeditedAnswer}));
    auto client = bus.client(kNode);
    client.timeout = 200ms;
    bus.close_broadcast();
    const auto cpu_before = cpu_time();
    auto outcome = upload_request(client);
    const auto cpu = cpu_time() - cpu_before;
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "SdoRetryError(3)");
    EXPECT_EQ(bus.requests().size(), 3u);
    EXPECT_GE(outcome.took, 550ms);
    // Each attempt waits for its deadline instead of asking the closed subscription again and
    // again (which kept a worker busy for the whole 600 ms).
    EXPECT_LT(cpu, outcome.took / 2) << cpu.count() << " us of CPU";
}

// Ctrl-C: the client's limit is raised so that the signal, raised well after the request went
// out, surely lands while the attempt still waits; a missed signal would show as Timeout.
class SdoExchangeCtrlC : public testing::Test {
  protected:
    // A listener installs the process's handler, so a SIGINT raised early cannot end the test.
    void SetUp() override { rt::CtrlC install; }

    static void interrupt_after_request(SdoBus& bus, std::size_t request) {
        ASSERT_TRUE(bus.wait_requests(request));
        std::this_thread::sleep_for(50ms);
        std::raise(SIGINT);
    }
};

TEST_F(SdoExchangeCtrlC, EndsTheAttemptWithTxPackerTimeout) {
    SdoBus bus;
    auto client = bus.client(kNode);
    client.timeout = 5s;
    std::thread interrupter([&] { interrupt_after_request(bus, 1); });
    auto outcome = exchange(client, SdoRequest::initiate_upload(0x1000, 1), /*retrying=*/false);
    interrupter.join();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "TxPackerTimeout");
    EXPECT_LT(outcome.took, 4s);
}

TEST_F(SdoExchangeCtrlC, DuringTheFirstAttemptThenTheSecondIsAnswered) {
    SdoBus bus(test::answer_in_turn(kNode, {{}, kExpeditedAnswer}));
    auto client = bus.client(kNode);
    client.timeout = 5s;
    std::thread interrupter([&] { interrupt_after_request(bus, 1); });
    auto outcome = upload_request(client);
    interrupter.join();
    ASSERT_TRUE(outcome.result) << text_of(outcome.result);
    EXPECT_EQ(outcome.result.value(), parsed(kExpeditedAnswer));
    EXPECT_EQ(bus.requests(), std::vector<Bytes>(2, kInitiateUpload));
    EXPECT_LT(outcome.took, 4s);
}

TEST_F(SdoExchangeCtrlC, WhileWaitingForRoomInTheQueue) {
    SdoBus bus({}, /*consume=*/false);
    for (std::size_t i = 0; i < kChannelCapacity; ++i) {
        TxPacket filler{0x181, {}};
        ASSERT_EQ(bus.tx().try_send(filler), rt::TrySend::Sent);
    }
    auto client = bus.client(kNode);
    client.timeout = 5s;
    std::thread interrupter([] {
        std::this_thread::sleep_for(200ms);
        std::raise(SIGINT);
    });
    auto outcome = exchange(client, SdoRequest::initiate_upload(0x1000, 1), /*retrying=*/false);
    interrupter.join();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(to_string(outcome.result.error()), "TxPackerTimeout");
    EXPECT_LT(outcome.took, 4s);
}

}  // namespace
}  // namespace kiv
