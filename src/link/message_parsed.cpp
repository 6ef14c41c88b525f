/*
 * Sorts each COB-ID into a CANopen message type and, where its range names one, a node id, by
 * testing ascending upper bounds in turn; make() pairs a received message with that result.
 */
#include "link/message_parsed.hpp"

namespace kiv {

std::string to_string(MessageType kind) {
    switch (kind) {
        case MessageType::SdoTx:
            return "SdoTx";
        case MessageType::SdoRx:
            return "SdoRx";
        case MessageType::Pdo:
            return "Pdo";
        case MessageType::Sync:
            return "Sync";
        case MessageType::Nmt:
            return "Nmt";
        case MessageType::Lss:
            return "Lss";
        case MessageType::Heartbeat:
            return "Heartbeat";
        case MessageType::Emcy:
            return "Emcy";
        case MessageType::Unknown:
            return "Unknown";
    }
    // Reached only with a value outside the enum's members, such as one made by a cast.
    return "Unknown";
}

namespace {

struct Classified {
    MessageType kind;
    std::optional<uint8_t> node_id;
};

Classified classify(uint16_t cob_id) {
    const auto node = [](unsigned id) { return std::optional<uint8_t>(static_cast<uint8_t>(id)); };
    // The checks go upward, so each bound excludes all below it; e.g. 0x585 is past 0x57F and
    // within 0x5FF, so SdoTx for node 5.
    if (cob_id <= 0x07F) {
        return {MessageType::Nmt, std::nullopt};
    }
    if (cob_id == 0x080) {
        return {MessageType::Sync, std::nullopt};
    }
    if (cob_id <= 0x0FF) {
        // This covers 0x081 to 0x0FF, since 0x080 was taken as Sync above.
        return {MessageType::Emcy, node(cob_id - 0x080)};
    }
    if (cob_id <= 0x57F) {
        // This range, 0x100 to 0x57F, keeps the node in the low seven bits: 0x1A5 & 0x7F is 0x25,
        // node 37.
        return {MessageType::Pdo, node(cob_id & 0x7F)};
    }
    if (cob_id <= 0x5FF) {
        return {MessageType::SdoTx, node(cob_id - 0x580)};
    }
    if (cob_id <= 0x67F) {
        return {MessageType::SdoRx, node(cob_id - 0x600)};
    }
    if (cob_id <= 0x6FF) {
        return {MessageType::Unknown, std::nullopt};
    }
    if (cob_id <= 0x77F) {
        return {MessageType::Heartbeat, node(cob_id - 0x700)};
    }
    if (cob_id <= 0x7FF) {
        return {MessageType::Lss, std::nullopt};
    }
    // Only COB-IDs above 0x7FF get here, and a received 11-bit identifier never has one.
    return {MessageType::Unknown, std::nullopt};
}

}  // namespace

RxMessageParsed RxMessageParsed::make(RxMessage msg) {
    const Classified classified = classify(msg.cob_id);
    return RxMessageParsed{msg, classified.node_id, classified.kind};
}

std::string to_string(const RxMessageParsed& parsed) {
    const std::string node_id =
        parsed.node_id ? "Some(" + std::to_string(*parsed.node_id) + ")" : "None";
    return "RxMessageParsed { msg: " + to_string(parsed.msg) + ", node_id: " + node_id +
           ", kind: " + to_string(parsed.kind) + " }";
}

}  // namespace kiv
