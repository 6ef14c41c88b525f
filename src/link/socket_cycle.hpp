#pragma once
// What the receive and transmit tasks' socket cycles share: opening the cycle's socket under the
// connection record's lock, and running cycle after cycle with the retry wait between them.
#include "link/error.hpp"
#include "link/interface.hpp"
#include "link/retry_wait.hpp"
#include "platform/can_socket.hpp"
#include "rt/descriptor.hpp"
#include "rt/runtime.hpp"

#include <memory>

namespace kiv {

// A link task's body: socket cycles of `task` (its try_run()), each followed by the retry wait,
// until a Ctrl-C ends a wait. Why a cycle ended does not matter: every end leads to the same
// pause. `task` lives in the calling coroutine's frame.
template <typename Task>
asio::awaitable<void> run_cycles(Task& task) {
    for (;;) {
        const CoError ended = co_await task.try_run();
        static_cast<void>(ended);
        if (co_await retry_wait() == RetryWaitEnd::CtrlC) {
            co_return;
        }
    }
}

// The socket of one cycle, registered with the runtime for readiness waits.
struct CycleSocket {
    platform::CanSocket socket;
    // Declared after the socket, so the registration goes before the descriptor is closed.
    std::unique_ptr<rt::Descriptor> readiness;
};

// Opens a socket on the interface the connection record names (on the link's network, on the
// blocking pool) and registers it with the runtime, holding the record's lock for the whole
// opening (so no socket opens while the monitor changes the bit rate). A failed registration
// fails the opening like a failed bind.
asio::awaitable<platform::Result<CycleSocket>> open_cycle_socket(SharedConnection connection,
                                                                 platform::CanSocket::Role role);

}  // namespace kiv
