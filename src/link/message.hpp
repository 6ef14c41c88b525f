#pragma once
// One received classic CAN data frame, as the receive task broadcasts it to every subscriber.
#include <array>
#include <cstdint>
#include <string>

namespace kiv {

struct RxMessage {
    uint16_t cob_id = 0;            // 11-bit identifier, 0x000 to 0x7FF
    std::array<uint8_t, 8> data{};  // the frame's bytes, zero-filled up to 8
    uint8_t len = 0;                // data length code as received, 0 to 8

    friend bool operator==(const RxMessage&, const RxMessage&) = default;
};

// "RxMessage { cob_id: 1408, data: [0, 0, 0, 0, 0, 0, 0, 0], len: 8 }"
std::string to_string(const RxMessage& message);

}  // namespace kiv
