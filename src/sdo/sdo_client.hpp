#pragma once
// The SDO client of one remote node, the table of clients every CanOpenInterface carries, and the
// request-answer exchange every SDO transfer step rests on.
//
// Every method takes the client for its exclusive use: the caller holds the client's mutex for a
// whole transfer, e.g.
//     auto guard = co_await interface.sdo_clients().at(node)->lock();
//     auto value = co_await guard->upload(0x1008, 0);
#include "link/co_result.hpp"
#include "link/interface.hpp"
#include "rt/duration.hpp"
#include "rt/mutex.hpp"
#include "sdo/request.hpp"
#include "sdo/response.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kiv {

class SdoClient {
  public:
    using SdoRequest = proto::sdo::SdoRequest;
    using SdoResponse = proto::sdo::SdoResponse;

    SdoClient(CanOpenInterface interface, std::uint8_t node_id)
        : interface(std::move(interface)), node_id(node_id) {}

    // Three limits at once: room in the transmit queue, an attempt's deadline counted from the
    // queuing, and each single receive.
    std::chrono::nanoseconds timeout{std::chrono::milliseconds(20)};
    CanOpenInterface interface;  // the client's own copy: its sender and its subscription
    std::uint32_t retries = 3;   // attempts per request
    std::uint8_t node_id;

    // ---- Exchange -------------------------------------------------------------------------

    // One attempt: drops every frame waiting in the subscription, queues the request on
    // 0x600 + node id, and takes the first frame from 0x580 + node id received after the
    // request itself has come back (the same 8 bytes on 0x600 + node id, which the link
    // receives as it receives every frame it sends), parsed as an answer of any kind. Frames
    // from the node received before that answered something earlier and are dropped. On a link
    // that does not receive its own frames (local loopback off) no attempt gets an answer.
    // TxPackerTimeout: no room in the queue within `timeout`, queue closed, or a Ctrl-C
    // (one listener for the whole attempt). Timeout: no message at all within one receive of
    // `timeout`. SdoRetryError(retries): the deadline (`timeout` after queuing) passed while
    // other messages came, or the subscription closed (the attempt waits out its deadline).
    // Binrw: the answer did not parse.
    asio::awaitable<CoResult<SdoResponse>> send_and_wait(const SdoRequest& request);

    // Up to `retries` attempts, one right after the other; the first answer, or the last
    // attempt's error.
    asio::awaitable<CoResult<SdoResponse>> retry_send_and_wait(SdoRequest request);

    // ---- Transfers ------------------------------------------------------------------------
    // An answer of the wrong kind, an abort included, ends a transfer with SdoWrongAnswer, as
    // does an initiate answer for another entry or a segment answer with the wrong toggle bit
    // (a late answer to an earlier request must not pass for this one's). Nothing is sent after
    // a failure.

    // Reads entry (index, subindex): expedited or segmented, as the server chooses.
    asio::awaitable<CoResult<std::vector<std::uint8_t>>> upload(std::uint16_t index,
                                                                std::uint8_t subindex);

    // Writes entry (index, subindex): expedited for 1 to 4 bytes, segmented for more.
    // Throws kiv::Abort("wrong size") for empty data, before anything is sent.
    asio::awaitable<CoResult<void>> download(std::uint16_t index, std::uint8_t subindex,
                                             std::vector<std::uint8_t> data);
    asio::awaitable<CoResult<void>> download_expedited(std::uint16_t index, std::uint8_t subindex,
                                                       std::vector<std::uint8_t> data);
    asio::awaitable<CoResult<void>> download_segmented(std::uint16_t index, std::uint8_t subindex,
                                                       std::vector<std::uint8_t> data);

  private:
    // The rest of an upload once the server has announced `size` bytes.
    asio::awaitable<CoResult<std::vector<std::uint8_t>>> upload_segments(std::uint32_t size);
};

// A client behind its mutex, as the interface handle's table holds it.
class LockedSdoClient : public rt::Mutex<SdoClient> {
  public:
    using rt::Mutex<SdoClient>::Mutex;
};

// Adds the clients of the nodes 1 to 127 (every CANopen node id) to `interface`'s table, each with
// a clone of its own.
void create_all_clients(CanOpenInterface& interface);

}  // namespace kiv
