/*
 * Checks the Flags command-byte type: that every byte survives Flags(byte) and bits() unchanged,
 * how to_string names a byte, and how contains and masking with S_MASK pick out its parts. Names
 * print in a fixed order of toggle, specifier, expedited, size and count, and a set of alias and
 * mask names never print at all.
 */
#include "sdo/command_byte.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::proto::sdo {
namespace {

// One row: a raw command byte and the exact text to_string must give for it.
struct FlagsText {
    uint8_t byte;
    const char* text;
};

class FlagsTextForm : public testing::TestWithParam<FlagsText> {};

TEST_P(FlagsTextForm, NamesInTableOrder) {
    EXPECT_EQ(to_string(Flags(GetParam().byte)), GetParam().text);
}

// Specifier 7 has no name of its own, so 0xE0 prints as S_3 | S_5 because 0x60 | 0xA0 = 0xE0.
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
    const std::vector<std::string> never = {"S_0",    "S_MASK", "CONTINUE", "N_0",
                                            "N_MASK", "N8_",    "0x",       "()"};
    for (int byte = 0; byte < 256; ++byte) {
        const Flags flags(static_cast<uint8_t>(byte));
        EXPECT_EQ(flags.bits(), byte);
        // Zero alone prints as hex, Flags(0x0), so it is skipped before the never-list check.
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
    EXPECT_EQ(cmd & Flags::S_MASK, Flags::S_2);
    EXPECT_NE(cmd & Flags::S_MASK, Flags::S_3);
    // Both names share one bit, and the printer shows it only as SIZE_SPECIFIED.
    EXPECT_EQ(Flags::CONTINUE, Flags::SIZE_SPECIFIED);
    EXPECT_EQ(Flags::N8_6, Flags::N_MASK);
}

}  // namespace
}  // namespace kiv::proto::sdo
