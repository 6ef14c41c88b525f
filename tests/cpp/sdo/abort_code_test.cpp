/*
 * Tests reading SDO abort codes: a four-byte little-endian value at offset 4 of an eight-byte
 * frame must match one entry of a fixed table, and anything else is refused with a no_variant
 * error carrying the value in decimal. read_at_four also checks that the reader advances only when
 * a code is accepted. The last test scans whole blocks of values to count the table and rule out
 * masked matches.
 */
#include "sdo/abort_code.hpp"

#include <gtest/gtest.h>

namespace kiv::proto::sdo_abort {
namespace {

// The four code bytes fill frame positions 4 to 7; the first four bytes stay fixed.
ReadResult<AbortCode> read_at_four(std::array<uint8_t, 4> code_bytes) {
    const std::array<uint8_t, 8> frame = {
        0x80, 0x00, 0x10, 0x00, code_bytes[0], code_bytes[1], code_bytes[2], code_bytes[3]};
    Reader reader(frame);
    reader.seek(4);
    auto result = read_abort_code(reader);
    EXPECT_EQ(reader.pos(), result.ok() ? 8u : 4u);  // refused codes leave the reader in place
    return result;
}

TEST(AbortCode, ReadsLittleEndianCodesOfTheTable) {
    struct Case {
        std::array<uint8_t, 4> bytes;
        AbortCode code;
        const char* name;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x02, 0x06},
         AbortCode::ObjectDoesNotExistInObjectDictionary,
         "ObjectDoesNotExistInObjectDictionary"},
        {{0x11, 0x00, 0x09, 0x06}, AbortCode::SubIndexDoesNotExist, "SubIndexDoesNotExist"},
        {{0x36, 0x00, 0x09, 0x06},
         AbortCode::MaximumValueLessThanMinimumValue,
         "MaximumValueLessThanMinimumValue"},
        {{0x00, 0x00, 0x03, 0x05}, AbortCode::ToggleBitNotAlternated, "ToggleBitNotAlternated"},
        {{0x02, 0x00, 0x04, 0x05}, AbortCode::InvalidBlockSize, "InvalidBlockSize"},
        {{0x03, 0x00, 0x04, 0x05}, AbortCode::InvalidSequenceNumber, "InvalidSequenceNumber"},
        {{0x04, 0x00, 0x04, 0x05}, AbortCode::CrcError, "CrcError"},
        {{0x23, 0x00, 0x00, 0x08},
         AbortCode::ObjectDictionaryDynamicGenerationFails,
         "ObjectDictionaryDynamicGenerationFails"},
    };
    for (const Case& c : cases) {
        const auto result = read_at_four(c.bytes);
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(result.value(), c.code);
        // to_string must give the enumerator's own name.
        EXPECT_EQ(to_string(result.value()), c.name);
    }
}

TEST(AbortCode, RefusesEveryValueOutsideTheTable) {
    struct Case {
        std::array<uint8_t, 4> bytes;
        const char* decimal;
    };
    const Case cases[] = {
        {{0x11, 0x00, 0x07, 0x06}, "101122065"},   // between two codes
        {{0x24, 0x00, 0x00, 0x08}, "134217764"},   // just above the last code
        {{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},  // unsigned, never negative
        {{0x00, 0x00, 0x00, 0x00}, "0"},
        {{0x06, 0x00, 0x02, 0x00}, "131078"},  // a code's bytes in the wrong order
    };
    for (const Case& c : cases) {
        const auto result = read_at_four(c.bytes);
        ASSERT_FALSE(result.ok()) << c.decimal;
        // The context holds the little-endian value as unsigned decimal, so bytes FF FF FF FF give
        // 4294967295, never -1.
        EXPECT_EQ(result.error(), ParseError::no_variant(4).with_context(
                                      std::string("Unexpected value for enum: ") + c.decimal));
    }
}

TEST(AbortCode, TableHasTwentyNineCodesAndNoMaskedMatch) {
    int known = 0;
    // Each high half is shifted into the upper 16 bits and all 256 low values under it are tried;
    // every accepted value must convert back to itself, and exactly 29 must be accepted in all.
    for (uint32_t high :
         {0x0503u, 0x0504u, 0x0601u, 0x0602u, 0x0604u, 0x0606u, 0x0607u, 0x0609u, 0x0800u}) {
        for (uint32_t low = 0; low < 0x100; ++low) {
            const auto code = abort_code_from_value(high << 16 | low);
            if (code) {
                ++known;
                EXPECT_EQ(static_cast<uint32_t>(*code), high << 16 | low);
            }
        }
    }
    EXPECT_EQ(known, 29);
    // Values outside those blocks must be refused too: only the full 32-bit value may match.
    EXPECT_FALSE(abort_code_from_value(0x16020000));
    EXPECT_FALSE(abort_code_from_value(0x06020100));
}

}  // namespace
}  // namespace kiv::proto::sdo_abort
