#include "sdo/sdo_client.hpp"

#include "link/message_parsed.hpp"
#include "rt/ctrl_c.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"

#include <utility>
#include <variant>

namespace kiv {

using proto::sdo::SdoRequest;
using proto::sdo::SdoResponse;

namespace {

constexpr std::uint16_t kRequestCobBase = 0x600;

}  // namespace

// ---- Exchange ---------------------------------------------------------------------------------

asio::awaitable<CoResult<SdoResponse>> SdoClient::send_and_wait(const SdoRequest& request) {
    TxPacket packet;
    {
        std::vector<std::uint8_t> bytes;
        request.write_options(bytes);
        packet = TxPacket::make(static_cast<std::uint16_t>(kRequestCobBase | node_id), bytes);
    }

    // Whatever waits now came before this request: a late answer to an earlier attempt or
    // request, or a stray frame. Taken, it would answer this request in its place and leave
    // every later exchange one answer behind.
    interface.rx().discard_waiting();

    {
        rt::CtrlC interrupted;
        rt::QueueSender<TxPacket>::Slot room(interface.tx(), packet);
        rt::Sleep limit(timeout);
        const std::size_t won = co_await rt::select(interrupted, room, limit);
        if (won != 1 || !room.sent()) {
            co_return CoError::tx_packer_timeout();
        }
    }

    // The deadline counts from the queuing, not from the transmission.
    const auto start = rt::Clock::now();
    for (;;) {
        if (rt::Clock::now() - start >= timeout) {
            co_return CoError::sdo_retry_error(retries);
        }
        rt::CtrlC interrupted;
        auto next = interface.rx().next();
        rt::Sleep limit(timeout);
        const std::size_t won = co_await rt::select(interrupted, next, limit);
        if (won == 0) {
            co_return CoError::tx_packer_timeout();
        }
        if (won == 2) {
            co_return CoError::timeout();
        }
        const auto* message = std::get_if<RxMessage>(&next.value());
        if (message == nullptr) {
            continue;  // lagged (reading on from the oldest frame held) or closed
        }
        const auto parsed = RxMessageParsed::make(*message);
        if (parsed.kind != MessageType::SdoTx || parsed.node_id != node_id) {
            continue;
        }
        // The whole 8 bytes: a short frame's missing bytes read as zero.
        auto answer = SdoResponse::read(message->data);
        if (!answer) {
            co_return CoError::binrw(std::move(answer.error()));
        }
        co_return std::move(answer.value());
    }
}

asio::awaitable<CoResult<SdoResponse>> SdoClient::retry_send_and_wait(SdoRequest request) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto outcome = co_await send_and_wait(request);
        if (outcome || attempt >= retries) {
            co_return outcome;
        }
    }
}

// ---- Table ------------------------------------------------------------------------------------

void create_all_clients(CanOpenInterface& interface) {
    for (unsigned node = 2; node <= 127; ++node) {
        const auto node_id = static_cast<std::uint8_t>(node);
        auto client = std::make_shared<LockedSdoClient>(interface.clone(), node_id);
        interface.sdo_clients().emplace(node_id, std::move(client));
    }
}

}  // namespace kiv
