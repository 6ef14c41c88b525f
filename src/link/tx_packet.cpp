/*
 * Builds transmit packets from a copy of the caller's bytes and renders them as debug text, with
 * the COB-ID in decimal.
 */
#include "link/tx_packet.hpp"

#include "base/text_form.hpp"

namespace kiv {

TxPacket TxPacket::make(uint16_t cob_id, std::span<const uint8_t> data) {
    return TxPacket{cob_id, std::vector<uint8_t>(data.begin(), data.end())};
}

std::string to_string(const TxPacket& packet) {
    return "TxPacket { cob_id: " + std::to_string(packet.cob_id) +
           ", data: " + text_form::bytes(packet.data) + " }";
}

}  // namespace kiv
