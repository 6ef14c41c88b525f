// simcan: manages the simulated CAN network (see platform/simcan_link.hpp for its layout) and
// dumps and sends frames on it in can-utils' ID#DATA notation.
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/simcan_link.hpp"
#include "platform/simcan_socket.hpp"

namespace simcan = kiv::platform::simcan;
using kiv::platform::OsError;
using kiv::platform::Result;

namespace {

// Shown on --help and after the message of every usage_error; bad_argument leaves it out.
constexpr const char* kUsage =
    "usage: simcan [--dir DIR] COMMAND NAME [ARG]\n"
    "\n"
    "Manages the simulated CAN network rooted at DIR (default: $KIV_CANOPEN_SIMCAN).\n"
    "\n"
    "commands:\n"
    "  add NAME             create interface NAME (up, no bit rate, state ErrorActive)\n"
    "  del NAME             delete interface NAME\n"
    "  up NAME              set the interface up\n"
    "  down NAME            set the interface down\n"
    "  bitrate NAME N|-     set the bit rate in bits per second, or clear it\n"
    "  state NAME STATE|-   set the controller state (ErrorActive, ErrorWarning,\n"
    "                       ErrorPassive, BusOff, Stopped, Sleeping) or clear it\n"
    "  readonly NAME 0|1    1: link changes fail with EPERM\n"
    "  fail NAME ERRNO      link requests fail with errno ERRNO (0: they succeed)\n"
    "  show NAME            print the interface's link line\n"
    "  dump NAME            print every frame as ID#DATA, one per line, until killed\n"
    "  send NAME FRAME      send one frame: 123#DEADBEEF, 123#, 123#R, 123#R3,\n"
    "                       12345678#11.22 (extended: 8 hex digits)\n";

// Exit statuses: a failed network operation; a wrong command line or argument value.
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

// Set by on_stop_signal and checked by dump's loop; volatile sig_atomic_t so the handler's write
// is seen there.
volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

// Prints the message followed by the whole usage text on stderr.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "simcan: %s\n%s", message.c_str(), kUsage);
    return kUsageError;
}

// A bad value in otherwise well-formed arguments: the message alone says what is wrong.
int bad_argument(const std::string& message) {
    std::fprintf(stderr, "simcan: %s\n", message.c_str());
    return kUsageError;
}

// Returns 0 on success. Otherwise it prints what was attempted along with the error and returns
// kFailure.
int report(const std::string& what, const Result<void>& result) {
    if (result) {
        return 0;
    }
    std::fprintf(stderr, "simcan: %s: %s\n", what.c_str(), to_string(result.error()).c_str());
    return kFailure;
}

// The whole text as a number in base; from_chars takes no 0x prefix, so hex identifiers come as
// bare digits. False on empty text, overflow or trailing characters.
template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// Value of one hex digit of either case; -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// cansend's notation for classic frames; none with a reason in `why` when malformed.
std::optional<can_frame> parse_frame(std::string_view text, std::string& why) {
    // The identifier's length picks the format: 3 digits is standard, 8 is extended, as in
    // 123#DEADBEEF or 12345678#11.22.
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) {
        why = "missing '#'";
        return std::nullopt;
    }
    const std::string_view id = text.substr(0, hash);
    std::string_view data = text.substr(hash + 1);
    std::uint32_t value = 0;
    if ((id.size() != 3 && id.size() != 8) || !parse_number(id, value, 16)) {
        why = "the identifier must be 3 or 8 hex digits";
        return std::nullopt;
    }
    can_frame frame{};
    if (id.size() == 3) {
        if (value > CAN_SFF_MASK) {
            why = "a standard identifier is at most 7FF";
            return std::nullopt;
        }
        frame.can_id = value;
    } else if (value > (CAN_ERR_FLAG | CAN_ERR_MASK)) {
        why = "an extended identifier is at most 1FFFFFFF";
        return std::nullopt;
    } else if ((value & CAN_ERR_FLAG) != 0) {
        frame.can_id = value;  // an error frame, as cansend takes it
    } else {
        // Eight digits without the error bit make an extended identifier: 12345678 becomes
        // 0x12345678 with CAN_EFF_FLAG.
        frame.can_id = value | CAN_EFF_FLAG;
    }
    // R or r makes a remote frame whose optional digit is its length: 123#R3 has length 3 and no
    // data, 123#R has length 0.
    if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        frame.can_id |= CAN_RTR_FLAG;
        data.remove_prefix(1);
        if (data.size() > 1 || (data.size() == 1 && (data[0] < '0' || data[0] > '8'))) {
            why = "a remote frame takes at most one length digit, 0 to 8";
            return std::nullopt;
        }
        frame.len = data.empty() ? 0 : static_cast<std::uint8_t>(data[0] - '0');
        return frame;
    }
    while (!data.empty()) {
        // Dots may stand anywhere between byte pairs and are skipped: 11.22 gives two bytes.
        if (data[0] == '.') {
            data.remove_prefix(1);
            continue;
        }
        if (data.size() < 2 || hex_digit(data[0]) < 0 || hex_digit(data[1]) < 0) {
            why = "the data must be pairs of hex digits";
            return std::nullopt;
        }
        // Checked before storing, so a ninth pair is refused with a message.
        if (frame.len == CAN_MAX_DLEN) {
            why = "at most 8 data bytes";
            return std::nullopt;
        }
        frame.data[frame.len++] =
            static_cast<std::uint8_t>(hex_digit(data[0]) * 16 + hex_digit(data[1]));
        data.remove_prefix(2);
    }
    return frame;
}

