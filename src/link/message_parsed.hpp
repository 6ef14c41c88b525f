#pragma once
// A received message classified by its COB-ID into a CANopen message type and a node id. The SDO
// exchange picks its answers with it.
#include <cstdint>
#include <optional>
#include <string>

#include "link/message.hpp"

namespace kiv {

enum class MessageType : uint8_t {
    SdoTx,
    SdoRx,
    Pdo,
    Sync,
    Nmt,
    Lss,
    Heartbeat,
    Emcy,
    Unknown,
};

// The member's name, e.g. "SdoTx".
std::string to_string(MessageType kind);

struct RxMessageParsed {
    RxMessage msg;
    std::optional<uint8_t> node_id;  // absent for the types that name no node
    MessageType kind = MessageType::Unknown;

    // Classifies by COB-ID; every 16-bit value yields a type, so this never fails.
    static RxMessageParsed make(RxMessage msg);

    friend bool operator==(const RxMessageParsed&, const RxMessageParsed&) = default;
};

// "RxMessageParsed { msg: RxMessage { .. }, node_id: Some(5), kind: SdoTx }"
std::string to_string(const RxMessageParsed& parsed);

}  // namespace kiv
