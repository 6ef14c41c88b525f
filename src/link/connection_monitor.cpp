#include "link/connection_monitor.hpp"

#include "base/console.hpp"
#include "link/retry_wait.hpp"
#include "rt/blocking.hpp"
#include "rt/ctrl_c.hpp"

namespace kiv {
namespace {

struct Wanted {
    std::string name;
    std::optional<std::uint32_t> bitrate;
    platform::CanNetwork network;
};

asio::awaitable<Wanted> read_connection(const SharedConnection& connection) {
    auto guard = co_await connection->lock();
    co_return Wanted{guard->name, guard->bitrate, guard->network};
}

// One link-control request, on the blocking pool: an exchange may wait up to a second for its
// answer, and the worker it held would be missed by every other task's timers. The request
// gets its own copy of the interface handle (copies share the handle's netlink socket).
template <typename Method, typename... Args>
auto request(const platform::CanInterface& can, Method method, Args... args) {
    return rt::run_blocking([can, method, args...] { return (can.*method)(args...); });
}

// A listener reports only later signals, so this ends the monitor only when listening failed.
bool ctrl_c_unavailable() {
    rt::CtrlC listener;
    return listener.poll();
}

// The set-up must change the bit rate when one is wanted and the interface reports another or
// none; an unreadable bit rate is left alone.
asio::awaitable<bool> bit_rate_needs_change(const platform::CanInterface& can,
                                            std::uint32_t wanted) {
    auto current = co_await request(can, &platform::CanInterface::bit_rate);
    co_return current&& current.value() != wanted;
}

void print_failure(const char* prefix, const platform::Result<void>& result) {
    if (!result) {
        print_stdout_line(prefix + platform::to_string(result.error()));
    }
}

enum class ChecksEnd { QueryFailed, CtrlC };

// Checks the state every 100 ms until a query fails or a Ctrl-C ends a pause. One call on the
// blocking pool holds the whole series, pauses included: the thread that queries is the one that
// waits, so an idle link wakes that one thread per check and the runtime's worker not at all.
ChecksEnd check_state(const platform::CanInterface& can) {
    while (can.state()) {
        if (retry_wait_blocking() == RetryWaitEnd::CtrlC) {
            return ChecksEnd::CtrlC;
        }
    }
    return ChecksEnd::QueryFailed;
}

void notify_link_tasks(const ConnectionMonitor& monitor) {
    monitor.tx_reconnect->notify_one();
    monitor.rx_reconnect->notify_one();
}

}  // namespace

std::string state_result_text(const platform::Result<std::optional<platform::CanState>>& result) {
    if (!result) {
        return "Err(" + platform::to_string(result.error()) + ")";
    }
    if (!result.value()) {
        return "Ok(None)";
    }
    return "Ok(Some(" + platform::to_string(*result.value()) + "))";
}

asio::awaitable<void> ConnectionMonitor::interface_setup(const platform::CanInterface& can) {
    {
        auto connection = co_await interface.connection()->lock();
        if (connection->bitrate && co_await bit_rate_needs_change(can, *connection->bitrate)) {
            const std::uint32_t wanted = *connection->bitrate;
            print_failure("INTERFACE DOWN ",
                          co_await request(can, &platform::CanInterface::bring_down));
            can_bittiming timing{};
            timing.bitrate = wanted;
            timing.sample_point = kSamplePoint;
            print_failure("INTERFACE BITRATE ",
                          co_await request(can, &platform::CanInterface::set_bit_timing, timing));
            print_stdout_line("INTERFACE set bitrate " + std::to_string(wanted));
        }
    }
    print_failure("INTERFACE UP ", co_await request(can, &platform::CanInterface::bring_up));
    print_stdout_line("INTERFACE set UP");
}

asio::awaitable<void> ConnectionMonitor::run(ConnectionMonitor monitor) {
    for (;;) {
        if (ctrl_c_unavailable()) {
            co_return;
        }
        const Wanted wanted = co_await read_connection(monitor.interface.connection());
        auto lookup = [wanted] {
            return platform::CanInterface::open(wanted.network, wanted.name);
        };
        auto opened = co_await rt::run_blocking(std::move(lookup));
        if (!opened) {
            if (co_await retry_wait() == RetryWaitEnd::CtrlC) {
                co_return;
            }
            continue;
        }
        const platform::CanInterface& can = opened.value();
        print_stdout_line("INTERFACE connected");
        co_await monitor.interface_setup(can);
        notify_link_tasks(monitor);
        auto checks = [can] { return check_state(can); };
        if (co_await rt::run_blocking(std::move(checks)) == ChecksEnd::CtrlC) {
            co_return;
        }
        // The line shows a second query, not the failure that ended the checks: it tells
        // whether the failure lasts (the interface has gone) or was passing.
        print_stdout_line("STATE ERROR -> reconnect: " +
                          state_result_text(co_await request(can, &platform::CanInterface::state)));
        notify_link_tasks(monitor);
        // Paced like the other retries, so a link whose state keeps failing never spins.
        if (co_await retry_wait() == RetryWaitEnd::CtrlC) {
            co_return;
        }
    }
}

}  // namespace kiv
