#pragma once
// The simulated CAN network ("simcan"): a directory that stands in for SocketCAN and rtnetlink
// on machines without them. Its layout is an external interface other processes follow too:
//
//   <dir>/.ifindex       decimal index of the next interface created (absent: 1), under flock
//   <dir>/NAME/link      "index=<n> up=<0|1> bitrate=<n|-> state=<name|-> readonly=<0|1>
//                        fail=<errno>\n"; the interface exists while this file exists
//   <dir>/NAME/lock      flock held by every read-modify-write of `link` (replaced by rename)
//
// Receiving sockets add their endpoints to an interface's directory (platform/simcan_socket.hpp).
// Here: the `link` record, the administration of interfaces and the link-control requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/can_interface.hpp"
#include "platform/result.hpp"

namespace kiv::platform::simcan {

// The variable that selects the simulated network, and its root directory.
inline constexpr const char* kEnvironmentVariable = "KIV_CANOPEN_SIMCAN";

// The root directory named by KIV_CANOPEN_SIMCAN, read now; none when the variable is unset or
// empty, meaning the real SocketCAN. Read it on a thread that starts something (a link, a tool),
// never on the runtime's workers.
std::optional<std::string> directory_from_env();

// The contents of an interface's `link` file.
struct Link {
    std::uint32_t index = 0;
    bool up = false;
    std::optional<std::uint32_t> bitrate;
    std::optional<CanState> state;
    bool readonly = false;
    int fail = 0;

    friend bool operator==(const Link&, const Link&) = default;
};

// The line as written to `link`, without the newline.
std::string to_string(const Link& link);
// Reads a `link` line: fields in any order, unknown keys ignored, `index` required; none when a
// known field has a bad value or `index` is missing.
std::optional<Link> parse_link(std::string_view line);

// 1 to 15 bytes, no '/', not "." or "..".
bool valid_interface_name(std::string_view name);

// Administration, as the command-line tool and tests use it. None of these is subject to the
// `readonly` and `fail` fields: those only affect the link-control requests below.

// Creates interface `name` (up or down, no bit rate, state ErrorActive) with the next index;
// creates `dir` itself when missing. EEXIST when it exists, EINVAL for a bad name.
Result<Link> add_interface(const std::string& dir, const std::string& name, bool up = true);
// Deletes the interface: `link` first, then everything else. ENODEV when absent.
Result<void> delete_interface(const std::string& dir, const std::string& name);
// ENODEV when absent, EIO when `link` cannot be parsed.
Result<Link> read_link(const std::string& dir, const std::string& name);
Result<void> set_up(const std::string& dir, const std::string& name, bool up);
Result<void> set_bitrate(const std::string& dir, const std::string& name,
                         std::optional<std::uint32_t> bitrate);
Result<void> set_state(const std::string& dir, const std::string& name,
                       std::optional<CanState> state);
Result<void> set_readonly(const std::string& dir, const std::string& name, bool readonly);
Result<void> set_fail(const std::string& dir, const std::string& name, int error);

// The link-control requests, with the kernel's error rules: ENODEV when the interface is absent
// or has another index than `index`, then the `fail` errno, then (changes only) EPERM when
// read-only, then (bit timing only) EBUSY while up.
Result<std::uint32_t> lookup_index(const std::string& dir, const std::string& name);
Result<std::optional<std::uint32_t>> bit_rate(const std::string& dir, const std::string& name,
                                              std::uint32_t index);
Result<void> change_up(const std::string& dir, const std::string& name, std::uint32_t index,
                       bool up);
Result<void> set_bit_timing(const std::string& dir, const std::string& name, std::uint32_t index,
                            const can_bittiming& timing);
Result<std::optional<CanState>> state(const std::string& dir, const std::string& name,
                                      std::uint32_t index);

}  // namespace kiv::platform::simcan
