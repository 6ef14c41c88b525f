#include "link/transmitter.hpp"

#include "link/interface.hpp"
#include "link/socket_cycle.hpp"
#include "rt/ctrl_c.hpp"
#include "rt/descriptor.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace kiv {

namespace {

constexpr std::uint16_t kFirstInvalidCobId = 0x800;

// On the simulated network a full receiver is most often this link's own receive task, which
// runs on the same worker and cannot read while this task writes: so a write that finds a
// receiver full first lets the worker's other work run this many times (the receive task's
// readiness is seen at the next pass) before it sleeps for the socket's retry interval.
constexpr int kTurnsBeforeRetryWait = 4;

asio::awaitable<void> let_others_run() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Writes one frame, waiting while the socket would block: for writability, or (a simulated
// socket whose receivers are full) for the others on the worker and then a short timer, never
// holding the worker. The wait watches neither the reconnect notice nor Ctrl-C: a frame taken
// from the queue is written or lost.
asio::awaitable<platform::Result<void>> write_frame(platform::CanSocket& socket,
                                                    rt::Descriptor& descriptor,
                                                    const can_frame& frame) {
    for (int turns = 0;; ++turns) {
        auto written = socket.try_write(frame);
        if (written || written.error().code != EAGAIN) {
            co_return written;
        }
        if (const auto interval = socket.write_retry_interval()) {
            if (turns < kTurnsBeforeRetryWait) {
                co_await let_others_run();
            } else {
                co_await rt::sleep_for(*interval);
            }
        } else {
            co_await descriptor.wait_writable();
        }
    }
}

}  // namespace

std::optional<can_frame> build_frame(const TxPacket& packet) {
    if (packet.data.size() > CAN_MAX_DLEN) {
        return std::nullopt;
    }
    can_frame frame{};
    frame.can_id = packet.cob_id;
    frame.len = static_cast<std::uint8_t>(packet.data.size());
    std::copy(packet.data.begin(), packet.data.end(), frame.data);
    return frame;
}

asio::awaitable<void> Transmitter::run(Transmitter transmitter) {
    co_await run_cycles(transmitter);
    // Ended by a Ctrl-C: dropping `transmitter` closes the queue.
}

asio::awaitable<CoError> Transmitter::try_run() {
    auto opened = co_await open_cycle_socket(connection, platform::CanSocket::Role::WriteOnly);
    if (!opened) {
        co_return CoError::io(opened.error());
    }
    CycleSocket cycle = std::move(opened).value();
    // Each turn listens for a Ctrl-C from its own start; the listener is renewed rather than
    // made anew, which would cost a look at the signal handler per packet.
    rt::CtrlC ctrl_c;
    for (;;) {
        auto next = rx.next();
        auto notice = reconnect->notified();
        ctrl_c.renew();
        co_await rt::select(next, notice, ctrl_c);
        if (!next.won()) {
            co_return CoError::close();
        }
        TxPacket packet = std::move(next.value());
        if (packet.cob_id >= kFirstInvalidCobId) {
            continue;  // not an 11-bit identifier: dropped without ending the cycle
        }
        auto frame = build_frame(packet);
        if (!frame) {
            co_return CoError::frame_error("more than 8 data bytes for a classic frame");
        }
        auto written = co_await write_frame(cycle.socket, *cycle.readiness, *frame);
        if (!written) {
            co_return CoError::io(written.error());
        }
    }
}

}  // namespace kiv
