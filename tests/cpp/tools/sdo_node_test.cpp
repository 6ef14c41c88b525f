// SDO transfers through the real link tasks against the simulated node (tools/sdo_node, run as
// a child process), and the node tool itself.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdo/sdo_client.hpp"
#include "sdo/start.hpp"
#include "support/run.hpp"
#include "support/simnet.hpp"
#include "support/tool_process.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Upload = CoResult<Bytes>;

// Timing is not what these tests look at: a generous limit keeps a loaded machine from turning
// a late answer into a retry, whose own late answer would then confuse the next exchange. Half a
// second was once too short: the 32-bit targets' tests run at a lower priority while the
// sanitizer trees build, and a node's first answer came late enough for a retry.
constexpr std::chrono::milliseconds kPatient{2000};
// Sent by the tests to tell where the frames before it end.
constexpr std::uint16_t kMarkerCob = 0x7AB;

// One sdo_node process; stopped with SIGTERM when it goes.
class NodeProcess {
  public:
    explicit NodeProcess(std::vector<std::string> args, bool capture_stderr = false) {
        const test::StartedTool tool =
            test::start_tool("sdo_node", std::move(args), capture_stderr);
        pid_ = tool.pid;
        out_ = tool.out;
        err_ = tool.err;
    }
    ~NodeProcess() {
        if (pid_ > 0 && status_ < 0) {
            stop(SIGTERM);
        }
        ::close(out_);
        ::close(err_);
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line on stdout, waiting up to `limit`; empty when none came.
    std::string first_line(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_text_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return "";
            }
            char buffer[256];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                return "";
            }
            out_text_.append(buffer, static_cast<std::size_t>(n));
        }
        return out_text_.substr(0, out_text_.find('\n'));
    }

    // Sends `signal` and waits for the exit: the exit status, or 128 + the killing signal.
    int stop(int signal) {
        ::kill(pid_, signal);
        return wait();
    }
    int wait() {
        if (status_ < 0) {
            status_ = test::wait_status(pid_);
        }
        return status_;
    }
    std::string stderr_text() { return test::read_to_end(err_); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string out_text_;
};

std::string ready_line(unsigned node) {
    return "sdo_node: node " + std::to_string(node) + " ready on can0";
}

// Reads every frame of a peer socket on a thread of its own, so the peer never fills up.
class Sniffer {
  public:
    Sniffer() : socket_(test::open_peer()), thread_([this] { loop(); }) {}
    ~Sniffer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<can_frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    void loop() {
        while (!stop_) {
            if (auto frame = test::read_frame(socket_, 20ms)) {
                std::lock_guard lock(mutex_);
                frames_.push_back(*frame);
            }
        }
    }

