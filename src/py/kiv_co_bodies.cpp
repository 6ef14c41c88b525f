/*
 * Runs KivCO's awaitable work as coroutines on the runtime, each ending in an Outcome: none, a
 * value, or an error. Values and errors are lambdas that build the Python object when called. Only
 * plain C++ data is captured: bytes, message text, the network's fields. SDO errors become
 * RuntimeError, while link failures throw Abort or, for a timed-out send, return the same
 * TaskAborted outcome without throwing.
 */
#include "py/kiv_co_bodies.hpp"

#include "base/abort.hpp"
#include "py/kiv_co.hpp"
#include "py/panic.hpp"
#include "rt/queue.hpp"
#include "rt/sleep.hpp"
#include "sdo/sdo_client.hpp"
#include "sdo/start.hpp"

#include <chrono>

namespace kiv::python {
namespace {

// What an Abort thrown by the body would deliver: the future fails with TaskAborted.
Outcome aborted(std::string message) {
    // The message is moved into the lambda; task_aborted builds the exception only when the error
    // is produced.
    return Outcome::error([message = std::move(message)] { return task_aborted(message); });
}

Outcome sdo_failure(const CoError& error) {
    // The error's text is taken now, on the runtime, and only the string is kept.
    return Outcome::error(
        [text = to_string(error)] { return py::handle(PyExc_RuntimeError)(text); });
}

}  // namespace

Body start_body(std::string name, std::optional<std::uint32_t> bitrate,
                platform::CanNetwork network) {
    auto [interface, handles] = canopen::start(std::move(name), bitrate, std::move(network));
    // The settling wait runs after the link starts and before the producers are started on it.
    co_await rt::sleep_for(std::chrono::milliseconds(100));
    auto fields = std::make_shared<KivCoFields>();
    fields->sync_server.emplace(sync::Server::start(interface.clone()));
    fields->nmt_server.emplace(nmt::Server::start(interface.clone()));
    fields->interface.emplace(std::move(interface));
    fields->handles.emplace(std::move(handles));
    // Each call of the lambda moves the shared fields' contents into a fresh KivCoFields, which
    // the new KivCO then owns.
    co_return Outcome::value(
        [fields] { return make_kivco(std::make_unique<KivCoFields>(std::move(*fields))); });
}

Body send_body(TxQueueSender tx, TxPacket packet) {
    const rt::SendEnd end = co_await rt::send_within(tx, packet, kSendTimeout);
    if (end == rt::SendEnd::Sent) {
        co_return Outcome::none();
    }
    // The abort's outcome without throwing it: in a burst thousands of sends may time out, and
    // each thrown exception would hold the worker that the sends still in time wait for.
    const bool closed = end == rt::SendEnd::Closed;
    // For a closed queue the message is kUnwrapErr followed by "Closed(..)" in quotes; for a send
    // still waiting when kSendTimeout ends, "Timeout(..)".
    co_return aborted(std::string(kUnwrapErr) + (closed ? "\"Closed(..)\"" : "\"Timeout(..)\""));
}

Body nmt_send_body(CanOpenInterface interface, NmtCmd cmd, std::uint8_t node_id) {
    auto result = co_await nmt::send_command(interface, cmd, node_id);
    if (!result) {
        // Unlike send_body, these failures are thrown, so the Abort delivers TaskAborted with the
        // error's text.
        throw Abort(kUnwrapErr + to_string(result.error()));
    }
    co_return Outcome::none();
}

Body sync_send_body(CanOpenInterface interface) {
    auto result = co_await sync::send_sync(interface);
    if (!result) {
        throw Abort(kUnwrapErr + to_string(result.error()));
    }
    co_return Outcome::none();
}

Body sdo_upload_body(SharedSdoClient client, std::uint16_t index, std::uint8_t subindex) {
    // The guard lives until the body returns, so the transfer and the building of its outcome
    // happen with the client held.
    auto guard = co_await client->lock();
    auto result = co_await guard->upload(index, subindex);
    if (!result) {
        co_return sdo_failure(result.error());
    }
    // The data is moved into the lambda and copied into a bytes object only when the value is
    // produced.
    co_return Outcome::value([data = std::move(result).value()] {
        return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
    });
}

Body sdo_download_body(SharedSdoClient client, std::uint16_t index, std::uint8_t subindex,
                       std::vector<std::uint8_t> data) {
    auto guard = co_await client->lock();
    auto result = co_await guard->download(index, subindex, std::move(data));
    if (!result) {
        co_return sdo_failure(result.error());
    }
    co_return Outcome::none();
}

}  // namespace kiv::python
