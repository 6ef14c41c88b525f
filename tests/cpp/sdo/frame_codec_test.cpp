/*
 * Tests the SDO frame codec in three parts: the Flags command byte, SdoRequest encoding and
 * SdoResponse decoding. Requests are built by named constructors and written by write_options,
 * which appends eight bytes with the index little-endian and the data zero-padded; the tested bad
 * data sizes throw Abort. SdoResponse::read and read_options decode a frame by trying one variant
 * per specifier in a fixed order, each guarded by an assertion on cmd & S_MASK. When no variant
 * fits, the ParseError lists each variant's failure at byte 1 plus the contexts added on the way
 * out, and the tests compare these errors field by field and as text.
 */
#include "sdo/frame_codec.hpp"

#include <gtest/gtest.h>

#include "base/abort.hpp"

namespace kiv::proto::sdo {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Command byte -------------------------------------------------------------------------

struct FlagsText {
    // Raw command byte handed to Flags.
    uint8_t byte;
    // Exact to_string text, with names in toggle, specifier, expedited, size, count order.
    const char* text;
};

class FlagsTextForm : public testing::TestWithParam<FlagsText> {};

TEST_P(FlagsTextForm, NamesInTableOrder) {
    EXPECT_EQ(to_string(Flags(GetParam().byte)), GetParam().text);
}

// 0x0E prints EXPEDITED | N_3 since bit 1 carries the EXPEDITED name, and specifier 7 prints as
// S_3 | S_5 because 0x60 | 0xA0 = 0xE0.
INSTANTIATE_TEST_SUITE_P(
    TypicalBytes, FlagsTextForm,
    testing::Values(
        FlagsText{0x00, "Flags(0x0)"}, FlagsText{0x01, "Flags(SIZE_SPECIFIED)"},
        FlagsText{0x10, "Flags(TOGGLE_BIT)"},
        FlagsText{0x0B, "Flags(EXPEDITED | SIZE_SPECIFIED | N_2)"},
        FlagsText{0x0E, "Flags(EXPEDITED | N_3)"},
        FlagsText{0x1D, "Flags(TOGGLE_BIT | SIZE_SPECIFIED | N_3)"}, FlagsText{0x20, "Flags(S_1)"},
        FlagsText{0x30, "Flags(TOGGLE_BIT | S_1)"}, FlagsText{0x40, "Flags(S_2)"},
        FlagsText{0x41, "Flags(S_2 | SIZE_SPECIFIED)"}, FlagsText{0x42, "Flags(S_2 | EXPEDITED)"},
        FlagsText{0x43, "Flags(S_2 | EXPEDITED | SIZE_SPECIFIED)"},
        FlagsText{0x47, "Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_1)"},
        FlagsText{0x4B, "Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_2)"},
        FlagsText{0x4F, "Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_3)"},
        FlagsText{0x60, "Flags(S_3)"}, FlagsText{0x80, "Flags(S_4)"}, FlagsText{0xA0, "Flags(S_5)"},
        FlagsText{0xC0, "Flags(S_6)"}, FlagsText{0xE0, "Flags(S_3 | S_5)"},
        FlagsText{0xFF, "Flags(TOGGLE_BIT | S_3 | S_5 | EXPEDITED | SIZE_SPECIFIED | N_3)"}));

TEST(Flags, EveryByteRoundTripsAndPrintsOnlyReachableNames) {
    // Alias, mask and empty-set names, the hex fallback and an empty name list must never appear
    // for a nonzero byte.
    const std::vector<std::string> never = {"S_0",    "S_MASK", "CONTINUE", "N_0",
                                            "N_MASK", "N8_",    "0x",       "()"};
    for (int byte = 0; byte < 256; ++byte) {
        const Flags flags(static_cast<uint8_t>(byte));
        EXPECT_EQ(flags.bits(), byte);
        // Zero is the only byte printed as hex, so it is left out of the never-list check.
        if (byte == 0) {
            continue;
        }
        const std::string text = to_string(flags);
        for (const std::string& name : never) {
            EXPECT_EQ(text.find(name), std::string::npos) << byte << ": " << text;
        }
    }
}

TEST(Flags, ContainsAndSpecifierSelection) {
    const Flags cmd(0x4B);
    EXPECT_TRUE(cmd.contains(Flags::EXPEDITED | Flags::SIZE_SPECIFIED));
    EXPECT_FALSE(cmd.contains(Flags::TOGGLE_BIT));
    EXPECT_TRUE(cmd.contains(Flags::S_0));  // the empty set is in every set
    // Masking with S_MASK keeps only the specifier, so 0x4B reduces to S_2 whatever its lower bits
    // are.
    EXPECT_EQ(cmd & Flags::S_MASK, Flags::S_2);
    EXPECT_NE(cmd & Flags::S_MASK, Flags::S_3);
    // CONTINUE shares SIZE_SPECIFIED's bit, which is why only SIZE_SPECIFIED ever prints.
    EXPECT_EQ(Flags::CONTINUE, Flags::SIZE_SPECIFIED);
    EXPECT_EQ(Flags::N8_6, Flags::N_MASK);
}

// ---- Requests -----------------------------------------------------------------------------

Bytes written(const SdoRequest& request) {
    // Starts empty because write_options appends, so the result is exactly this request's frame.
    Bytes out;
    request.write_options(out);
    return out;
}

// One row: a label printed on failure, a request from a named constructor, and the eight bytes it
// must write.
struct RequestFrame {
    const char* what;
    SdoRequest request;
    Bytes frame;
};

// Shared payloads; lengths 1, 4 and 7 are the ends of the expedited 1 to 4 and segment 1 to 7
// ranges.
const Bytes kAA = {0xAA};
const Bytes k1to4 = {1, 2, 3, 4};
const Bytes k1to7 = {1, 2, 3, 4, 5, 6, 7};
const Bytes kA1toA3 = {0xA1, 0xA2, 0xA3};
const Bytes k5 = {1, 2, 3, 4, 5};

class RequestFrames : public testing::TestWithParam<RequestFrame> {};

TEST_P(RequestFrames, WriteEightLittleEndianBytes) {
    EXPECT_EQ(written(GetParam().request), GetParam().frame) << GetParam().what;
}

// The index goes little-endian into bytes 1 and 2, and the subindex into byte 3. An expedited
// command holds n = 4 minus the data length in bits 2 and 3, so two bytes give 0x20 | 0x08 | 0x02
// | 0x01 = 0x2B. A segment command holds the toggle as 0x10, 7 minus the length in bits 1 to 3,
// and the last flag as 0x01, so three bytes with t1, last give 0x10 | 0x08 | 0x01 = 0x19.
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
    // The base is (7 - length) * 2; for example, 3 bytes give 4 * 2 = 0x08. Toggle and last then
    // add 0x10 and 0x01 independently.
    const uint8_t expected[] = {0x0C, 0x0A, 0x08, 0x06, 0x04, 0x02, 0x00};  // 1 to 7 bytes
    for (size_t length = 1; length <= 7; ++length) {
        const auto chunk = std::span(data).first(length);
        const uint8_t base = expected[length - 1];
        EXPECT_EQ(SdoRequest::download_segment(false, chunk, false).cmd.bits(), base);
        EXPECT_EQ(SdoRequest::download_segment(true, chunk, false).cmd.bits(), base + 0x10);
        EXPECT_EQ(SdoRequest::download_segment(false, chunk, true).cmd.bits(), base + 0x01);
        // However short the chunk, the frame is padded to eight bytes.
        EXPECT_EQ(written(SdoRequest::download_segment(true, chunk, true)).size(), 8u);
    }
}