    platform::CanSocket socket_;
    std::mutex mutex_;
    std::vector<can_frame> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- Transfers through the link ---------------------------------------------------------------

// One network and one started link for the whole suite: the link tasks cannot be stopped, so
// each further start would leave three more behind. Every test uses node ids of its own.
class SdoNode : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        net_ = new test::ScopedSimNet();
        auto started = test::run([](platform::CanNetwork network)
                                     -> asio::awaitable<std::pair<CanOpenInterface, JoinHandles>> {
            co_return canopen::start("can0", std::nullopt, std::move(network));
        }(net_->network()));
        interface_ = new CanOpenInterface(std::move(started.first));
        link_ready_ = wait_for_link();
    }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(link_ready_) << "the link did not come up"; }

    // Both link tasks carry frames: ours reach a peer, and a peer's reach us.
    static bool wait_for_link() {
        auto peer = test::open_peer();
        auto subscription = interface_->rx().resubscribe();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool out = false, in = false;
        while (!(out && in) && std::chrono::steady_clock::now() < deadline) {
            if (!out) {
                auto sent = test::run(interface_->send(TxPacket{0x7FF, {1}}));
                static_cast<void>(sent);
                while (auto frame = test::read_frame(peer, 50ms)) {
                    out = out || frame->can_id == 0x7FF;
                }
            }
            if (out && !in) {
                static_cast<void>(peer.write(test::make_frame(0x7FE, {2})));
                while (auto received = subscription.recv_blocking_for(50ms)) {
                    const auto* message = std::get_if<RxMessage>(&*received);
                    in = in || (message != nullptr && message->cob_id == 0x7FE);
                }
            }
        }
        return out && in;
    }

    static std::shared_ptr<rt::Mutex<SdoClient>> client(std::uint8_t node) {
        return interface_->sdo_clients().at(node);
    }

    static Upload upload(std::uint8_t node, std::uint16_t index, std::uint8_t subindex,
                         std::chrono::nanoseconds limit = kPatient) {
        auto body = [](std::shared_ptr<rt::Mutex<SdoClient>> client, std::uint16_t index,
                       std::uint8_t subindex,
                       std::chrono::nanoseconds limit) -> asio::awaitable<Upload> {
            auto guard = co_await client->lock();
            guard->timeout = limit;
            auto result = co_await guard->upload(index, subindex);
            co_return result;
        };
        return test::run(body(client(node), index, subindex, limit));
    }

    static CoResult<void> download(std::uint8_t node, std::uint16_t index, std::uint8_t subindex,
                                   Bytes data, std::chrono::nanoseconds limit = kPatient) {
        auto body = [](std::shared_ptr<rt::Mutex<SdoClient>> client, std::uint16_t index,
                       std::uint8_t subindex, Bytes data,
                       std::chrono::nanoseconds limit) -> asio::awaitable<CoResult<void>> {
            auto guard = co_await client->lock();
            guard->timeout = limit;
            auto result = co_await guard->download(index, subindex, std::move(data));
            co_return result;
        };
        return test::run(body(client(node), index, subindex, std::move(data), limit));
    }

    // One node's requests and answers as the library receives them.
    struct Tally {
        RxSubscription rx = interface_->rx().resubscribe();
        std::size_t requests = 0;
        std::size_t answers = 0;
    };

    // Waits until every request to `node` has its answers (sdo_node gives `per_request` to
    // each), as the library received them: so every node client has received them too. A
    // marker sent now follows every request already queued. False after 10 s.
    static bool all_answered(Tally& tally, unsigned node, std::size_t per_request) {
        static std::uint8_t marker_count = 0;
        const std::uint8_t marker = ++marker_count;
        if (!test::run(interface_->send(TxPacket{kMarkerCob, {marker}}))) {
            return false;
        }
        bool marked = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!marked || tally.answers < tally.requests * per_request) {
            const auto left = deadline - std::chrono::steady_clock::now();
            auto received = tally.rx.recv_blocking_for(left);
            const auto* frame = received ? std::get_if<RxMessage>(&*received) : nullptr;
            if (frame == nullptr) {
                return false;  // time is up, or frames were lost to a lag
            }
            tally.requests += frame->cob_id == 0x600 + node;
            tally.answers += frame->cob_id == 0x580 + node;
            marked = marked || (frame->cob_id == kMarkerCob && frame->data[0] == marker);
        }
        return true;
    }

    static std::unique_ptr<NodeProcess> start_node(unsigned node,
                                                   std::vector<std::string> options = {}) {
        options.push_back("can0");
        options.push_back(std::to_string(node));
        auto process = std::make_unique<NodeProcess>(std::move(options));
        EXPECT_EQ(process->first_line(), ready_line(node));
        return process;
    }

    static test::ScopedSimNet* net_;
    static CanOpenInterface* interface_;
    static bool link_ready_;
};

test::ScopedSimNet* SdoNode::net_ = nullptr;
CanOpenInterface* SdoNode::interface_ = nullptr;  // left to the process: its tasks run on
bool SdoNode::link_ready_ = false;

std::string text_of(const Upload& result) {
    return result ? "" : to_string(result.error());
}
std::string text_of(const CoResult<void>& result) {
    return result ? "" : to_string(result.error());
}

std::string wrong(const std::string& text) {
    return "SdoWrongAnswer(\"" + text + "\")";  // these texts hold nothing to escape
}

Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The command bytes a client sends to write and then read back `length` bytes.
std::vector<std::uint8_t> expected_commands(std::size_t length) {
    std::vector<std::uint8_t> commands;
    if (length <= 4) {
        commands.push_back(static_cast<std::uint8_t>(0x23 | (4 - length) << 2));
    } else {
        commands.push_back(0x21);
        bool toggle = false;
        for (std::size_t offset = 0; offset < length; offset += 7, toggle = !toggle) {
            const std::size_t chunk = std::min<std::size_t>(7, length - offset);
            const bool last = offset + chunk == length;
            commands.push_back(static_cast<std::uint8_t>(
                (toggle ? 0x10 : 0) | (chunk == 7 ? 0 : 7 - chunk) << 1 | (last ? 1 : 0)));
        }
    }
    commands.push_back(0x40);
    if (length > 4) {
        for (std::size_t segment = 0; segment * 7 < length; ++segment) {
            commands.push_back(segment % 2 == 0 ? 0x60 : 0x70);
        }
    }
    return commands;
}

