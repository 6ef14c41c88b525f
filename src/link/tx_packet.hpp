#pragma once
// The packets every producer queues for the transmit task.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiv {

// One frame to send. The data may have any length here; the transmit task sends only packets
// that fit a classic frame.
struct TxPacket {
    uint16_t cob_id = 0;
    std::vector<uint8_t> data;

    // A packet with the COB-ID and a copy of the bytes. Nothing is checked, so it cannot fail.
    static TxPacket make(uint16_t cob_id, std::span<const uint8_t> data);

    friend bool operator==(const TxPacket&, const TxPacket&) = default;
};

// "TxPacket { cob_id: 1538, data: [64, 0, 16, 0, 0, 0, 0, 0] }"
std::string to_string(const TxPacket& packet);

}  // namespace kiv
