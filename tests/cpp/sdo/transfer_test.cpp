// SDO upload and download transfers frame by frame, on a bus in the test's hands: the requests
// each transfer sends, the answers it accepts, and the texts of the answers it refuses.
#include "sdo/sdo_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/abort.hpp"
#include "rt/clock.hpp"
#include "support/run.hpp"
#include "support/sdo_bus.hpp"
#include "support/tx_bench.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::SdoBus;

// This node's requests go out on 0x605 and its answers return on 0x585; the scripts below compute
// the answer COB as the request COB minus 0x80.
constexpr std::uint8_t kNode = 5;
// These tests are about which frames go out, not about time: a generous limit keeps a loaded
// machine from turning a late answer into a retry.
constexpr std::chrono::milliseconds kPatient{250};

// `count` bytes counting up from `first`.
Bytes counting(std::uint8_t first, std::size_t count) {
    // Values past 0xFF wrap around, because of the uint8 cast.
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// The command byte followed by `data`, zero-filled to 8 bytes.
Bytes frame(std::uint8_t cmd, const Bytes& data = {}) {
    // If data is longer than 7 bytes, resize cuts the frame back to 8 bytes.
    Bytes bytes{cmd};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize(8, 0);
    return bytes;
}

// One exchange of a transfer: the request it must send and the scripted node's answer. A case's
// steps list the whole expected traffic in order.
struct Step {
    Bytes request;
    Bytes answer;  // empty: the node stays silent
};

// Compared with bus.requests(), so a transfer that sends one request too many or too few fails the
// case.
std::vector<Bytes> requests_of(const std::vector<Step>& steps) {
    std::vector<Bytes> out;
    for (const Step& step : steps) {
        out.push_back(step.request);
    }
    return out;
}

// Gives the scripted answers in step order, including the empty ones that mean silence.
std::vector<Bytes> answers_of(const std::vector<Step>& steps) {
    std::vector<Bytes> out;
    for (const Step& step : steps) {
        out.push_back(step.answer);
    }
    return out;
}

// The error text a transfer gives when it refuses an answer; the quoted part is the transfer's own
// message.
std::string wrong(const std::string& text) {
    return "SdoWrongAnswer(\"" + text + "\")";  // these texts hold nothing to escape
}

const char* const kUploadAbortText =
    "initiate_upload expected InitiateUpload but: SdoResponse { cmd: Flags(S_4), resp: "
    "Abort(AbortResponse { index: 4096, subindex: 0, reason: "
    "ObjectDoesNotExistInObjectDictionary }) }";
const char* const kReadOnlyAbort =
    "SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 8192, subindex: 0, "
    "reason: AttemptToWriteReadOnlyObject }) }";

// ---- Upload -----------------------------------------------------------------------------------

struct UploadCase {
    // Also serves as the gtest parameter name, through the generator in the instantiation.
    const char* name;
    std::uint16_t index;
    std::uint8_t subindex;
    std::vector<Step> steps;
    std::optional<Bytes> value;  // none: the transfer fails with `error`
    std::string error;
};

// Prints only the name, so a failing case is reported by its name rather than by raw bytes.
std::ostream& operator<<(std::ostream& out, const UploadCase& c) {
    return out << c.name;
}

// Initiate upload request for 0x1008/0, the entry used by every segmented case.
const Bytes kInit1008 = {0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0};
// Upload answer with SIZE_SPECIFIED and size 10 in byte 4, which leads to a segmented transfer.
const Bytes kSize10 = {0x41, 0x08, 0x10, 0x00, 0x0A, 0, 0, 0};
// Segment requests with toggle clear (0x60) and set (0x70); they alternate from the first segment
// on.
const Bytes kSegment0 = frame(0x60);
const Bytes kSegment1 = frame(0x70);

// Segmented cases start with kInit1008 answered by kSize10. 0x19 is a last segment: toggle set, n
// = 4 so three bytes, and c set. 0x0F has n = 7 and c, so it carries no data. A segment past the
// announced size is cut to that size. A size of 0 still asks for one segment, and a c bit before
// the size is reached asks for another. A refused answer stops the requests. In the last case, the
// three silent segment requests are the retries of one exchange, and its timeout error comes out
// unchanged.
const UploadCase kUploadCases[] = {
    {"expedited",
     0x1000,
     1,
     {{{0x40, 0x00, 0x10, 0x01, 0, 0, 0, 0}, {0x4B, 0x00, 0x10, 0x01, 0x34, 0x12, 0, 0}}},
     Bytes{0x34, 0x12},
     ""},
    {"segmented_10_bytes",
     0x1008,
     0,
     {{kInit1008, kSize10},
      {kSegment0, frame(0x00, counting(1, 7))},
      {kSegment1, frame(0x19, counting(8, 3))}},
     counting(1, 10),
     ""},
    {"segments_beyond_the_size_are_cut",
     0x1008,
     0,
     {{kInit1008, kSize10},
      {kSegment0, frame(0x00, counting(1, 7))},
      {kSegment1, frame(0x10, counting(8, 7))}},
     counting(1, 10),
     ""},
    {"announced_size_0_still_asks_one_segment",
     0x1008,
     0,
     {{kInit1008, {0x41, 0x08, 0x10, 0x00, 0, 0, 0, 0}}, {kSegment0, frame(0x0F)}},
     Bytes{},
     ""},
    {"c_bit_before_the_size_is_reached_asks_on",
     0x1008,
     0,
     {{kInit1008, {0x41, 0x08, 0x10, 0x00, 0x03, 0, 0, 0}},
      {kSegment0, frame(0x0F)},
      {kSegment1, frame(0x19, {0x41, 0x42, 0x43})}},
     Bytes{0x41, 0x42, 0x43},
     ""},
    {"abort_on_initiate",
     0x1000,
     0,
     {{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}}},
     std::nullopt,
     wrong(kUploadAbortText)},
    {"expedited_without_size",
     0x1000,
     0,
     {{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x42, 0x00, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44}}},
     std::nullopt,
     wrong("resp EXPEDITED=1 but SIZE_SPECIFIED=0. Not supported: Flags(S_2 | EXPEDITED)")},
    {"neither_expedited_nor_size",
     0x1000,
     0,
     {{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}}},
     std::nullopt,
     wrong("resp EXPEDITED=0 but SIZE_SPECIFIED=0. Not supported: Flags(S_2)")},
    {"segment_answered_by_another_kind",
     0x1008,
     0,
     {{kInit1008, kSize10}, {kSegment0, kSize10}},
     std::nullopt,
     wrong("upload_segment: expected UploadSegment but: SdoResponse { cmd: Flags(S_2 | "
           "SIZE_SPECIFIED), resp: Upload(UploadResponse { index: 4104, subindex: 0, data: "
           "Size(10) }) }")},
    {"segment_answered_by_an_abort",
     0x1008,
     0,
     {{kInit1008, kSize10}, {kSegment0, {0x80, 0x08, 0x10, 0x00, 0x00, 0x00, 0x03, 0x05}}},
     std::nullopt,
     wrong("upload_segment: expected UploadSegment but: SdoResponse { cmd: Flags(S_4), resp: "
           "Abort(AbortResponse { index: 4104, subindex: 0, reason: ToggleBitNotAlternated }) "
           "}")},
    {"answer_for_another_index",
     0x1000,
     0,
     {{{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {0x43, 0x01, 0x10, 0x00, 0x91, 0x01, 0x0F, 0x00}}},
     std::nullopt,
     wrong("initiate_upload: answer for another entry: SdoResponse { cmd: Flags(S_2 | "
           "EXPEDITED | SIZE_SPECIFIED), resp: Upload(UploadResponse { index: 4097, subindex: "
           "0, data: DataExpedited([145, 1, 15, 0]) }) }")},
    {"answer_for_another_subindex",
     0x1018,
     1,
     {{{0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}, {0x41, 0x18, 0x10, 0x02, 0x0A, 0, 0, 0}}},
     std::nullopt,
     wrong("initiate_upload: answer for another entry: SdoResponse { cmd: Flags(S_2 | "
           "SIZE_SPECIFIED), resp: Upload(UploadResponse { index: 4120, subindex: 2, data: "
           "Size(10) }) }")},
    {"first_segment_with_toggle_1",
     0x1008,
     0,
     {{kInit1008, kSize10}, {kSegment0, frame(0x10, counting(1, 7))}},
     std::nullopt,
     wrong("upload_segment: toggle bit not alternated: SdoResponse { cmd: Flags(TOGGLE_BIT), "
           "resp: UploadSegment(SegmentData { data: [1, 2, 3, 4, 5, 6, 7] }) }")},
    {"second_segment_repeats_the_first",
     0x1008,
     0,
     {{kInit1008, kSize10},
      {kSegment0, frame(0x00, counting(1, 7))},
      {kSegment1, frame(0x00, counting(1, 7))}},
     std::nullopt,
     wrong("upload_segment: toggle bit not alternated: SdoResponse { cmd: Flags(0x0), resp: "
           "UploadSegment(SegmentData { data: [1, 2, 3, 4, 5, 6, 7] }) }")},
    {"exchange_error_of_a_segment_passes_unchanged",
     0x1008,
     0,
     {{kInit1008, kSize10}, {kSegment0, {}}, {kSegment0, {}}, {kSegment0, {}}},
     std::nullopt,
     "Timeout(Elapsed(()))"},
};