// candump's log notation for classic frames.
std::string format_frame(const can_frame& frame) {
    // 64 bytes hold the widest header (eight digits and '#') and later each two-digit byte.
    char text[64];
    int n = 0;
    // Error frames keep their flag in the printed identifier, so parse_frame reads the line back
    // as an error frame. Extended identifiers print 8 digits and standard ones 3, which is how
    // parse_frame tells them apart.
    if ((frame.can_id & CAN_ERR_FLAG) != 0) {
        n = std::snprintf(text, sizeof text, "%08X#", frame.can_id & (CAN_ERR_MASK | CAN_ERR_FLAG));
    } else if ((frame.can_id & CAN_EFF_FLAG) != 0) {
        n = std::snprintf(text, sizeof text, "%08X#", frame.can_id & CAN_EFF_MASK);
    } else {
        n = std::snprintf(text, sizeof text, "%03X#", frame.can_id & CAN_SFF_MASK);
    }
    std::string line(text, static_cast<std::size_t>(n));
    // The length is clamped to 8, so the loop below reads at most the eight data bytes.
    const unsigned len = frame.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.len;
    // Remote frames print R plus a length digit only when the length is not zero, as in 123#R3.
    if ((frame.can_id & CAN_RTR_FLAG) != 0) {
        line += 'R';
        if (len != 0) {
            line += static_cast<char>('0' + len);
        }
        return line;
    }
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(text, sizeof text, "%02X", frame.data[i]);
        line += text;
    }
    return line;
}