TEST_F(SdoNode, WritesAndReadsBackValuesOfEverySize) {
    constexpr unsigned kNodeId = 10;
    Sniffer sniffer;
    auto node = start_node(kNodeId);
    std::vector<std::uint8_t> expected;
    for (std::size_t length : {1, 4, 5, 7, 14, 15, 1000}) {
        Bytes value(length);
        for (std::size_t i = 0; i < length; ++i) {
            value[i] = static_cast<std::uint8_t>(i * 7 + length);
        }
        auto written = download(kNodeId, 0x2000, 0, value);
        ASSERT_TRUE(written) << length << ": " << text_of(written);
        auto read = upload(kNodeId, 0x2000, 0);
        ASSERT_TRUE(read) << length << ": " << text_of(read);
        EXPECT_EQ(read.value(), value) << length;
        const auto commands = expected_commands(length);
        expected.insert(expected.end(), commands.begin(), commands.end());
    }
    // Every request once, in order: expedited up to 4 bytes, 7 bytes a segment beyond.
    std::vector<std::uint8_t> sent;
    for (int tries = 0; tries < 100 && sent.size() < expected.size(); ++tries) {
        std::this_thread::sleep_for(20ms);
        sent.clear();
        for (const can_frame& frame : sniffer.frames()) {
            if (frame.can_id == 0x600 + kNodeId) {
                sent.push_back(frame.data[0]);
            }
        }
    }
    EXPECT_EQ(sent, expected);
}

TEST_F(SdoNode, ServesTheDefaultDictionary) {
    constexpr unsigned kNodeId = 11;
    auto node = start_node(kNodeId, {"--entry", "0x2001 0 -"});
    auto device_type = upload(kNodeId, 0x1000, 0);
    ASSERT_TRUE(device_type) << text_of(device_type);
    EXPECT_EQ(device_type.value(), le32(0x000F0191));
    auto name = upload(kNodeId, 0x1008, 0);
    ASSERT_TRUE(name) << text_of(name);
    EXPECT_EQ(std::string(name.value().begin(), name.value().end()), "kiv sdo_node");
    auto serial = upload(kNodeId, 0x1018, 4);
    ASSERT_TRUE(serial) << text_of(serial);
    EXPECT_EQ(serial.value(), le32(1000 + kNodeId));
    auto empty = upload(kNodeId, 0x2001, 0);  // announced size 0
    ASSERT_TRUE(empty) << text_of(empty);
    EXPECT_TRUE(empty.value().empty());
}

TEST_F(SdoNode, ServesADictionaryFile) {
    constexpr unsigned kNodeId = 12;
    const std::string file = net_->dir() + "/dict12.txt";
    std::ofstream(file) << "# a test dictionary\n"
                           "\n"
                           "0x2100 1 \"a \\\"q\\\" b\"\n"
                           "8448 2 0102 ro\n";
    auto node = start_node(kNodeId, {"--dict", file});
    auto text = upload(kNodeId, 0x2100, 1);
    ASSERT_TRUE(text) << text_of(text);
    EXPECT_EQ(std::string(text.value().begin(), text.value().end()), "a \"q\" b");
    auto read_only = upload(kNodeId, 0x2100, 2);
    ASSERT_TRUE(read_only) << text_of(read_only);
    EXPECT_EQ(read_only.value(), (Bytes{1, 2}));
    auto refused = download(kNodeId, 0x2100, 2, {9});
    EXPECT_NE(text_of(refused).find("AttemptToWriteReadOnlyObject"), std::string::npos);
    auto absent = upload(kNodeId, 0x1000, 0);  // the file replaces the default dictionary
    EXPECT_NE(text_of(absent).find("ObjectDoesNotExistInObjectDictionary"), std::string::npos);
}

const std::string kReadOnlyAbort =
    "SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 8192, subindex: 0, "
    "reason: AttemptToWriteReadOnlyObject }) }";

