// The sdo_node tool's SDO server, frame by frame in process: no bus, no clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sdo_node/dictionary.hpp"
#include "sdo_node/server.hpp"

namespace kiv::sdo_node {
namespace {

// A request and the answer it gets, both as hex bytes; "" for no answer.
struct Step {
    const char* request;
    const char* answer;
};

struct ServerCase {
    const char* name;
    std::vector<Step> steps;  // served in turn by one server
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const ServerCase& c) {
    return out << c.name;
}

// Keys are index and subindex; a true flag marks an entry the server refuses to write, as the
// third step of the read-only case shows for 0x1000. The 15 bytes at 0x2001 are too long for an
// expedited answer, so uploading it takes segments of 7, 7 and 1 bytes.
Dictionary fixture() {
    return {
        {{0x1000, 0}, {{0x91, 0x01, 0x0F, 0x00}, true}},
        {{0x1018, 0}, {{0x04}, true}},
        {{0x2000, 0}, {{0, 0, 0, 0}, false}},
        {{0x2001, 0}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false}},
    };
}

// In an expedited answer, bits 2–3 count unused bytes: 0x4F is 0x43 | 3 << 2, so one byte of the
// 0x1018 value is used. The last segment's 0x0D is no toggle, 6 unused bytes (6 << 1) and the end
// bit.
const ServerCase kCases[] = {
    {"expedited_uploads_say_how_many_bytes_are_unused",
     {{"40 00 10 00 00 00 00 00", "43 00 10 00 91 01 0F 00"},
      {"40 18 10 00 00 00 00 00", "4F 18 10 00 04 00 00 00"}}},
    {"expedited_download_is_read_back",
     {{"2F 00 20 00 7F 00 00 00", "60 00 20 00 00 00 00 00"},
      {"40 00 20 00 00 00 00 00", "4F 00 20 00 7F 00 00 00"}}},
    {"segmented_upload_alternates_the_toggle",
     {{"40 01 20 00 00 00 00 00", "41 01 20 00 0F 00 00 00"},
      {"60 00 00 00 00 00 00 00", "00 01 02 03 04 05 06 07"},
      {"70 00 00 00 00 00 00 00", "10 08 09 0A 0B 0C 0D 0E"},
      {"60 00 00 00 00 00 00 00", "0D 0F 00 00 00 00 00 00"},
      // The transfer is over: one more segment has none to belong to.
      {"70 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
    {"missing_entries_and_read_only_entries_abort",
     {{"40 00 30 00 00 00 00 00", "80 00 30 00 00 00 02 06"},
      {"40 18 10 07 00 00 00 00", "80 18 10 07 11 00 09 06"},
      {"23 00 10 00 01 02 03 04", "80 00 10 00 02 00 01 06"}}},
    {"a_repeated_toggle_aborts_and_ends_the_transfer",
     {{"40 01 20 00 00 00 00 00", "41 01 20 00 0F 00 00 00"},
      {"60 00 00 00 00 00 00 00", "00 01 02 03 04 05 06 07"},
      {"60 00 00 00 00 00 00 00", "80 01 20 00 00 00 03 05"},
      {"70 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
    {"a_client_abort_gets_no_answer_and_ends_the_transfer",
     {{"40 01 20 00 00 00 00 00", "41 01 20 00 0F 00 00 00"},
      {"80 01 20 00 00 00 00 08", ""},
      {"60 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
};

// A malformed text records a failure but still gives a frame, zero-padded or cut to size, so the
// case's later steps still run.
Frame frame_of(const char* text) {
    const auto bytes = parse_hex(text);
    Frame frame{};
    EXPECT_TRUE(bytes && bytes->size() == frame.size()) << "not a frame: " << text;
    if (bytes) {
        std::copy_n(bytes->begin(), std::min(bytes->size(), frame.size()), frame.begin());
    }
    return frame;
}

// The answer must be spelled the way the cases spell bytes; no answer compares equal to "".
std::string text_of(const std::optional<Frame>& answer) {
    return answer ? hex(answer->data(), answer->size()) : "";
}

class SdoNodeServer : public testing::TestWithParam<ServerCase> {};

// Steps run in order on one server, so a transfer begun in one step carries into the next. The
// trace numbers requests from 1.
TEST_P(SdoNodeServer, AnswersEachRequestInTurn) {
    Server server(fixture());
    int number = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("request " + std::to_string(++number) + ": " + step.request);
        EXPECT_EQ(text_of(server.serve(frame_of(step.request))), step.answer);
    }
}

// Case names become test names, so each must be unique and usable as one.
INSTANTIATE_TEST_SUITE_P(Cases, SdoNodeServer, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::sdo_node
