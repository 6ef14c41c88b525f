#pragma once
// A fresh simulated CAN network per test: a short temporary directory under /tmp, selected
// through KIV_CANOPEN_SIMCAN, with interface "can0" (up), all removed afterwards. Plus helpers to
// join the network as a peer and to read frames with a time limit.
#include <linux/can.h>
#include <poll.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/can_socket.hpp"
#include "platform/simcan_link.hpp"

namespace kiv::test {

// Adds interface `name` to the simulated network in `dir`, failing the test when it cannot.
inline platform::simcan::Link add_sim_interface(const std::string& dir, const std::string& name,
                                                bool up) {
    auto link = platform::simcan::add_interface(dir, name, up);
    if (!link) {
        throw std::runtime_error("cannot add " + name + ": " + to_string(link.error()));
    }
    return link.value();
}

// Owns one simulated network for its lifetime and points KIV_CANOPEN_SIMCAN at it; the previous
// value of the variable is restored when it goes.
class ScopedSimNet {
  public:
    explicit ScopedSimNet(const std::string& first_interface = "can0") {
        char pattern[] = "/tmp/kivsim-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        if (const char* previous = ::getenv(platform::simcan::kEnvironmentVariable)) {
            previous_ = previous;
        }
        ::setenv(platform::simcan::kEnvironmentVariable, dir_.c_str(), 1);
        if (!first_interface.empty()) {
            add(first_interface);
        }
    }
    ~ScopedSimNet() {
        if (previous_) {
            ::setenv(platform::simcan::kEnvironmentVariable, previous_->c_str(), 1);
        } else {
            ::unsetenv(platform::simcan::kEnvironmentVariable);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScopedSimNet(const ScopedSimNet&) = delete;
    ScopedSimNet& operator=(const ScopedSimNet&) = delete;

    const std::string& dir() const { return dir_; }
    platform::CanNetwork network() const { return platform::CanNetwork::simulated(dir_); }

    platform::simcan::Link add(const std::string& name, bool up = true) {
        return add_sim_interface(dir_, name, up);
    }

  private:
    std::string dir_;
    std::optional<std::string> previous_;
};

// The gtest fixture form: `net` is ready in every test of a fixture derived from this.
class SimNetTest : public ::testing::Test {
  protected:
    ScopedSimNet net;
};

// A receiving socket on the network (by default the one KIV_CANOPEN_SIMCAN names), failing the
// test when it cannot be opened.
inline platform::CanSocket open_peer(
    const std::string& name = "can0",
    const platform::CanNetwork& network = platform::CanNetwork::from_environment()) {
    auto socket = platform::CanSocket::open(network, name, platform::CanSocket::Role::ReadWrite);
    if (!socket) {
        throw std::runtime_error("cannot open a peer on " + name + ": " +
                                 to_string(socket.error()));
    }
    return std::move(socket).value();
}

// The next frame on `socket`, waiting up to `limit`; none when nothing came.
inline std::optional<can_frame> read_frame(
    platform::CanSocket& socket,
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto frame = socket.read();
        if (frame) {
            return frame.value();
        }
        if (frame.error().code != EAGAIN) {
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd readable{socket.fd(), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()));
    }
}

// A classic frame with identifier `id` (flags included) and the given data bytes.
inline can_frame make_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data = {}) {
    can_frame frame{};
    frame.can_id = id;
    for (std::uint8_t byte : data) {
        frame.data[frame.len++] = byte;
    }
    return frame;
}

inline bool same_frame(const can_frame& a, const can_frame& b) {
    return a.can_id == b.can_id && a.len == b.len && std::equal(a.data, a.data + a.len, b.data);
}

}  // namespace kiv::test
