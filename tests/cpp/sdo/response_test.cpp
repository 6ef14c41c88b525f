/*
 * Checks how SdoResponse::read turns an 8-byte SDO answer frame into a set of command flags and
 * one of five answer kinds, and how it fails. The parameterised cases pair each frame with the
 * full to_string text of its parse, so the flags, the kind and the payload are all checked in one
 * comparison. The targeted tests look inside the payload variant, the nested ParseError tree that
 * a failed parse builds, and where the Reader stops. The failure tests rebuild the expected errors
 * with guard and guard_failures, so each kind's failure text is compared character for character.
 */
#include "sdo/response.hpp"

#include <gtest/gtest.h>

namespace kiv::proto::sdo {
namespace {

using Bytes = std::vector<uint8_t>;

// One parse case: a raw frame and the exact text its parse must print as.
struct AnswerText {
    Bytes frame;
    const char* text;
};

class AnswerTexts : public testing::TestWithParam<AnswerText> {};

// Every frame must parse and print as its text, and its first byte must come back unchanged as
// cmd.
TEST_P(AnswerTexts, ReadAndShow) {
    const auto result = SdoResponse::read(GetParam().frame);
    ASSERT_TRUE(result.ok()) << to_string(result.error());
    EXPECT_EQ(to_string(result.value()), GetParam().text);
    // cmd keeps bits that choose nothing. For example, 0x9F keeps its toggle, e and s bits even
    // though the abort answer ignores them.
    EXPECT_EQ(result.value().cmd.bits(), GetParam().frame[0]);
}

// Index is read little-endian from bytes 1–2 (00 10 → 4096, 00 20 → 8192), subindex from byte 3.
// An expedited upload carries 4 − n bytes: 0x4F has N_3, giving [42], and 0x4B has N_2, giving
// [52, 18]. A segment carries 7 − n bytes, with n in the three bits above the lowest: 0x1D gives n
// = 6 and one byte, 0x33 gives n = 1 and six bytes, 0x0E gives n = 7 and none. The last case reads
// the size 78 56 34 12 little-endian as 0x12345678 = 305419896.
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

// The index and payload stay the same for every case, so only n decides how many of 0xA..0xD are
// taken. For example, 0x43 has n = 0 and keeps all four bytes.
TEST(SdoResponse, ExpeditedUploadCarriesFourMinusNBytes) {
    const std::pair<uint8_t, Bytes> cases[] = {
        {0x4F, {0xA}}, {0x4B, {0xA, 0xB}}, {0x47, {0xA, 0xB, 0xC}}, {0x43, {0xA, 0xB, 0xC, 0xD}}};
    for (const auto& [cmd, data] : cases) {
        // Bytes 1–2 read as index 0x1000 and byte 3 as subindex 2.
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

// A segment answer carries no index, so the toggle bit can only be seen through cmd and must be
// kept there.
TEST(SdoResponse, SegmentAnswersKeepToggleBitInCmd) {
    const Bytes frame = {0x1D, 0x41, 0, 0, 0, 0, 0, 0};
    const auto result = SdoResponse::read(frame);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().cmd.contains(Flags::TOGGLE_BIT));
    const auto* segment = std::get_if<ResponseData::UploadSegment>(&result.value().resp.value);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->value.data, Bytes{0x41});
}

// Builds the text of the failed specifier check of one response kind; the expected errors must
// match it exactly.
std::string guard(char specifier) {
    return std::string("assertion failed: `cmd & Flags :: S_MASK == Flags :: S_") + specifier + "`";
}

// Lists the kinds in the order the parser tries them (Download, DownloadSegment, Upload,
// UploadSegment, Abort), each failing at byte 1, just past the command byte. Abort is left out
// when that kind passes its guard and fails later.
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

// Specifiers 5, 6 and 7 pass no kind's guard. The result is a NoVariant at byte 1 listing all five
// failures, under the context of field 'resp'. Setting the low bits (0xBF, 0xD3, 0xFF) changes
// nothing.
TEST(SdoResponse, SpecifiersFiveToSevenFailEveryGuard) {
    const ParseError expected = ParseError::no_variant(1, guard_failures(true))
                                    .with_context("While parsing field 'resp' in SdoResponse");
    for (const uint8_t cmd : {0xA0, 0xC0, 0xE0, 0xBF, 0xD3, 0xFF}) {
        const Bytes frame = {cmd, 1, 2, 3, 4, 5, 6, 7};
        const auto result = SdoResponse::read(frame);
        ASSERT_FALSE(result.ok()) << int(cmd);
        EXPECT_EQ(result.error(), expected) << to_string(result.error());
    }
}

// An abort passes its guard, but its 4-byte reason must be a known code. An unknown code makes
// Abort fail at byte 4 with the raw value in decimal, wrapped in the contexts of 'reason' and
// 'self_0'. The other four kinds keep their guard failures.
TEST(SdoResponse, AbortWithUnknownCodeFailsInTheFifthPair) {
    struct Case {
        Bytes frame;
        const char* value;
    };
    const Case cases[] = {
        {{0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},  // a short frame, zero-filled
        {{0x80, 0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
    };
    for (const Case& c : cases) {
        const auto result = SdoResponse::read(c.frame);
        ASSERT_FALSE(result.ok());
        const ParseError& error = result.error();
        // Five entries: four guard failures plus the failure from inside Abort.
        ASSERT_EQ(error.variants.size(), 5u);
        std::vector<VariantFailure> first_four(error.variants.begin(), error.variants.begin() + 4);
        EXPECT_EQ(first_four, guard_failures(false));
        EXPECT_EQ(error.variants[4].variant, "Abort");
        EXPECT_EQ(error.variants[4].failure,
                  ParseError::no_variant(4)
                      .with_context(std::string("Unexpected value for enum: ") + c.value)
                      .with_context("While parsing field 'reason' in AbortResponse")
                      .with_context("While parsing field 'self_0' in ResponseData::Abort"));
        EXPECT_EQ(error.kind, ParseError::Kind::NoVariant);
        EXPECT_EQ(error.pos, 1u);
        EXPECT_EQ(error.contexts,
                  std::vector<std::string>{"While parsing field 'resp' in SdoResponse"});
    }
}

// An empty frame fails. A 3-byte download answer fails only inside Download, which needs 7 bytes
// after cmd and finds 2; the other kinds fail their guards first. 0x0D is a segment with n = 6, so
// it needs just one data byte.
TEST(SdoResponse, ShortInputFailsInsteadOfReadingPastTheEnd) {
    EXPECT_FALSE(SdoResponse::read(Bytes{}).ok());
    const auto result = SdoResponse::read(Bytes{0x60, 0x00, 0x10});
    ASSERT_FALSE(result.ok());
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

// After a success the reader stands just past the 8 bytes of the chosen kind, leaving 0xEE unread.
// After a failure it stands at byte 1, just past the command byte.
TEST(SdoResponse, ReaderStopsAfterTheChosenPayloadOrAtByteOneOnFailure) {
    const Bytes download = {0x60, 0, 0x10, 0, 0, 0, 0, 0, 0xEE};
    Reader reader(download);
    ASSERT_TRUE(SdoResponse::read_options(reader).ok());
    EXPECT_EQ(reader.pos(), 8u);

    const Bytes bad = {0xA0, 0, 0, 0, 0, 0, 0, 0};
    Reader bad_reader(bad);
    ASSERT_FALSE(SdoResponse::read_options(bad_reader).ok());
    EXPECT_EQ(bad_reader.pos(), 1u);
}

}  // namespace
}  // namespace kiv::proto::sdo
