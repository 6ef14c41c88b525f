/*
 * Checks how SdoRequest's named constructors set the command byte and payload, and how
 * write_options lays them out: eight bytes appended to the caller's buffer, with the index
 * little-endian and the data zero-padded. Data of a wrong length, as tested at empty, five and
 * eight bytes, throws Abort instead of building a request.
 */
#include "sdo/request.hpp"

#include <gtest/gtest.h>

#include "base/abort.hpp"

namespace kiv::proto::sdo {
namespace {

using Bytes = std::vector<uint8_t>;

// Starts empty since write_options appends, so the result is this request's frame alone.
Bytes written(const SdoRequest& request) {
    Bytes out;
    request.write_options(out);
    return out;
}

// One row: a label shown on failure, a built request, and the exact eight bytes it must write.
struct RequestFrame {
    const char* what;
    SdoRequest request;
    Bytes frame;
};

// Lengths 1, 4 and 7 mark the ends of the expedited and segment ranges.
const Bytes kAA = {0xAA};
const Bytes k1to4 = {1, 2, 3, 4};
const Bytes k1to7 = {1, 2, 3, 4, 5, 6, 7};
const Bytes kA1toA3 = {0xA1, 0xA2, 0xA3};
const Bytes k5 = {1, 2, 3, 4, 5};

class RequestFrames : public testing::TestWithParam<RequestFrame> {};

TEST_P(RequestFrames, WriteEightLittleEndianBytes) {
    EXPECT_EQ(written(GetParam().request), GetParam().frame) << GetParam().what;
}

// Upload segment requests differ only by the toggle, 0x60 against 0x70. Initiate download writes
// 0x21 and then a little-endian size, so 0x12345678 becomes 78 56 34 12. Expedited commands drop
// by 4 for each extra data byte, from 0x2F for one byte to 0x23 for four, since n = 4 - length
// sits in bits 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Examples, RequestFrames,
    testing::Values(RequestFrame{"initiate upload",
                                 SdoRequest::initiate_upload(0x1018, 1),
                                 {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}},
                    RequestFrame{"upload segment t0",
                                 SdoRequest::upload_segment(false),
                                 {0x60, 0, 0, 0, 0, 0, 0, 0}},
                    RequestFrame{"upload segment t1",
                                 SdoRequest::upload_segment(true),
                                 {0x70, 0, 0, 0, 0, 0, 0, 0}},
                    RequestFrame{"initiate download",
                                 SdoRequest::initiate_download(0x2000, 3, 10),
                                 {0x21, 0x00, 0x20, 0x03, 0x0A, 0, 0, 0}},
                    RequestFrame{"initiate download, size little-endian",
                                 SdoRequest::initiate_download(0xABCD, 0xFF, 0x12345678),
                                 {0x21, 0xCD, 0xAB, 0xFF, 0x78, 0x56, 0x34, 0x12}},
                    RequestFrame{"expedited 1 byte",
                                 SdoRequest::initiate_download_expedited(0x2000, 0, kAA),
                                 {0x2F, 0x00, 0x20, 0x00, 0xAA, 0, 0, 0}},
                    RequestFrame{"expedited 2 bytes",
                                 SdoRequest::initiate_download_expedited(0x2000, 0, Bytes{1, 2}),
                                 {0x2B, 0x00, 0x20, 0x00, 1, 2, 0, 0}},
                    RequestFrame{"expedited 3 bytes",
                                 SdoRequest::initiate_download_expedited(0x2000, 0, Bytes{1, 2, 3}),
                                 {0x27, 0x00, 0x20, 0x00, 1, 2, 3, 0}},
                    RequestFrame{"expedited 4 bytes",
                                 SdoRequest::initiate_download_expedited(0x2000, 0, k1to4),
                                 {0x23, 0x00, 0x20, 0x00, 1, 2, 3, 4}},
                    RequestFrame{"segment, 7 bytes, t0, not last",
                                 SdoRequest::download_segment(false, k1to7, false),
                                 {0x00, 1, 2, 3, 4, 5, 6, 7}},
                    RequestFrame{"segment, 3 bytes, t1, last",
                                 SdoRequest::download_segment(true, kA1toA3, true),
                                 {0x19, 0xA1, 0xA2, 0xA3, 0, 0, 0, 0}},
                    RequestFrame{"segment, 5 bytes, t0, last",
                                 SdoRequest::download_segment(false, k5, true),
                                 {0x05, 1, 2, 3, 4, 5, 0, 0}},
                    RequestFrame{"segment, 7 bytes, t1, last",
                                 SdoRequest::download_segment(true, k1to7, true),
                                 {0x11, 1, 2, 3, 4, 5, 6, 7}},
                    RequestFrame{"segment, 1 byte, t0, last",
                                 SdoRequest::download_segment(false, kAA, true),
                                 {0x0D, 0xAA, 0, 0, 0, 0, 0, 0}}));

TEST(SdoRequest, DownloadSegmentCommandBytesByLength) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    // Each entry is (7 - length) * 2: seven bytes give 0, and one byte gives 12 = 0x0C.
    const uint8_t expected[] = {0x0C, 0x0A, 0x08, 0x06, 0x04, 0x02, 0x00};  // 1 to 7 bytes
    for (size_t length = 1; length <= 7; ++length) {
        const auto chunk = std::span(data).first(length);
        const uint8_t base = expected[length - 1];
        EXPECT_EQ(SdoRequest::download_segment(false, chunk, false).cmd.bits(), base);
        // The toggle adds 0x10 on top of the base, with no other change.
        EXPECT_EQ(SdoRequest::download_segment(true, chunk, false).cmd.bits(), base + 0x10);
        // The last-segment flag adds 0x01.
        EXPECT_EQ(SdoRequest::download_segment(false, chunk, true).cmd.bits(), base + 0x01);
        // Even a one-byte segment is written as a full eight-byte frame.
        EXPECT_EQ(written(SdoRequest::download_segment(true, chunk, true)).size(), 8u);
    }
}

