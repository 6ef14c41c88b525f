/*
 * Copies the network handle for each component and queues outgoing packets, reporting a refused
 * send as TxPackerTimeout.
 */
#include "link/interface.hpp"

namespace kiv {

CanOpenInterface::CanOpenInterface(SharedConnection connection, TxQueueSender tx, RxSubscription rx)
    : connection_(std::move(connection)), tx_(std::move(tx)), rx_(std::move(rx)) {}

CanOpenInterface CanOpenInterface::clone() const {
    // The copy gets a fresh subscription rather than a shared one, so it reads on its own; the
    // copied table shares the same client pointers.
    CanOpenInterface copy(connection_, tx_, rx_.resubscribe());
    copy.sdo_clients_ = sdo_clients_;
    return copy;
}

asio::awaitable<CoResult<void>> CanOpenInterface::send(TxPacket packet,
                                                       std::chrono::nanoseconds limit) {
    auto refused = co_await tx_.send_timeout(std::move(packet), limit);
    if (refused) {
        co_return CoError::tx_packer_timeout();
    }
    co_return CoResult<void>();
}

}  // namespace kiv