TEST_F(SdoNode, AbortAnswersEndTransfersWithTheirTexts) {
    constexpr unsigned kNodeId = 13;
    auto node = start_node(kNodeId, {"--dict", "/dev/null", "--entry", "0x2000 0 00000000 ro"});
    EXPECT_EQ(text_of(upload(kNodeId, 0x1000, 0)),
              wrong("initiate_upload expected InitiateUpload but: SdoResponse { cmd: Flags(S_4), "
                    "resp: Abort(AbortResponse { index: 4096, subindex: 0, reason: "
                    "ObjectDoesNotExistInObjectDictionary }) }"));
    EXPECT_EQ(text_of(upload(kNodeId, 0x2000, 5)),
              wrong("initiate_upload expected InitiateUpload but: SdoResponse { cmd: Flags(S_4), "
                    "resp: Abort(AbortResponse { index: 8192, subindex: 5, reason: "
                    "SubIndexDoesNotExist }) }"));
    EXPECT_EQ(
        text_of(download(kNodeId, 0x2000, 0, {1, 2})),
        wrong("initiate_download_expedited: expected InitiateDownload but: " + kReadOnlyAbort));
    EXPECT_EQ(text_of(download(kNodeId, 0x2000, 0, {1, 2, 3, 4, 5})),
              wrong("initiate_download: expected InitiateDownload but: " + kReadOnlyAbort));
}

// A node that answers every request twice, and one that answers every request later than the
// client's attempt, so that each exchange is sent twice and leaves an answer over: before each
// transfer every answer has arrived, and none is taken for a later request. The late node
// answers 1.5 attempts after a request: its first answer lands mid-way through the second
// attempt, 100 ms from either end, so a loaded machine's scheduling delays do not move it out
// (30 ms was too little for the 32-bit target's run, which goes at a lower priority while the
// sanitizer trees build).
TEST_F(SdoNode, AnswersLeftOverFromEarlierRequestsAreNotTakenForLaterOnes) {
    struct Transfer {
        std::uint16_t index;
        std::uint8_t subindex;
        Bytes write;  // empty: an upload
        Bytes expected;
    };
    const Transfer transfers[] = {
        {0x1000, 0, {}, le32(0x000F0191)},
        {0x2000, 0, {1}, {}},
        {0x2000, 0, {}, {1}},
        {0x1018, 2, {}, le32(0x00001234)},
        {0x2000, 0, {1, 2, 3, 4}, {}},
        {0x2000, 0, {}, {1, 2, 3, 4}},
        {0x1018, 1, {}, le32(0x00000ABC)},
        {0x1000, 0, {}, le32(0x000F0191)},
        {0x2000, 0, {0xAA, 0xBB}, {}},
        {0x2000, 0, {}, {0xAA, 0xBB}},
    };
    struct Case {
        unsigned node;
        std::vector<std::string> options;
        std::size_t answers_per_request;
        std::chrono::milliseconds limit;
    };
    for (const Case& c :
         {Case{14, {"--twice"}, 2, kPatient}, Case{23, {"--delay", "300"}, 1, 200ms}}) {
        SCOPED_TRACE(testing::Message() << "node " << c.node << " " << c.options.front());
        Tally tally;
        auto node = start_node(c.node, c.options);
        for (std::size_t i = 0; i < std::size(transfers); ++i) {
            const Transfer& t = transfers[i];
            SCOPED_TRACE(testing::Message() << "transfer " << i);
            if (t.write.empty()) {
                auto read = upload(c.node, t.index, t.subindex, c.limit);
                ASSERT_TRUE(read) << text_of(read);
                EXPECT_EQ(read.value(), t.expected);
            } else {
                auto written = download(c.node, t.index, t.subindex, t.write, c.limit);
                ASSERT_TRUE(written) << text_of(written);
            }
            ASSERT_TRUE(all_answered(tally, c.node, c.answers_per_request));
        }
    }
}

