#pragma once
// The bodies of KivCO's awaitable methods: what runs on the runtime once the method has taken
// its arguments on the calling thread. A failure of the link aborts the body (TaskAborted) with
// kUnwrapErr followed by the error; an SDO transfer's error fails the future with RuntimeError
// and the error's text.
#include "link/interface.hpp"
#include "nmt_sync/nmt.hpp"
#include "platform/can_network.hpp"
#include "py/bridge.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::python {

inline constexpr const char* kUnwrapErr = "called `Result::unwrap()` on an `Err` value: ";
inline constexpr const char* kUnwrapNone = "called `Option::unwrap()` on a `None` value";

using SharedSdoClient = std::shared_ptr<LockedSdoClient>;

// Starts the link on `network`, and the SYNC and NMT producers on it; after a short settling
// wait, the result is the new KivCO.
Body start_body(std::string name, std::optional<std::uint32_t> bitrate,
                platform::CanNetwork network);

// Queues `packet` for the transmit task, waiting at most the send timeout for room.
Body send_body(TxQueueSender tx, TxPacket packet);

Body nmt_send_body(CanOpenInterface interface, NmtCmd cmd, std::uint8_t node_id);

Body sync_send_body(CanOpenInterface interface);

// A transfer holds the node's client for its whole exchange: transfers to one node queue.
// The upload's result is the data as bytes.
Body sdo_upload_body(SharedSdoClient client, std::uint16_t index, std::uint8_t subindex);
Body sdo_download_body(SharedSdoClient client, std::uint16_t index, std::uint8_t subindex,
                       std::vector<std::uint8_t> data);

}  // namespace kiv::python
