/*
 * Pins down how CoError values render as text and how they compare. to_string is checked for each
 * variant, first with payloads that reach users and then with internal ones. SdoWrongAnswer text
 * is run through a table of escaping cases. A Binrw error is taken from a real SdoResponse::read
 * failure, so the whole nested parse report is compared. The last test checks equality, is<> and
 * get_if<>.
 */
#include "link/error.hpp"

#include <gtest/gtest.h>

#include "sdo/response.hpp"

namespace kiv {
namespace {

TEST(CoError, TextsOfTheVariantsThatReachTheUser) {
    EXPECT_EQ(to_string(CoError::timeout()), "Timeout(Elapsed(()))");
    EXPECT_EQ(to_string(CoError::sdo_retry_error(3)), "SdoRetryError(3)");
    // The largest 32-bit unsigned count prints in full, so the payload is neither narrowed nor
    // shown signed.
    EXPECT_EQ(to_string(CoError::sdo_retry_error(4294967295u)), "SdoRetryError(4294967295)");
    EXPECT_EQ(to_string(CoError::tx_packer_timeout()), "TxPackerTimeout");
    EXPECT_EQ(to_string(CoError::sdo_wrong_answer("resp EXPEDITED=0 but SIZE_SPECIFIED=0. "
                                                  "Not supported: Flags(S_2)")),
              "SdoWrongAnswer(\"resp EXPEDITED=0 but SIZE_SPECIFIED=0. Not supported: "
              "Flags(S_2)\")");
}

TEST(CoError, TextsOfTheInternalVariants) {
    EXPECT_EQ(to_string(CoError::close()), "Close");
    // OS errors render as the system message followed by the raw code in parentheses, wrapped in
    // the variant name.
    EXPECT_EQ(to_string(CoError::io(platform::OsError{19})), "Io(No such device (os error 19))");
    EXPECT_EQ(to_string(CoError::socket_can(platform::OsError{100})),
              "SocketCan(Network is down (os error 100))");
    EXPECT_EQ(to_string(CoError::frame_error("too long")), "FrameError(\"too long\")");
}

// One escaping case: text is the raw payload, and shown is what must appear between the quotes.
struct Escape {
    std::string text;
    std::string shown;
};

class WrongAnswerEscaping : public testing::TestWithParam<Escape> {};

TEST_P(WrongAnswerEscaping, ShowsTextQuotedAndEscaped) {
    EXPECT_EQ(to_string(CoError::sdo_wrong_answer(GetParam().text)),
              "SdoWrongAnswer(\"" + GetParam().shown + "\")");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WrongAnswerEscaping,
    testing::Values(Escape{"", ""}, Escape{"say \"hi\"", "say \\\"hi\\\""},
                    Escape{"a\\b", "a\\\\b"}, Escape{"it's", "it's"},
                    Escape{"l1\nl2\r\t", "l1\\nl2\\r\\t"},
                    Escape{std::string("nul\0end", 7), "nul\\0end"},
                    Escape{"\x01\x1b\x7f", "\\u{1}\\u{1b}\\u{7f}"},
                    Escape{"\xc2\x85", "\\u{85}"},        // C1 control NEL
                    Escape{"\xe2\x80\xa8", "\\u{2028}"},  // line separator
                    Escape{"\xef\xbb\xbf", "\\u{feff}"},  // zero-width no-break space
                    Escape{"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable
                    Escape{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // astral, printable
                    // Bytes that are not UTF-8 stay visible one by one, nothing is dropped.
                    Escape{"a\xff\xc3", "a\\xff\\xc3"}, Escape{"\xc0\x80", "\\xc0\\x80"},
                    Escape{"\xed\xa0\x80", "\\xed\\xa0\\x80"}));

TEST(CoError, BinrwShowsTheWholeParseFailure) {
    // Eight bytes whose last four are zero. The expected text shows every response variant failing
    // on them, the Abort one because zero is no known reason value.
    const std::array<uint8_t, 8> abort_code_zero = {0x80, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    const auto result = proto::sdo::SdoResponse::read(abort_code_zero);
    ASSERT_FALSE(result.ok());
    const std::string guard = "assertion failed: `cmd & Flags :: S_MASK == Flags :: S_";
    // The report keeps each variant's own failure with its byte offset and field path, so nothing
    // of the parse error is shortened.
    EXPECT_EQ(to_string(CoError::binrw(result.error())),
              "Binrw(no variant matched at byte 1: [Download: " + guard + "3` at byte 1; " +
                  "DownloadSegment: " + guard + "1` at byte 1; Upload: " + guard +
                  "2` at byte 1; UploadSegment: " + guard +
                  "0` at byte 1; Abort: no variant matched at byte 4 (Unexpected value for enum: "
                  "0, While parsing field 'reason' in AbortResponse, While parsing field 'self_0' "
                  "in ResponseData::Abort)] (While parsing field 'resp' in SdoResponse))");
}

// Equality needs the same variant and an equal payload. get_if yields a pointer to the payload,
// which is checked non-null before it is dereferenced.
TEST(CoError, ComparesByVariantAndPayload) {
    EXPECT_EQ(CoError::sdo_retry_error(3), CoError::sdo_retry_error(3));
    EXPECT_NE(CoError::sdo_retry_error(3), CoError::sdo_retry_error(2));
    EXPECT_NE(CoError::timeout(), CoError::tx_packer_timeout());
    EXPECT_TRUE(CoError::close().is<CoError::Close>());
    ASSERT_NE(CoError::sdo_wrong_answer("x").get_if<CoError::SdoWrongAnswer>(), nullptr);
    EXPECT_EQ(CoError::sdo_wrong_answer("x").get_if<CoError::SdoWrongAnswer>()->text, "x");
}

}  // namespace
}  // namespace kiv