TEST_F(SdoNode, SegmentAnswersWithTheWrongToggleEndTheTransfer) {
    constexpr unsigned kUploadNode = 15, kDownloadNode = 16;
    auto uploads = start_node(kUploadNode, {"--raw", "2:1041424344454647"});
    auto downloads = start_node(kDownloadNode, {"--raw", "2:3000000000000000"});
    EXPECT_EQ(text_of(upload(kUploadNode, 0x1008, 0)),
              wrong("upload_segment: toggle bit not alternated: SdoResponse { cmd: "
                    "Flags(TOGGLE_BIT), resp: UploadSegment(SegmentData { data: [65, 66, 67, "
                    "68, 69, 70, 71] }) }"));
    EXPECT_EQ(text_of(download(kDownloadNode, 0x2000, 0, Bytes(10, 0xEE))),
              wrong("download_segment: toggle bit not alternated: SdoResponse { cmd: "
                    "Flags(TOGGLE_BIT | S_1), resp: DownloadSegment(SegmentData { data: [0, 0, "
                    "0, 0, 0, 0, 0] }) }"));
}

TEST_F(SdoNode, MisbehavingNodes) {
    auto silent = start_node(17, {"--silent"});
    auto late = start_node(18, {"--delay", "300"});
    auto slow = start_node(19, {"--delay", "3"});
    auto short_frame = start_node(20, {"--raw", "4F0010002A"});
    // The real 20 ms limit: three attempts find nothing. The link receives its own requests
    // back: when that comes within the attempt, the attempt's wait runs out (Timeout); on a
    // loaded machine it may come after the attempt's 20 ms, which ends it as a retry error.
    // Which is which is the exchange tests' business; here both mean no answer.
    const std::vector<std::string> no_answer = {"Timeout(Elapsed(()))", "SdoRetryError(3)"};
    EXPECT_THAT(no_answer, testing::Contains(text_of(upload(17, 0x1000, 0, 20ms))));
    EXPECT_THAT(no_answer, testing::Contains(text_of(upload(18, 0x1000, 0, 20ms))));
    auto delayed = upload(19, 0x1008, 0);
    ASSERT_TRUE(delayed) << text_of(delayed);
    EXPECT_EQ(delayed.value().size(), 12u);
    auto zero_filled = upload(20, 0x1000, 0);  // a 5-byte answer frame
    ASSERT_TRUE(zero_filled) << text_of(zero_filled);
    EXPECT_EQ(zero_filled.value(), Bytes{42});
}

// Where one transfer's frames lie in a frame log: its first request and its last answer.
struct Span {
    std::size_t first = 0, last = 0;
};

// The upload transfers with `node` in `log`, each from its initiate request to the last answer
// before the next one.
std::vector<Span> upload_transfers(const std::vector<RxMessage>& log, unsigned node) {
    std::vector<Span> transfers;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].cob_id == 0x600 + node && log[i].data[0] == 0x40) {
            transfers.push_back({i, i});
        } else if (log[i].cob_id == 0x580 + node && !transfers.empty()) {
            transfers.back().last = i;
        }
    }
    return transfers;
}

// 'q' for each request to `node` and 'a' for each answer from it, in the order of `log`.
std::string exchanges(const std::vector<RxMessage>& log, unsigned node) {
    std::string out;
    for (const RxMessage& frame : log) {
        if (frame.cob_id == 0x600 + node) {
            out += 'q';
        } else if (frame.cob_id == 0x580 + node) {
            out += 'a';
        }
    }
    return out;
}