TEST(SdoRequest, WriterAppendsAtTheEndOfTheBuffer) {
    Bytes out = {0xEE};
    SdoRequest::initiate_upload(0x1000, 0).write_options(out);
    // The existing 0xEE is kept ahead of the new frame.
    EXPECT_EQ(out, (Bytes{0xEE, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
}

TEST(SdoRequest, ConstructorsKeepTheirFields) {
    const SdoRequest request = SdoRequest::initiate_download_expedited(0x2000, 7, Bytes{9, 8});
    // Two bytes mean n = 2, so 0x20 | 0x08 | 0x02 | 0x01 = 0x2B.
    EXPECT_EQ(request.cmd, Flags::S_1 | Flags::EXPEDITED | Flags::SIZE_SPECIFIED | Flags::N_2);
    // The payload is held padded to four bytes.
    EXPECT_EQ(request.req.value,
              (decltype(request.req.value){
                  RequestData::InitiateDownloadExpedited{0x2000, 7, {9, 8, 0, 0}}}));
}

TEST(SdoRequest, DataOfWrongSizeAborts) {
    // Empty and five bytes are outside the expedited 1 to 4 range; empty and eight bytes are
    // outside the segment 1 to 7 range.
    const Bytes empty, five(5, 1), eight(8, 1);
    for (const Bytes* data : {&empty, &five}) {
        try {
            SdoRequest::initiate_download_expedited(0x2000, 0, *data);
            ADD_FAILURE() << "no abort for " << data->size() << " bytes";
        } catch (const Abort& abort) {
            // Both message() and what() must give the same text.
            EXPECT_EQ(abort.message(), "wrong size");
            EXPECT_STREQ(abort.what(), "wrong size");
        }
    }
    EXPECT_THROW(SdoRequest::download_segment(false, Bytes(), true), Abort);
    EXPECT_THROW(SdoRequest::download_segment(false, eight, true), Abort);
}

}  // namespace
}  // namespace kiv::proto::sdo