// Prints every frame that arrives on the interface until SIGINT or SIGTERM, or until stdout can no
// longer be flushed.
int dump(const std::string& dir, const std::string& name) {
    Result<simcan::Socket> socket = simcan::Socket::open(dir, name, simcan::Endpoint::Own);
    if (!socket) {
        return report("dump " + name, socket.error());
    }
    // No SA_RESTART: the signal interrupts poll, and the endpoint is unlinked on the way out.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a closed pipe on stdout makes fflush fail instead of killing the
    // process, so dump returns normally.
    signal(SIGPIPE, SIG_IGN);
    pollfd readable{socket.value().fd(), POLLIN, 0};
    while (g_stop == 0) {
        // A stop signal makes poll fail with EINTR, and the loop condition then sees g_stop.
        if (::poll(&readable, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return report("dump " + name, OsError{errno});
        }
        // Drains until EAGAIN before polling again, so no readable frame waits for the next
        // wake-up.
        for (;;) {
            Result<can_frame> frame = socket.value().read();
            if (!frame) {
                if (frame.error().code == EAGAIN) {
                    break;
                }
                return report("dump " + name, frame.error());
            }
            std::printf("%s\n", format_frame(frame.value()).c_str());
            // Flushed per line so a reader on a pipe sees each frame as it arrives.
            if (std::fflush(stdout) != 0) {
                return 0;  // the reader went away
            }
        }
    }
    return 0;
}

// The frame is parsed before the socket is opened, so a malformed frame fails as a usage error
// without touching the network.
int send(const std::string& dir, const std::string& name, const std::string& text) {
    std::string why;
    const std::optional<can_frame> frame = parse_frame(text, why);
    if (!frame) {
        return bad_argument("bad frame '" + text + "': " + why);
    }
    Result<simcan::Socket> socket = simcan::Socket::open(dir, name, simcan::Endpoint::None);
    if (!socket) {
        return report("send " + name, socket.error());
    }
    return report("send " + name, socket.value().write(*frame));
}

// Prints the interface's link line as simcan::to_string renders it.
int show(const std::string& dir, const std::string& name) {
    Result<simcan::Link> link = simcan::read_link(dir, name);
    if (!link) {
        return report("show " + name, link.error());
    }
    std::printf("%s\n", simcan::to_string(link.value()).c_str());
    return 0;
}

// args[0] is the command, and main has made sure it exists. The argument count is checked before
// the name, and the name before any command runs.
int run(const std::string& dir, const std::vector<std::string>& args) {
    const std::string& command = args[0];
    const bool takes_argument = command == "bitrate" || command == "state" ||
                                command == "readonly" || command == "fail" || command == "send";
    const bool known = takes_argument || command == "add" || command == "del" || command == "up" ||
                       command == "down" || command == "show" || command == "dump";
    if (!known) {
        return usage_error("unknown command '" + command + "'");
    }
    // 'send can0' without a frame, or 'up can0 x', fails here.
    if (args.size() != (takes_argument ? 3u : 2u)) {
        return usage_error("wrong number of arguments for '" + command + "'");
    }
    const std::string& name = args[1];
    if (!simcan::valid_interface_name(name)) {
        return usage_error("bad interface name '" + name + "' (1 to 15 bytes, no '/')");
    }
    const std::string what = command + " " + name;
    if (command == "add") {
        Result<simcan::Link> link = simcan::add_interface(dir, name);
        // add's result carries the new link, which is not printed; only its error matters.
        return link ? 0 : report(what, link.error());
    }
    if (command == "del")
        return report(what, simcan::delete_interface(dir, name));
    if (command == "up")
        return report(what, simcan::set_up(dir, name, true));
    if (command == "down")
        return report(what, simcan::set_up(dir, name, false));
    if (command == "show")
        return show(dir, name);
    if (command == "dump")
        return dump(dir, name);

    // Only the five commands that take an argument get this far, so args has three entries.
    const std::string& argument = args[2];
    if (command == "send")
        return send(dir, name, argument);
    if (command == "bitrate") {
        std::uint32_t bitrate = 0;
        // '-' clears the bit rate by passing nullopt; anything else must be a decimal uint32, e.g.
        // 250000.
        if (argument != "-" && !parse_number(argument, bitrate)) {
            return bad_argument("bad bit rate '" + argument + "'");
        }
        return report(what,
                      simcan::set_bitrate(dir, name,
                                          argument == "-" ? std::nullopt : std::optional(bitrate)));
    }
    if (command == "state") {
        const auto state = kiv::platform::parse_can_state(argument);
        // For '-' the parse result is passed on as it is; any other text must name a state.
        if (argument != "-" && !state) {
            return bad_argument("bad state '" + argument + "'");
        }
        return report(what, simcan::set_state(dir, name, state));
    }
    if (command == "readonly") {
        if (argument != "0" && argument != "1") {
            return bad_argument("readonly takes 0 or 1");
        }
        return report(what, simcan::set_readonly(dir, name, argument == "1"));
    }
    // Only fail remains: a decimal errno of 0 or more.
    int error = 0;
    if (!parse_number(argument, error) || error < 0) {
        return bad_argument("bad errno '" + argument + "'");
    }
    return report(what, simcan::set_fail(dir, name, error));
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments after the program name. A leading --dir is removed below so run sees COMMAND
    // NAME [ARG].
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> dir;
    // Help is recognized only as the first argument.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // --dir DIR or --dir=DIR must come first; otherwise the directory comes from the environment.
    if (!args.empty() && args[0] == "--dir") {
        if (args.size() < 2) {
            return usage_error("--dir needs a directory");
        }
        dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && args[0].rfind("--dir=", 0) == 0) {
        dir = args[0].substr(6);
        args.erase(args.begin());
    } else {
        dir = simcan::directory_from_env();
    }
    // Both --dir= with nothing after it and an unset or empty variable end here.
    if (!dir || dir->empty()) {
        return usage_error("no network directory: set KIV_CANOPEN_SIMCAN or pass --dir DIR");
    }
    if (args.empty()) {
        return usage_error("no command");
    }
    return run(*dir, args);
}