TEST_F(SdoNode, TransfersToOneNodeQueueAndToTwoNodesOverlap) {
    // Late answers make every transfer last long enough that the two nodes' transfers surely
    // meet on a loaded machine, and still leave the client ample time.
    auto a = start_node(21, {"--delay", "20"});
    auto b = start_node(22, {"--delay", "20"});
    // The link's own view: an answer is there before the client can act on it, so a request
    // sent in answer to it comes later in this log. (A third socket on the simulated network
    // may get the two senders' frames in another order.)
    auto subscription = interface_->rx().resubscribe();
    auto spawn = [](std::uint8_t node, std::uint16_t index, std::uint8_t subindex) {
        auto body = [](std::shared_ptr<rt::Mutex<SdoClient>> client, std::uint16_t index,
                       std::uint8_t subindex) -> asio::awaitable<std::optional<Upload>> {
            auto guard = co_await client->lock();
            guard->timeout = kPatient;
            auto result = co_await guard->upload(index, subindex);
            co_return std::optional<Upload>(std::move(result));
        };
        return test::spawn_future(body(client(node), index, subindex));
    };
    std::vector<std::future<std::optional<Upload>>> running;
    running.push_back(spawn(21, 0x1008, 0));
    running.push_back(spawn(21, 0x1018, 4));
    running.push_back(spawn(22, 0x1008, 0));
    running.push_back(spawn(22, 0x1018, 4));
    std::vector<Upload> results;
    for (auto& future : running) {
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        results.push_back(*future.get());
    }
    for (const Upload& result : results) {
        ASSERT_TRUE(result) << text_of(result);
    }
    const Bytes name = {'k', 'i', 'v', ' ', 's', 'd', 'o', '_', 'n', 'o', 'd', 'e'};
    EXPECT_EQ(results[0].value(), name);
    EXPECT_EQ(results[1].value(), le32(1021));
    EXPECT_EQ(results[2].value(), name);
    EXPECT_EQ(results[3].value(), le32(1022));

    // Per node: 3 exchanges for the segmented name, 1 for the serial number.
    const std::string one_at_a_time = "qaqaqaqa";
    std::vector<RxMessage> log;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((exchanges(log, 21) != one_at_a_time || exchanges(log, 22) != one_at_a_time) &&
           std::chrono::steady_clock::now() < deadline) {
        if (auto received = subscription.recv_blocking_for(50ms)) {
            if (const auto* message = std::get_if<RxMessage>(&*received)) {
                log.push_back(*message);
            }
        }
    }
    // To one node, each request waits for the answer before it: the second transfer's first
    // request follows the first transfer's last answer.
    EXPECT_EQ(exchanges(log, 21), one_at_a_time);
    EXPECT_EQ(exchanges(log, 22), one_at_a_time);
    // To two nodes, a transfer with one runs while a transfer with the other is under way.
    bool overlap = false;
    for (const Span& x : upload_transfers(log, 21)) {
        for (const Span& y : upload_transfers(log, 22)) {
            overlap = overlap || (x.first < y.last && y.first < x.last);
        }
    }
    EXPECT_TRUE(overlap) << "every transfer with node 22 began after or ended before each with 21";
}

// ---- The tool ---------------------------------------------------------------------------------

bool has_endpoint(const std::string& dir, pid_t pid) {
    const std::string prefix = "ep-" + std::to_string(pid) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/can0")) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// On the suite's network: a network of their own would change the environment under the
// running link tasks.
TEST_F(SdoNode, StopSignalsEndTheToolCleanly) {
    const test::ScopedSimNet& net = *net_;
    for (int signal : {SIGTERM, SIGINT}) {
        NodeProcess node({"can0", "7"});
        ASSERT_EQ(node.first_line(), ready_line(7));
        EXPECT_TRUE(has_endpoint(net.dir(), node.pid()));
        EXPECT_EQ(node.stop(signal), 0);
        EXPECT_FALSE(has_endpoint(net.dir(), node.pid()));
    }
}

TEST_F(SdoNode, TheToolRefusesBadArguments) {
    const test::ScopedSimNet& net = *net_;
    const std::string bad_file = net.dir() + "/bad.txt";
    std::ofstream(bad_file) << "0x1000 0 01\n0x1001 0 0G\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{}, 2, "sdo_node: needs INTERFACE and NODE_ID"},
        {{"can0", "0"}, 2, "sdo_node: NODE_ID must be 1 to 127"},
        {{"can0", "128"}, 2, "sdo_node: NODE_ID must be 1 to 127"},
        {{"--delay", "x", "can0", "5"}, 2, "sdo_node: --delay needs milliseconds"},
        {{"--raw", "001122334455667788", "can0", "5"}, 2, "sdo_node: --raw needs [K:]BYTES"},
        {{"--entry", "0x2000 0", "can0", "5"}, 2, "bad value"},
        {{"--dict", bad_file, "can0", "5"}, 2, "sdo_node: " + bad_file + ":2: bad value"},
        {{"--bogus", "can0", "5"}, 2, "sdo_node: unknown option --bogus"},
        {{"can9", "5"}, 1, "sdo_node: cannot join can9"},
    };
    for (const Case& c : cases) {
        NodeProcess node(c.args, /*capture_stderr=*/true);
        EXPECT_EQ(node.wait(), c.status) << c.message;
        EXPECT_NE(node.stderr_text().find(c.message), std::string::npos) << c.message;
    }
}

}  // namespace
}  // namespace kiv
