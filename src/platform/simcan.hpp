#pragma once
// The simulated CAN network ("simcan"): a directory that stands in for SocketCAN and rtnetlink
// on machines without them. Its layout is an external interface other processes follow too:
//
//   <dir>/.ifindex       decimal index of the next interface created (absent: 1), under flock
//   <dir>/NAME/link      "index=<n> up=<0|1> bitrate=<n|-> state=<name|-> readonly=<0|1>
//                        fail=<errno>\n"; the interface exists while this file exists
//   <dir>/NAME/lock      flock held by every read-modify-write of `link` (replaced by rename)
//   <dir>/NAME/ep-<pid>-<n>  one AF_UNIX datagram socket per receiving CAN socket; a datagram
//                        is one 16-byte struct can_frame in host byte order
#include <linux/can.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// A raw CAN socket on the simulated network. Receiving sockets bind an endpoint
// `ep-<pid>-<n>`; write-only ones bind none. Closing unlinks the endpoint if it is still ours.
class Socket {
  public:
    // ENODEV when the interface is absent, ENAMETOOLONG when the endpoint path does not fit a
    // Unix socket address.
    static Result<Socket> open(const std::string& dir, const std::string& name, bool receive);

    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }

    // The next frame; EAGAIN when none is queued. Datagrams of another size than 16 bytes and
    // frames with the error flag are skipped.
    Result<can_frame> read();
    // How often try_write's caller retries full receivers.
    static constexpr std::chrono::microseconds kRetryInterval{500};

    // Delivers the frame to every other endpoint of the interface. A full receiver gets 100 ms
    // of patience, then is marked stuck and tried once per frame without waiting until it takes
    // one again. ENODEV when the interface is gone (or re-created), ENETDOWN while it is down.
    // Blocks for the patience: for tools and threads of their own.
    Result<void> write(const can_frame& frame);
    // The same without blocking: EAGAIN while full receivers still wait for the frame (it is
    // kept here). Call again with the same frame every kRetryInterval: each call retries only
    // those receivers, until they have taken it or the 100 ms have passed (then success).
    Result<void> try_write(const can_frame& frame);

  private:
    Socket() = default;
    void close();
    enum class Delivery { Taken, Full, Gone };
    Delivery deliver(const std::string& path, const can_frame& frame);
    Result<void> start_frame(const can_frame& frame);
    Result<void> retry_full_receivers();

    // A frame that full receivers still wait for.
    struct Pending {
        can_frame frame;
        std::vector<std::string> waiting;
        std::chrono::steady_clock::time_point deadline;
    };

    int fd_ = -1;
    std::string dir_;
    std::string name_;
    std::uint32_t index_ = 0;
    std::string endpoint_;
    // The endpoint file's identity, so closing never unlinks a successor's endpoint.
    dev_t endpoint_dev_ = 0;
    ino_t endpoint_ino_ = 0;
    std::set<std::string> stuck_;
    std::optional<Pending> pending_;
};

}  // namespace kiv::platform::simcan
