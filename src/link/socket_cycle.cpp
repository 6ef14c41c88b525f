#include "link/socket_cycle.hpp"

#include "rt/blocking.hpp"

#include <system_error>

namespace kiv {

namespace {

// The reactor refuses a descriptor only for lack of resources; that must end the cycle, not
// the task.
platform::Result<std::unique_ptr<rt::Descriptor>> register_descriptor(int fd) {
    try {
        return std::make_unique<rt::Descriptor>(fd);
    } catch (const std::system_error& e) {
        return platform::OsError{e.code().value()};
    }
}

}  // namespace

asio::awaitable<platform::Result<CycleSocket>> open_cycle_socket(SharedConnection connection,
                                                                 platform::CanSocket::Role role) {
    auto guard = co_await connection->lock();
    // Opening binds, which may wait for the kernel's rtnl lock: not on a worker. (A named
    // call: g++ 12 destroys a lambda temporary handed to a coroutine inside co_await twice.)
    auto open = [network = guard->network, name = guard->name, role] {
        return platform::CanSocket::open(network, name, role);
    };
    auto opened = co_await rt::run_blocking(std::move(open));
    if (!opened) {
        co_return opened.error();
    }
    CycleSocket cycle{std::move(opened).value(), nullptr};
    auto registered = register_descriptor(cycle.socket.fd());
    if (!registered) {
        co_return registered.error();
    }
    cycle.readiness = std::move(registered).value();
    co_return cycle;
}

}  // namespace kiv