class SdoUpload : public testing::TestWithParam<UploadCase> {};

// Each case runs one upload to completion on its own scripted bus, then compares the value or the
// error text.
TEST_P(SdoUpload, FrameByFrame) {
    const UploadCase& c = GetParam();
    SdoBus bus(test::answer_in_turn(kNode, answers_of(c.steps)));
    auto client = bus.client(kNode);
    client.timeout = kPatient;
    // test::run drives the upload until it returns.
    auto result = test::run(client.upload(c.index, c.subindex));
    if (c.value) {
        ASSERT_TRUE(result) << to_string(result.error());
        EXPECT_EQ(result.value(), *c.value);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(to_string(result.error()), c.error);
    }
    // Checked on failure too, so a refused answer must not be followed by any further request.
    EXPECT_EQ(bus.requests(), requests_of(c.steps));
}

INSTANTIATE_TEST_SUITE_P(Cases, SdoUpload, testing::ValuesIn(kUploadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Download ---------------------------------------------------------------------------------

struct DownloadCase {
    // Also used as the gtest parameter name. Every case downloads to 0x2000/0.
    const char* name;
    Bytes data;
    std::vector<Step> steps;
    std::string error;  // empty: the download succeeds
};

std::ostream& operator<<(std::ostream& out, const DownloadCase& c) {
    return out << c.name;
}

// Initiate download answer for 0x2000/0; its size bytes are zero.
const Bytes kDownloaded = {0x60, 0x00, 0x20, 0x00, 0, 0, 0, 0};
// Download segment answers with toggle clear (0x20) and set (0x30); they must alternate like the
// segments they answer.
const Bytes kSegmentDone0 = frame(0x20);
const Bytes kSegmentDone1 = frame(0x30);

// Initiate request for a segmented download of `size` bytes: command 0x21, with the count in byte
// 4 and no data.
Bytes initiate_segmented(std::uint8_t size) {
    return {0x21, 0x00, 0x20, 0x00, size, 0, 0, 0};
}

// One to four bytes go expedited, with commands 0x2F, 0x2B, 0x27, 0x23: n = 4 − length in bits
// 2–3, e and s set, data zero-padded. Longer data is sent in segments of 7 bytes with alternating
// toggle. 5 bytes go as 0x05 (n = 2, c). 7 bytes go as 0x01 (n = 0, c). 15 bytes go as 7 + 7 + 1,
// the last segment 0x0D (n = 6, c). An abort or a wrong-entry answer to the initiate stops the
// download before any segment.
const DownloadCase kDownloadCases[] = {
    {"one_byte", {0xAA}, {{{0x2F, 0x00, 0x20, 0x00, 0xAA, 0, 0, 0}, kDownloaded}}, ""},
    {"two_bytes", {1, 2}, {{{0x2B, 0x00, 0x20, 0x00, 1, 2, 0, 0}, kDownloaded}}, ""},
    {"three_bytes", {1, 2, 3}, {{{0x27, 0x00, 0x20, 0x00, 1, 2, 3, 0}, kDownloaded}}, ""},
    {"four_bytes", {1, 2, 3, 4}, {{{0x23, 0x00, 0x20, 0x00, 1, 2, 3, 4}, kDownloaded}}, ""},
    {"size_in_the_initiate_answer_is_not_examined",
     {0xAA},
     {{{0x2F, 0x00, 0x20, 0x00, 0xAA, 0, 0, 0}, {0x60, 0x00, 0x20, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}}},
     ""},
    {"five_bytes",
     counting(1, 5),
     {{initiate_segmented(5), kDownloaded}, {frame(0x05, counting(1, 5)), kSegmentDone0}},
     ""},
    {"seven_bytes",
     counting(1, 7),
     {{initiate_segmented(7), kDownloaded}, {frame(0x01, counting(1, 7)), kSegmentDone0}},
     ""},
    {"fourteen_bytes",
     counting(1, 14),
     {{initiate_segmented(14), kDownloaded},
      {frame(0x00, counting(1, 7)), kSegmentDone0},
      {frame(0x11, counting(8, 7)), kSegmentDone1}},
     ""},
    {"fifteen_bytes",
     counting(1, 15),
     {{initiate_segmented(15), kDownloaded},
      {frame(0x00, counting(1, 7)), kSegmentDone0},
      {frame(0x10, counting(8, 7)), kSegmentDone1},
      {frame(0x0D, {15}), kSegmentDone0}},
     ""},
    {"expedited_aborted_read_only",
     {0xAA},
     {{{0x2F, 0x00, 0x20, 0x00, 0xAA, 0, 0, 0}, {0x80, 0x00, 0x20, 0x00, 0x02, 0x00, 0x01, 0x06}}},
     wrong(std::string("initiate_download_expedited: expected InitiateDownload but: ") +
           kReadOnlyAbort)},
    {"segmented_aborted_read_only_sends_no_segment",
     counting(1, 5),
     {{initiate_segmented(5), {0x80, 0x00, 0x20, 0x00, 0x02, 0x00, 0x01, 0x06}}},
     wrong(std::string("initiate_download: expected InitiateDownload but: ") + kReadOnlyAbort)},
    {"segment_answered_by_an_initiate_answer",
     counting(1, 5),
     {{initiate_segmented(5), kDownloaded}, {frame(0x05, counting(1, 5)), kDownloaded}},
     wrong("download_segment: expected DownloadSegment but: SdoResponse { cmd: Flags(S_3), "
           "resp: Download(DownloadResponse { index: 8192, subindex: 0, size: 0 }) }")},
    {"expedited_answer_for_another_index",
     {0xAA},
     {{{0x2F, 0x00, 0x20, 0x00, 0xAA, 0, 0, 0}, {0x60, 0x01, 0x20, 0x00, 0, 0, 0, 0}}},
     wrong("initiate_download_expedited: answer for another entry: SdoResponse { cmd: "
           "Flags(S_3), resp: Download(DownloadResponse { index: 8193, subindex: 0, size: 0 }) "
           "}")},
    {"segmented_answer_for_another_subindex_sends_no_segment",
     counting(1, 5),
     {{initiate_segmented(5), {0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}}},
     wrong("initiate_download: answer for another entry: SdoResponse { cmd: Flags(S_3), resp: "
           "Download(DownloadResponse { index: 8192, subindex: 1, size: 0 }) }")},
    {"segment_answer_with_the_wrong_toggle",
     counting(1, 14),
     {{initiate_segmented(14), kDownloaded}, {frame(0x00, counting(1, 7)), kSegmentDone1}},
     wrong("download_segment: toggle bit not alternated: SdoResponse { cmd: Flags(TOGGLE_BIT | "
           "S_1), resp: DownloadSegment(SegmentData { data: [0, 0, 0, 0, 0, 0, 0] }) }")},
};

class SdoDownload : public testing::TestWithParam<DownloadCase> {};

TEST_P(SdoDownload, FrameByFrame) {
    const DownloadCase& c = GetParam();
    SdoBus bus(test::answer_in_turn(kNode, answers_of(c.steps)));
    auto client = bus.client(kNode);
    client.timeout = kPatient;
    // Every case writes to 0x2000/0, the entry that kDownloaded and initiate_segmented name.
    auto result = test::run(client.download(0x2000, 0, c.data));
    if (c.error.empty()) {
        // EXPECT rather than ASSERT, so the request list is still compared after a failed
        // download.
        EXPECT_TRUE(result) << to_string(result.error());
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(to_string(result.error()), c.error);
    }
    EXPECT_EQ(bus.requests(), requests_of(c.steps));
}

INSTANTIATE_TEST_SUITE_P(Cases, SdoDownload, testing::ValuesIn(kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Empty data raises Abort("wrong size") before any frame goes out. The lock on the shared client
// is still free afterwards: the next transfer takes it and its request is sent.
TEST(SdoDownloadEmpty, AbortsBeforeSendingAndTheClientServesTheNextTransfer) {
    SdoBus bus(test::answer_in_turn(kNode, {kDownloaded}));
    auto client = bus.shared_client(kNode);
    // Sets the timeout through try_lock while nothing else holds the client.
    client->try_lock().value()->timeout = kPatient;
    auto aborted = test::run([&]() -> asio::awaitable<std::string> {
        try {
            auto guard = co_await client->lock();
            auto result = co_await guard->download(0x2000, 0, Bytes());
            // Only the abort matters; reaching this point makes the coroutine return "no abort".
            static_cast<void>(result);
        } catch (const Abort& abort) {
            co_return abort.message();
        }
        co_return std::string("no abort");
    }());
    // The message from the empty download.
    EXPECT_EQ(aborted, "wrong size");
    EXPECT_TRUE(bus.requests().empty());

    auto next = test::run([&]() -> asio::awaitable<CoResult<void>> {
        auto guard = co_await client->lock();
        Bytes one = {0xAA};  // g++ 12 refuses a braced list inside a co_await expression
        auto result = co_await guard->download(0x2000, 0, std::move(one));
        co_return result;
    }());
    EXPECT_TRUE(next);
    // Only the second download's expedited request reached the bus.
    EXPECT_EQ(bus.requests(), (std::vector<Bytes>{{0x2F, 0x00, 0x20, 0x00, 0xAA, 0, 0, 0}}));
}

// ---- Transfers side by side -------------------------------------------------------------------

// Answers the segmented upload of 0x1008 (10 bytes) and the expedited upload of 0x1018/1 for
// any node, each answer `delay` late.
SdoBus::Script two_entries(std::chrono::microseconds delay) {
    // Serves any node and any request count; the node is recognised only through the request's
    // COB.
    return [delay](const TxPacket& request, std::size_t) {
        // For example, 0x605 − 0x80 = 0x585 and 0x606 − 0x80 = 0x586, so each node's answers come
        // back on its own COB.
        const std::uint16_t answer_cob = static_cast<std::uint16_t>(request.cob_id - 0x80);
        // Any request not listed below is answered with an empty frame.
        Bytes answer;
        if (request.data == kInit1008) {
            answer = kSize10;
        } else if (request.data == kSegment0) {
            answer = frame(0x00, counting(1, 7));
        } else if (request.data == kSegment1) {
            answer = frame(0x19, counting(8, 3));
        } else if (request.data == Bytes{0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}) {
            answer = {0x4B, 0x18, 0x10, 0x01, 0xBC, 0x0A, 0, 0};
        }
        // One answer per request, `delay` after it.
        return std::vector<SdoBus::Answer>{{test::rx_message(answer_cob, answer), delay}};
    };
}

using Upload = CoResult<std::vector<std::uint8_t>>;

// Runs one upload on the runtime while holding the client's lock from before its first request
// until its result. The future is ready once the upload ends.
std::future<std::optional<Upload>> spawn_upload(std::shared_ptr<rt::Mutex<SdoClient>> client,
                                                std::uint16_t index, std::uint8_t subindex) {
    auto body = [](std::shared_ptr<rt::Mutex<SdoClient>> client, std::uint16_t index,
                   std::uint8_t subindex) -> asio::awaitable<std::optional<Upload>> {
        auto guard = co_await client->lock();
        auto result = co_await guard->upload(index, subindex);
        co_return std::optional<Upload>(std::move(result));
    };
    return test::spawn_future(body(std::move(client), index, subindex));
}

// Positions in the bus log of the first request and of the last answer on `answer_cob`.
struct Span {
    // SIZE_MAX means no matching request was found; the tests assert below log.size() to catch
    // that.
    std::size_t first_request = SIZE_MAX;
    // Stays 0 if no matching answer is in the log.
    std::size_t last_answer = 0;
};

// Keeps the earliest matching request and the latest matching answer, so a transfer's whole extent
// in the log lies between the two.
Span span_of(const std::vector<SdoBus::Logged>& log, std::uint16_t request_cob, const Bytes& first,
             std::uint16_t answer_cob, const Bytes& last) {
    Span span;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].request && log[i].cob_id == request_cob && log[i].data == first) {
            span.first_request = std::min(span.first_request, i);
        }
        if (!log[i].request && log[i].cob_id == answer_cob && log[i].data == last) {
            span.last_answer = i;
        }
    }
    return span;
}

// Two uploads share one node's client and its lock, so the second must wait for the first to
// finish.
TEST(SdoTransfers, ToOneNodeTheyFollowOneAnother) {
    SdoBus bus(two_entries(2ms));
    auto client = bus.shared_client(kNode);
    client->try_lock().value()->timeout = kPatient;
    auto segmented = spawn_upload(client, 0x1008, 0);
    auto expedited = spawn_upload(client, 0x1018, 1);
    ASSERT_EQ(segmented.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(expedited.wait_for(10s), std::future_status::ready);
    auto first = *segmented.get();
    auto second = *expedited.get();
    ASSERT_TRUE(first) << to_string(first.error());
    ASSERT_TRUE(second) << to_string(second.error());
    EXPECT_EQ(first.value(), counting(1, 10));
    EXPECT_EQ(second.value(), (Bytes{0xBC, 0x0A}));

    // Whichever took the client first, the other's first request follows its last answer.
    const auto log = bus.log();
    // The segmented upload ends with the 0x19 segment answer.
    const Span a = span_of(log, 0x605, kInit1008, 0x585, frame(0x19, counting(8, 3)));
    const Bytes init_1018 = {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0};
    const Span b =
        span_of(log, 0x605, init_1018, 0x585, {0x4B, 0x18, 0x10, 0x01, 0xBC, 0x0A, 0, 0});
    ASSERT_LT(a.first_request, log.size());
    ASSERT_LT(b.first_request, log.size());
    // Whichever upload took the lock first, the other's initiate request must come after the
    // first's last answer.
    if (a.first_request < b.first_request) {
        EXPECT_GT(b.first_request, a.last_answer);
    } else {
        EXPECT_GT(a.first_request, b.last_answer);
    }
    // Three requests for the segmented upload (initiate and two segments) plus one for the
    // expedited upload.
    EXPECT_EQ(bus.requests().size(), 4u);
}

// Each node has its own client and lock, so the uploads overlap. The 10 ms answer delay leaves
// each transfer waiting while the other sends.
TEST(SdoTransfers, ToDifferentNodesTheyRunSideBySide) {
    SdoBus bus(two_entries(10ms));
    auto node5 = bus.shared_client(5);
    auto node6 = bus.shared_client(6);
    node5->try_lock().value()->timeout = kPatient;
    node6->try_lock().value()->timeout = kPatient;
    auto five = spawn_upload(node5, 0x1008, 0);
    auto six = spawn_upload(node6, 0x1008, 0);
    ASSERT_EQ(five.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(six.wait_for(10s), std::future_status::ready);
    auto from5 = *five.get();
    auto from6 = *six.get();
    ASSERT_TRUE(from5) << to_string(from5.error());
    ASSERT_TRUE(from6) << to_string(from6.error());
    EXPECT_EQ(from5.value(), counting(1, 10));
    EXPECT_EQ(from6.value(), counting(1, 10));

    // Each started before the other had its last answer.
    const auto log = bus.log();
    const Bytes last = frame(0x19, counting(8, 3));
    const Span a = span_of(log, 0x605, kInit1008, 0x585, last);
    // Node 6 sends on 0x606 and answers on 0x586.
    const Span b = span_of(log, 0x606, kInit1008, 0x586, last);
    // Overlap in both directions: each first request precedes the other's last answer.
    EXPECT_LT(a.first_request, b.last_answer);
    EXPECT_LT(b.first_request, a.last_answer);
}

// ---- Late answers -----------------------------------------------------------------------------

// A node serving expedited uploads and downloads of 4-byte entries, its first answer `first_delay`
// late and every other at once. The test may change a value between transfers.
class ExpeditedNode {
  public:
    using Key = std::pair<std::uint16_t, std::uint8_t>;

    // Holds the 4-byte values by (index, subindex). Uploads read them and downloads overwrite
    // them.
    explicit ExpeditedNode(std::map<Key, Bytes> values) : values_(std::move(values)) {}

    // Takes the mutex because the bus script calls serve while the test changes values.
    void set(Key key, Bytes value) {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
    }

    // n counts the requests from 0, so only the first request of the whole run is answered late.
    static SdoBus::Script script(std::shared_ptr<ExpeditedNode> node,
                                 std::chrono::microseconds first_delay) {
        return [node, first_delay](const TxPacket& request, std::size_t n) {
            const auto answer_cob = static_cast<std::uint16_t>(request.cob_id - 0x80);
            const Bytes answer = node->serve(request.data);
            const auto delay = n == 0 ? first_delay : std::chrono::microseconds(0);
            return std::vector<SdoBus::Answer>{{test::rx_message(answer_cob, answer), delay}};
        };
    }

  private:
    // Reads the key from bytes 1–2 (little-endian) and 3, then echoes those four bytes behind a
    // new command. Request 0x40 is an upload, answered 0x43 with the stored value. Any other
    // request is treated as a 4-byte expedited download: it stores bytes 4–7 and answers 0x60,
    // zero-filled to 8 bytes.
    Bytes serve(const Bytes& request) {
        std::lock_guard lock(mutex_);
        const Key key{static_cast<std::uint16_t>(request[1] | request[2] << 8), request[3]};
        Bytes answer(request.begin(), request.begin() + 4);
        if (request[0] == 0x40) {  // upload
            answer[0] = 0x43;
            // An unknown key is created empty by operator[], which gives a 4-byte answer.
            answer.insert(answer.end(), values_[key].begin(), values_[key].end());
        } else {  // download of 4 bytes
            answer[0] = 0x60;
            values_[key].assign(request.begin() + 4, request.end());
            answer.resize(8, 0);
        }
        return answer;
    }

    std::mutex mutex_;
    std::map<Key, Bytes> values_;
};

// The first answer misses its attempt, the retry is answered, and the late first answer comes
// afterwards: it must not pass for the answer to any later request. On a clock the test
// advances: the client's 20 ms and an answer 35 ms late keep their order however slow the run.
TEST(SdoLateAnswers, OneRetryThenLaterTransfersGetTheirOwnAnswers) {
    // The first answer is due 35 ms after its request at start. The attempt ends at 20 ms, and the
    // retry is answered at once. At 35 ms the late first answer arrives. Every later transfer must
    // still take the answer to its own request.
    rt::ManualClock clock;
    const auto start = clock.now();
    const Bytes device_type = {0x91, 0x01, 0x0F, 0x00};
    auto node = std::make_shared<ExpeditedNode>(std::map<ExpeditedNode::Key, Bytes>{
        {{0x2000, 0}, {1, 2, 3, 4}}, {{0x1000, 0}, device_type}});
    SdoBus bus(ExpeditedNode::script(node, 35ms));
    auto client = bus.client(kNode);

    auto first =
        test::spawn_future([](SdoClient& c) -> asio::awaitable<std::optional<CoResult<Bytes>>> {
            co_return co_await c.upload(0x2000, 0);
        }(client));
    ASSERT_TRUE(bus.wait_requests(1));
    test::let_spawned_tasks_reach_their_wait();  // the request is back; the attempt waits
    // The only deadline is the first attempt's, 20 ms after the request.
    EXPECT_EQ(clock.deadlines(), std::vector{start + 20ms});
    clock.advance(20ms);  // the first attempt ends; the retry is answered at once
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    auto value = *first.get();
    ASSERT_TRUE(value) << to_string(value.error());
    EXPECT_EQ(value.value(), (Bytes{1, 2, 3, 4}));
    // One retry: the first request at start and the retry at start + 20 ms.
    EXPECT_EQ(bus.request_times(), (std::vector{start, start + 20ms}));

    // 20 + 15 = 35 ms: the late answer is now due.
    clock.advance(15ms);
    bus.deliver_due();  // the late answer is in
    const auto log = bus.log();
    ASSERT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const auto& entry) { return !entry.request && entry.cob_id == 0x585; }),
        2);

    // Time stands still from here on: no attempt can end without its answer.
    node->set({0x2000, 0}, {5, 6, 7, 8});
    // The clock no longer moves, so a transfer that took the stale answer or waited for a retry
    // would show up here as a wrong value or a hang.
    auto changed = test::run(client.upload(0x2000, 0));
    ASSERT_TRUE(changed) << to_string(changed.error());
    EXPECT_EQ(changed.value(), (Bytes{5, 6, 7, 8}));
    auto other = test::run(client.upload(0x1000, 0));
    ASSERT_TRUE(other) << to_string(other.error());
    EXPECT_EQ(other.value(), device_type);
    // Writes 9..12 over the value the node holds; the read-back below must see it.
    auto written = test::run(client.download(0x2000, 0, {9, 10, 11, 12}));
    ASSERT_TRUE(written) << to_string(written.error());
    auto read_back = test::run(client.upload(0x2000, 0));
    ASSERT_TRUE(read_back) << to_string(read_back.error());
    EXPECT_EQ(read_back.value(), (Bytes{9, 10, 11, 12}));
    // Two requests for the first upload and one for each of the four transfers after it.
    EXPECT_EQ(bus.requests().size(), 6u);  // one each: no more retries
}

}  // namespace
}  // namespace kiv
