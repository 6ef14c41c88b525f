/*
 * Checks that TxPacket::make copies its bytes into a packet that owns them, keeping any identifier
 * and any length, and how a packet prints as text.
 */
#include "link/tx_packet.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(TxPacket, CopiesAnyLengthUnchecked) {
    EXPECT_EQ(TxPacket::make(0x601, {}), (TxPacket{0x601, {}}));

    std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const TxPacket packet = TxPacket::make(0xFFFF, nine);
    nine[0] = 99;  // the packet owns its copy
    EXPECT_EQ(packet, (TxPacket{0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8, 9}}));
    EXPECT_EQ(to_string(TxPacket::make(0x80, {})), "TxPacket { cob_id: 128, data: [] }");
}

}  // namespace
}  // namespace kiv
