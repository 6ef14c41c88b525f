/*
 * Turns the command line into Options: each flag is checked and stored as it comes, --raw values
 * go through parse_raw, and the two positional arguments are checked last. parse_options returns
 * nullopt when the program should go on, 0 after --help, and kUsageError once usage_error has
 * printed the problem. Parsing does not touch the dictionary; --dict and --entry are only stored
 * here.
 */
#include "sdo_node/options.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "sdo_node/dictionary.hpp"

namespace kiv::sdo_node {

namespace {

// Printed on stdout by --help only; errors print a short pointer to it instead.
constexpr const char* kUsage =
    "usage: sdo_node [options] INTERFACE NODE_ID\n"
    "\n"
    "A simulated CANopen node: an SDO server (expedited and segmented transfers of CiA 301)\n"
    "over a small object dictionary. It takes requests on COB-ID 0x600+NODE_ID and answers on\n"
    "0x580+NODE_ID (NODE_ID 1 to 127). It joins INTERFACE on the simulated network named by\n"
    "$KIV_CANOPEN_SIMCAN, or on real SocketCAN when that is unset. Once joined it prints\n"
    "\"sdo_node: node NODE_ID ready on INTERFACE\" on stdout; SIGTERM or SIGINT end it.\n"
    "\n"
    "options:\n"
    "  -d, --dict FILE     serve the entries of FILE instead of the default dictionary\n"
    "  -e, --entry ENTRY   serve one more entry (replacing one of the same index and\n"
    "                      subindex); repeatable\n"
    "  --silent            never answer\n"
    "  --delay MS          send every answer MS milliseconds late (decimals allowed)\n"
    "  --raw [K:]BYTES     answer the K-th request (counted from 1; without K: every request)\n"
    "                      with this frame of 0 to 8 hex bytes instead of the real answer,\n"
    "                      e.g. 4B00100134120000; the request is served all the same;\n"
    "                      repeatable\n"
    "  --twice             send every answer twice\n"
    "  -v, --verbose       print every request and answer on stderr\n"
    "  -h, --help          print this text\n"
    "\n"
    "An entry is one line of FILE or the argument of --entry:\n"
    "  INDEX SUBINDEX VALUE [ro]\n"
    "INDEX and SUBINDEX in decimal or 0x-hex; VALUE as hex bytes (0A0B0C; - for none) or as\n"
    "\"text\" (its bytes; \\\" and \\\\ escape); ro makes the entry read-only. A writable entry\n"
    "takes a value of any length. In FILE, blank lines and lines starting with # are skipped.\n"
    "\n"
    "Aborts: object does not exist 0x06020000, sub-index does not exist 0x06090011,\n"
    "read-only 0x06010002, toggle bit not alternated 0x05030000, command specifier invalid\n"
    "0x05040001 (also a segment without a transfer), length does not match 0x06070010.\n"
    "\n"
    "Default dictionary (without --dict), as entries:\n"
    "  0x1000 0 91010F00 ro        device type 0x000F0191\n"
    "  0x1008 0 \"kiv sdo_node\" ro  device name (12 bytes: a segmented upload)\n"
    "  0x1018 0 04 ro              identity: highest subindex\n"
    "  0x1018 1 BC0A0000 ro        vendor id 0x00000ABC\n"
    "  0x1018 2 34120000 ro        product code 0x00001234\n"
    "  0x1018 3 02000100 ro        revision 0x00010002\n"
    "  0x1018 4 <1000+NODE_ID> ro  serial number, 4 bytes\n"
    "  0x2000 0 00000000           a writable value\n";

// Splits an optional request number off a --raw argument. "3:4B00" gives request 3 and bytes 4B
// 00. "0:80" or "x:80" leaves the whole text, colon included, to parse_hex.
std::optional<RawAnswer> parse_raw(std::string_view text) {
    RawAnswer raw;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        std::uint64_t number = 0;
        // "K:" only when what precedes the first colon is a decimal request number.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + colon, number);
        // number must be at least 1 because handle counts requests from 1.
        if (ec == std::errc{} && end == text.data() + colon && number > 0 &&
            text.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
            raw.request = number;
            text.remove_prefix(colon + 1);
        }
    }
    auto bytes = parse_hex(text);
    // More than 8 bytes cannot fit a classic CAN frame, and answer_frame copies them into one.
    if (!bytes || bytes->size() > 8) {
        return std::nullopt;
    }
    raw.bytes = std::move(*bytes);
    return raw;
}

}  // namespace

int usage_error(const std::string& message) {
    std::fprintf(stderr, "sdo_node: %s\n(sdo_node --help tells more)\n", message.c_str());
    return kUsageError;
}

std::optional<int> parse_options(int argc, char** argv, Options& options) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value and steps i past it; false when the
        // option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-d" || arg == "--dict") {
            if (!value(text)) {
                return usage_error(arg + " needs a file");
            }
            // A later --dict replaces an earlier one. --entry values accumulate and main applies
            // them on top of whichever dictionary is loaded.
            options.dict_file = text;
        } else if (arg == "-e" || arg == "--entry") {
            if (!value(text)) {
                return usage_error(arg + " needs an entry");
            }
            options.entries.push_back(text);
        } else if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--delay") {
            double ms = 0;
            // sscanf reads only the leading number, so "5ms" is taken as 5. !(ms >= 0) also
            // rejects NaN. 3600000 ms is one hour.
            if (!value(text) || std::sscanf(text.c_str(), "%lf", &ms) != 1 || !(ms >= 0) ||
                ms > 3.6e6) {
                return usage_error("--delay needs milliseconds from 0 to 3600000");
            }
            // Milliseconds to nanoseconds, truncated: 2.5 gives 2500000 ns.
            options.delay = std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
        } else if (arg == "--raw") {
            std::optional<RawAnswer> raw;
            if (!value(text) || !(raw = parse_raw(text))) {
                return usage_error("--raw needs [K:]BYTES with 0 to 8 hex bytes");
            }
            options.raw.push_back(std::move(*raw));
        } else if (arg == "--twice") {
            options.twice = true;
        } else if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    // Options and positional arguments may come in any order; the count and the node id are
    // checked only after every flag is read.
    if (positional.size() != 2) {
        return usage_error("needs INTERFACE and NODE_ID");
    }
    options.interface = positional[0];
    // Decimal or 0x-hex: "0x7F" and "127" both give 127, the highest id, which keeps 0x600 plus
    // the id within 11 bits (0x67F).
    if (!parse_number(std::string_view(positional[1]), options.node_id) || options.node_id < 1 ||
        options.node_id > 127) {
        return usage_error("NODE_ID must be 1 to 127");
    }
    // No exit status: main goes on to build the dictionary and join the interface.
    return std::nullopt;
}

}  // namespace kiv::sdo_node
