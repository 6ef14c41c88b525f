/*
 * Checks that RxMessageParsed::make sorts a received frame's COB-ID into a MessageType with an
 * optional node id, while keeping the frame itself unchanged. It also checks that the enum and
 * both message types have fixed text forms. The parameterised rows sit on the edges of each
 * identifier range.
 */
#include "link/message.hpp"

#include <gtest/gtest.h>

#include "link/message_parsed.hpp"

namespace kiv {
namespace {

// One row: the identifier, the type it must be sorted into, and the expected node id, which is
// empty for types that address no node.
struct Classification {
    uint16_t cob_id;
    MessageType kind;
    std::optional<uint8_t> node_id;
};

class CobIdClassification : public testing::TestWithParam<Classification> {};

TEST_P(CobIdClassification, NamesTypeAndNode) {
    const Classification& c = GetParam();
    // Payload and length are the same for every row, so only the identifier decides the outcome.
    const RxMessage msg{c.cob_id, {1, 2, 3, 4, 5, 6, 7, 8}, 8};
    const RxMessageParsed parsed = RxMessageParsed::make(msg);
    // On failure the whole parsed text is printed, so both fields show at once.
    EXPECT_EQ(parsed.kind, c.kind) << to_string(parsed);
    EXPECT_EQ(parsed.node_id, c.node_id) << to_string(parsed);
    EXPECT_EQ(parsed.msg, msg);
}

// Short alias so that rows for types without a node stay readable. In the rows, 0x1A5 gives Pdo
// with node 0x25, its low seven bits. Identifiers from 0x680 to 0x6FF and from 0x800 upward give
// Unknown.
constexpr auto none = std::nullopt;

// Both ends of every range, and the zero-node PDO identifiers.
INSTANTIATE_TEST_SUITE_P(RangeEdges, CobIdClassification,
                         testing::Values(Classification{0x000, MessageType::Nmt, none},
                                         Classification{0x07F, MessageType::Nmt, none},
                                         Classification{0x080, MessageType::Sync, none},
                                         Classification{0x081, MessageType::Emcy, 1},
                                         Classification{0x0FF, MessageType::Emcy, 127},
                                         Classification{0x100, MessageType::Pdo, 0},
                                         Classification{0x180, MessageType::Pdo, 0},
                                         Classification{0x200, MessageType::Pdo, 0},
                                         Classification{0x1A5, MessageType::Pdo, 0x25},
                                         Classification{0x57F, MessageType::Pdo, 127},
                                         Classification{0x580, MessageType::SdoTx, 0},
                                         Classification{0x582, MessageType::SdoTx, 2},
                                         Classification{0x5FF, MessageType::SdoTx, 127},
                                         Classification{0x600, MessageType::SdoRx, 0},
                                         Classification{0x67F, MessageType::SdoRx, 127},
                                         Classification{0x680, MessageType::Unknown, none},
                                         Classification{0x6FF, MessageType::Unknown, none},
                                         Classification{0x700, MessageType::Heartbeat, 0},
                                         Classification{0x77F, MessageType::Heartbeat, 127},
                                         Classification{0x780, MessageType::Lss, none},
                                         Classification{0x7FF, MessageType::Lss, none},
                                         Classification{0x800, MessageType::Unknown, none},
                                         Classification{0xFFFF, MessageType::Unknown, none}));

// Ties the enumerators to fixed numbers: SdoTx is 0, Emcy is 7 and Unknown is 8.
TEST(MessageType, StoredInOneByteInDeclarationOrder) {
    static_assert(sizeof(MessageType) == 1);
    EXPECT_EQ(static_cast<int>(MessageType::SdoTx), 0);
    EXPECT_EQ(static_cast<int>(MessageType::Emcy), 7);
    EXPECT_EQ(static_cast<int>(MessageType::Unknown), 8);
}

TEST(RxMessage, TextForms) {
    // Only the first six bytes count, but all eight are printed. The identifier prints in decimal
    // (0x585 is 1413), and the node is 0x585 - 0x580 = 5.
    const RxMessage msg{0x585, {0x4B, 0, 0x10, 1, 0x34, 0x12, 0, 0}, 6};
    EXPECT_EQ(to_string(msg),
              "RxMessage { cob_id: 1413, data: [75, 0, 16, 1, 52, 18, 0, 0], len: 6 }");
    EXPECT_EQ(to_string(RxMessageParsed::make(msg)),
              "RxMessageParsed { msg: " + to_string(msg) + ", node_id: Some(5), kind: SdoTx }");
    // An empty initializer gives eight zero bytes, and SYNC carries no node, so it prints None.
    EXPECT_EQ(to_string(RxMessageParsed::make(RxMessage{0x080, {}, 0})),
              "RxMessageParsed { msg: RxMessage { cob_id: 128, data: [0, 0, 0, 0, 0, 0, 0, 0], "
              "len: 0 }, node_id: None, kind: Sync }");
}

}  // namespace
}  // namespace kiv