TEST(SdoRequest, WriterAppendsAtTheEndOfTheBuffer) {
    Bytes out = {0xEE};
    SdoRequest::initiate_upload(0x1000, 0).write_options(out);
    // The 0xEE already in the buffer stays first, because nothing is cleared.
    EXPECT_EQ(out, (Bytes{0xEE, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
}

TEST(SdoRequest, ConstructorsKeepTheirFields) {
    const SdoRequest request = SdoRequest::initiate_download_expedited(0x2000, 7, Bytes{9, 8});
    // Two data bytes give n = 2, so the command is 0x2B.
    EXPECT_EQ(request.cmd, Flags::S_1 | Flags::EXPEDITED | Flags::SIZE_SPECIFIED | Flags::N_2);
    // The stored payload is already padded to four bytes, so it compares as {9, 8, 0, 0}.
    EXPECT_EQ(request.req.value,
              (decltype(request.req.value){
                  RequestData::InitiateDownloadExpedited{0x2000, 7, {9, 8, 0, 0}}}));
}

TEST(SdoRequest, DataOfWrongSizeAborts) {
    // Empty, five and eight bytes lie just outside the 1 to 4 expedited and 1 to 7 segment
    // lengths.
    const Bytes empty, five(5, 1), eight(8, 1);
    for (const Bytes* data : {&empty, &five}) {
        try {
            SdoRequest::initiate_download_expedited(0x2000, 0, *data);
            ADD_FAILURE() << "no abort for " << data->size() << " bytes";
        } catch (const Abort& abort) {
            // The same text is checked through both message() and what().
            EXPECT_EQ(abort.message(), "wrong size");
            EXPECT_STREQ(abort.what(), "wrong size");
        }
    }
    EXPECT_THROW(SdoRequest::download_segment(false, Bytes(), true), Abort);
    EXPECT_THROW(SdoRequest::download_segment(false, eight, true), Abort);
}

// ---- Responses ----------------------------------------------------------------------------

struct AnswerText {
    // Answer bytes given to SdoResponse::read.
    Bytes frame;
    // Expected to_string text; index, subindex and size print in decimal, so 0x1000 shows as 4096.
    const char* text;
};

class AnswerTexts : public testing::TestWithParam<AnswerText> {};

TEST_P(AnswerTexts, ReadAndShow) {
    const auto result = SdoResponse::read(GetParam().frame);
    ASSERT_TRUE(result.ok()) << to_string(result.error());
    EXPECT_EQ(to_string(result.value()), GetParam().text);
    // cmd keeps the whole first byte, low bits included, whichever variant was chosen.
    EXPECT_EQ(result.value().cmd.bits(), GetParam().frame[0]);
}

// The specifier picks the variant: S_3 is a download answer, S_2 an upload, S_0 an upload segment,
// S_1 a download segment and S_4 an abort. An upload answer's form follows its flags: EXPEDITED
// with SIZE_SPECIFIED gives data, SIZE_SPECIFIED alone a Size from bytes 4 to 7, EXPEDITED alone
// ExpeditedWithoutSize, and neither E0S0NotSupported. Segment answers carry 7 minus n bytes with n
// in bits 1 to 3, so 0x1D has n = 6 and one byte, and 0x33 has n = 1 and six.
INSTANTIATE_TEST_SUITE_P(
    Examples, AnswerTexts,
    testing::Values(
        AnswerText{{0x60, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
                   "SdoResponse { cmd: Flags(S_3), resp: Download(DownloadResponse { index: 4096, "
                   "subindex: 0, size: 0 }) }"},
        AnswerText{{0x4F, 0x00, 0x10, 0x00, 0x2A, 0x00, 0x00, 0x00},
                   "SdoResponse { cmd: Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_3), resp: "
                   "Upload(UploadResponse { index: 4096, subindex: 0, data: DataExpedited([42]) "
                   "}) }"},
        AnswerText{{0x4B, 0x00, 0x10, 0x01, 0x34, 0x12, 0x00, 0x00},
                   "SdoResponse { cmd: Flags(S_2 | EXPEDITED | SIZE_SPECIFIED | N_2), resp: "
                   "Upload(UploadResponse { index: 4096, subindex: 1, data: DataExpedited([52, "
                   "18]) }) }"},
        AnswerText{{0x41, 0x00, 0x10, 0x00, 0x0A, 0x00, 0x00, 0x00},
                   "SdoResponse { cmd: Flags(S_2 | SIZE_SPECIFIED), resp: Upload(UploadResponse "
                   "{ index: 4096, subindex: 0, data: Size(10) }) }"},
        AnswerText{{0x42, 0x00, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44},
                   "SdoResponse { cmd: Flags(S_2 | EXPEDITED), resp: Upload(UploadResponse { "
                   "index: 4096, subindex: 0, data: ExpeditedWithoutSize }) }"},
        AnswerText{{0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00},
                   "SdoResponse { cmd: Flags(S_2), resp: Upload(UploadResponse { index: 4096, "
                   "subindex: 0, data: E0S0NotSupported }) }"},
        AnswerText{{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
                   "SdoResponse { cmd: Flags(0x0), resp: UploadSegment(SegmentData { data: [1, "
                   "2, 3, 4, 5, 6, 7] }) }"},
        AnswerText{{0x1D, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                   "SdoResponse { cmd: Flags(TOGGLE_BIT | SIZE_SPECIFIED | N_3), resp: "
                   "UploadSegment(SegmentData { data: [65] }) }"},
        AnswerText{{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                   "SdoResponse { cmd: Flags(S_1), resp: DownloadSegment(SegmentData { data: [0, "
                   "0, 0, 0, 0, 0, 0] }) }"},
        AnswerText{{0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06},
                   "SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 4096, "
                   "subindex: 0, reason: ObjectDoesNotExistInObjectDictionary }) }"},
        AnswerText{{0x80, 0x00, 0x20, 0x00, 0x02, 0x00, 0x01, 0x06},
                   "SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 8192, "
                   "subindex: 0, reason: AttemptToWriteReadOnlyObject }) }"},
        // Segment answers with n = 7 carry no data; toggle and c bits change nothing.
        AnswerText{{0x0E, 9, 9, 9, 9, 9, 9, 9},
                   "SdoResponse { cmd: Flags(EXPEDITED | N_3), resp: UploadSegment(SegmentData "
                   "{ data: [] }) }"},
        AnswerText{{0x0F, 0, 0, 0, 0, 0, 0, 0},
                   "SdoResponse { cmd: Flags(EXPEDITED | SIZE_SPECIFIED | N_3), resp: "
                   "UploadSegment(SegmentData { data: [] }) }"},
        AnswerText{{0x33, 1, 2, 3, 4, 5, 6, 7},
                   "SdoResponse { cmd: Flags(TOGGLE_BIT | S_1 | EXPEDITED | SIZE_SPECIFIED), "
                   "resp: DownloadSegment(SegmentData { data: [1, 2, 3, 4, 5, 6] }) }"},
        // An abort with a known code parses whatever its low bits.
        AnswerText{{0x9F, 0x18, 0x10, 0x01, 0x00, 0x00, 0x03, 0x05},
                   "SdoResponse { cmd: Flags(TOGGLE_BIT | S_4 | EXPEDITED | SIZE_SPECIFIED | "
                   "N_3), resp: Abort(AbortResponse { index: 4120, subindex: 1, reason: "
                   "ToggleBitNotAlternated }) }"},
        // The size of an initiate download answer is whatever the server put there.
        AnswerText{{0x60, 0x00, 0x20, 0x03, 0x78, 0x56, 0x34, 0x12},
                   "SdoResponse { cmd: Flags(S_3), resp: Download(DownloadResponse { index: 8192, "
                   "subindex: 3, size: 305419896 }) }"}));

TEST(SdoResponse, ExpeditedUploadCarriesFourMinusNBytes) {
    const std::pair<uint8_t, Bytes> cases[] = {
        {0x4F, {0xA}}, {0x4B, {0xA, 0xB}}, {0x47, {0xA, 0xB, 0xC}}, {0x43, {0xA, 0xB, 0xC, 0xD}}};
    for (const auto& [cmd, data] : cases) {
        const Bytes frame = {cmd, 0x00, 0x10, 0x02, 0xA, 0xB, 0xC, 0xD};
        const auto result = SdoResponse::read(frame);
        ASSERT_TRUE(result.ok());
        const auto* upload = std::get_if<ResponseData::Upload>(&result.value().resp.value);
        ASSERT_NE(upload, nullptr);
        EXPECT_EQ(upload->value.index, 0x1000);
        EXPECT_EQ(upload->value.subindex, 2);
        EXPECT_EQ(upload->value.data.value,
                  (UploadResponseData{UploadResponseData::DataExpedited{data}}.value));
    }
}

TEST(SdoResponse, SegmentAnswersKeepToggleBitInCmd) {
    const Bytes frame = {0x1D, 0x41, 0, 0, 0, 0, 0, 0};
    const auto result = SdoResponse::read(frame);
    ASSERT_TRUE(result.ok());
    // The segment payload holds only data, so cmd is where the toggle stays readable.
    EXPECT_TRUE(result.value().cmd.contains(Flags::TOGGLE_BIT));
    const auto* segment = std::get_if<ResponseData::UploadSegment>(&result.value().resp.value);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->value.data, Bytes{0x41});
}

// Text a variant reports when its specifier guard fails; the spacing around :: is part of what is
// compared.
std::string guard(char specifier) {
    return std::string("assertion failed: `cmd & Flags :: S_MASK == Flags :: S_") + specifier + "`";
}

// Failures in the order the variants are tried, each at byte 1 just past the command byte. Without
// the flag the Abort entry is left out, for callers whose Abort failure lies past its guard.
std::vector<VariantFailure> guard_failures(bool abort_guard_fails) {
    std::vector<VariantFailure> failures = {
        {"Download", ParseError::assertion(1, guard('3'))},
        {"DownloadSegment", ParseError::assertion(1, guard('1'))},
        {"Upload", ParseError::assertion(1, guard('2'))},
        {"UploadSegment", ParseError::assertion(1, guard('0'))}};
    if (abort_guard_fails) {
        failures.push_back({"Abort", ParseError::assertion(1, guard('4'))});
    }
    return failures;
}

TEST(SdoResponse, SpecifiersFiveToSevenFailEveryGuard) {
    // The whole error for an unmatched specifier: all five guard failures at byte 1 and one
    // context naming the resp field.
    const ParseError expected = ParseError::no_variant(1, guard_failures(true))
                                    .with_context("While parsing field 'resp' in SdoResponse");
    // Specifiers 5, 6 and 7, each with clear and with set low bits; the low bits do not change the
    // error.
    for (const uint8_t cmd : {0xA0, 0xC0, 0xE0, 0xBF, 0xD3, 0xFF}) {
        const Bytes frame = {cmd, 1, 2, 3, 4, 5, 6, 7};
        const auto result = SdoResponse::read(frame);
        ASSERT_FALSE(result.ok()) << int(cmd);
        EXPECT_EQ(result.error(), expected) << to_string(result.error());
    }
}

TEST(SdoResponse, AbortWithUnknownCodeFailsInTheFifthPair) {
    struct Case {
        Bytes frame;
        const char* value;
    };
    // Reason codes 0 and 0xFFFFFFFF are not values of the reason enum.
    const Case cases[] = {
        {{0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},  // a short frame, zero-filled
        {{0x80, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
    };
    for (const Case& c : cases) {
        const auto result = SdoResponse::read(c.frame);
        ASSERT_FALSE(result.ok());
        const ParseError& error = result.error();
        // The S_4 guard passes, so all five variants appear, with Abort last.
        ASSERT_EQ(error.variants.size(), 5u);
        std::vector<VariantFailure> first_four(error.variants.begin(), error.variants.begin() + 4);
        EXPECT_EQ(first_four, guard_failures(false));
        EXPECT_EQ(error.variants[4].variant, "Abort");
        // The reason is read at byte 4, after the command, the two-byte index and the subindex;
        // contexts are listed innermost first.
        EXPECT_EQ(error.variants[4].failure,
                  ParseError::no_variant(4)
                      .with_context(std::string("Unexpected value for enum: ") + c.value)
                      .with_context("While parsing field 'reason' in AbortResponse")
                      .with_context("While parsing field 'self_0' in ResponseData::Abort"));
        // Outside the Abort entry, the error is the usual no-variant one at byte 1 with the single
        // resp context.
        EXPECT_EQ(error.kind, ParseError::Kind::NoVariant);
        EXPECT_EQ(error.pos, 1u);
        EXPECT_EQ(error.contexts,
                  std::vector<std::string>{"While parsing field 'resp' in SdoResponse"});
    }
}

TEST(SdoResponse, ShortInputFailsInsteadOfReadingPastTheEnd) {
    // An empty frame has no command byte and fails.
    EXPECT_FALSE(SdoResponse::read(Bytes{}).ok());
    const auto result = SdoResponse::read(Bytes{0x60, 0x00, 0x10});
    ASSERT_FALSE(result.ok());
    // Only Download's guard passes for 0x60, so it alone reads its body and finds 2 of the 7 bytes
    // it needs; the other four stop at their guards.
    EXPECT_EQ(to_string(result.error()),
              "no variant matched at byte 1: [Download: unexpected end of input at byte 1: needed "
              "7 bytes, 2 left (While parsing field 'self_0' in ResponseData::Download); "
              "DownloadSegment: " +
                  guard('1') + " at byte 1; Upload: " + guard('2') +
                  " at byte 1; UploadSegment: " + guard('0') + " at byte 1; Abort: " + guard('4') +
                  " at byte 1] (While parsing field 'resp' in SdoResponse)");
    // A segment answer needs only its 7 - n data bytes.
    EXPECT_TRUE(SdoResponse::read(Bytes{0x0D, 0x55}).ok());
}

TEST(SdoResponse, ReaderStopsAfterTheChosenPayloadOrAtByteOneOnFailure) {
    const Bytes download = {0x60, 0, 0x10, 0, 0, 0, 0, 0, 0xEE};
    Reader reader(download);
    ASSERT_TRUE(SdoResponse::read_options(reader).ok());
    // The download answer consumes eight bytes and leaves the trailing 0xEE unread.
    EXPECT_EQ(reader.pos(), 8u);

    const Bytes bad = {0xA0, 0, 0, 0, 0, 0, 0, 0};
    Reader bad_reader(bad);
    ASSERT_FALSE(SdoResponse::read_options(bad_reader).ok());
    // On failure the reader rests at byte 1, where every variant starts.
    EXPECT_EQ(bad_reader.pos(), 1u);
}

}  // namespace
}  // namespace kiv::proto::sdo
