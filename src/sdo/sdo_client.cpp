#include "sdo/sdo_client.hpp"

#include "link/message_parsed.hpp"
#include "rt/ctrl_c.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace kiv {

using proto::sdo::SdoRequest;
using proto::sdo::SdoResponse;

// ---- Exchange ---------------------------------------------------------------------------------

namespace {

constexpr std::uint16_t kRequestCobBase = 0x600;

// The request as the link receives it back: the link receives every frame it sends (the local
// loopback).
RxMessage as_received(const TxPacket& request) {
    RxMessage message;
    message.cob_id = request.cob_id;
    message.len = static_cast<std::uint8_t>(request.data.size());
    std::copy(request.data.begin(), request.data.end(), message.data.begin());
    return message;
}

// Queues `packet` unless a Ctrl-C comes first; waits at most `limit` for room. Tells whether it
// was queued.
asio::awaitable<bool> queue_request(TxQueueSender& tx, TxPacket& packet, rt::CtrlC& interrupted,
                                    rt::Clock::duration limit) {
    const rt::SendEnd end = co_await rt::send_within(tx, packet, limit, &interrupted);
    co_return end == rt::SendEnd::Sent;
}

// Waits until `deadline` or a Ctrl-C; tells whether the Ctrl-C came first.
asio::awaitable<bool> interrupted_before(rt::Clock::time_point deadline, rt::CtrlC& interrupted) {
    auto end = rt::Sleep::until(deadline);
    co_await rt::select(interrupted, end);
    co_return interrupted.won();
}

}  // namespace

asio::awaitable<CoResult<SdoResponse>> SdoClient::send_and_wait(const SdoRequest& request) {
    TxPacket packet;
    {
        std::vector<std::uint8_t> bytes;
        request.write_options(bytes);
        packet = TxPacket::make(static_cast<std::uint16_t>(kRequestCobBase | node_id), bytes);
    }
    const RxMessage own_request = as_received(packet);
    // One listener for the whole attempt, so a SIGINT between two waits still ends it.
    rt::CtrlC interrupted;

    // Whatever waits now came before this request; an earlier copy of the same request among it
    // would pass for this one's.
    interface.rx().discard_waiting();
    if (!co_await queue_request(interface.tx(), packet, interrupted, timeout)) {
        co_return CoError::tx_packer_timeout();
    }

    // The deadline counts from the queuing, not from the transmission.
    const auto deadline = rt::Clock::now() + timeout;
    // An answer counts only after the request itself has come back: a frame from the node that
    // is received before it (still in the socket when the request went out, or on its way
    // through the receive task) answered something earlier, since the loopback hands the
    // request to the link before any node can have read it.
    bool request_seen = false;
    for (;;) {
        if (rt::Clock::now() >= deadline) {
            co_return CoError::sdo_retry_error(retries);
        }
        auto next = interface.rx().next();
        rt::Sleep limit(timeout);
        co_await rt::select(interrupted, next, limit);
        if (interrupted.won()) {
            co_return CoError::tx_packer_timeout();
        }
        if (limit.won()) {
            co_return CoError::timeout();
        }
        if (std::holds_alternative<rt::Closed>(next.value())) {
            // Nothing comes any more: the attempt ends at its deadline, or at a Ctrl-C.
            if (co_await interrupted_before(deadline, interrupted)) {
                co_return CoError::tx_packer_timeout();
            }
            co_return CoError::sdo_retry_error(retries);
        }
        const auto* message = std::get_if<RxMessage>(&next.value());
        if (message == nullptr) {
            // Lagged: reading on from the oldest frame held. When the request was among the
            // frames missed, no answer can be told from an earlier one, and the attempt ends
            // without one.
            continue;
        }
        if (!request_seen) {
            request_seen = *message == own_request;
            continue;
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
    for (unsigned node = 1; node <= 127; ++node) {
        const auto node_id = static_cast<std::uint8_t>(node);
        auto client = std::make_shared<LockedSdoClient>(interface.clone(), node_id);
        interface.sdo_clients().emplace(node_id, std::move(client));
    }
}

}  // namespace kiv
