// sdo_node: a simulated CANopen node for tests and demos. An SDO server (expedited and segmented
// transfers of CiA 301, no block transfer) over a small object dictionary, with switches that make
// it misbehave the ways a client has to cope with. It joins an interface through the platform
// layer, so it runs on the simulated network as well as on real SocketCAN or vcan.
#include <linux/can.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/can_socket.hpp"

using kiv::platform::CanSocket;

namespace {

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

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

// ---- Object dictionary ------------------------------------------------------------------------

struct Entry {
    std::vector<std::uint8_t> value;
    bool read_only = false;
};

using Key = std::pair<std::uint16_t, std::uint8_t>;
using Dictionary = std::map<Key, Entry>;

std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

Dictionary default_dictionary(unsigned node_id) {
    return {
        {{0x1000, 0}, {le32(0x000F0191), true}},            // device type: I/O module
        {{0x1008, 0}, {text_bytes("kiv sdo_node"), true}},  // device name: segmented
        {{0x1018, 0}, {{4}, true}},                         // identity: highest subindex
        {{0x1018, 1}, {le32(0x00000ABC), true}},            // vendor id
        {{0x1018, 2}, {le32(0x00001234), true}},            // product code
        {{0x1018, 3}, {le32(0x00010002), true}},            // revision
        {{0x1018, 4}, {le32(1000 + node_id), true}},        // serial: tells nodes apart
        {{0x2000, 0}, {le32(0), false}},                    // a writable value
    };
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char buffer[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += buffer;
    }
    return text;
}

// ---- Parsing ----------------------------------------------------------------------------------

template <class T>
bool parse_number(std::string_view text, T& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hex digits in pairs; blanks and '.' between bytes are allowed.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '.') {
            if (high >= 0) {
                return std::nullopt;
            }
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

void skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
}

std::string_view next_token(std::string_view& text) {
    skip_blanks(text);
    std::size_t end = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') {
        ++end;
    }
    const std::string_view token = text.substr(0, end);
    text.remove_prefix(end);
    return token;
}

std::optional<std::vector<std::uint8_t>> next_value(std::string_view& text) {
    skip_blanks(text);
    if (text.empty() || text.front() != '"') {
        const std::string_view token = next_token(text);
        if (token == "-") {
            return std::vector<std::uint8_t>{};
        }
        if (token.empty()) {
            return std::nullopt;
        }
        return parse_hex(token);
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            text.remove_prefix(i + 1);
            return bytes;
        }
        if (c == '\\') {
            if (++i == text.size()) {
                break;
            }
            c = text[i];
        }
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return std::nullopt;  // no closing quote
}

// "INDEX SUBINDEX VALUE [ro]"; an error message on failure.
std::optional<std::string> parse_entry(std::string_view line, Dictionary& dictionary) {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    if (!parse_number(next_token(line), index)) {
        return "bad index";
    }
    if (!parse_number(next_token(line), subindex)) {
        return "bad subindex";
    }
    auto value = next_value(line);
    if (!value) {
        return "bad value";
    }
    const std::string_view flag = next_token(line);
    skip_blanks(line);
    if ((flag != "" && flag != "ro") || !line.empty()) {
        return "unexpected text after the value";
    }
    dictionary[{index, subindex}] = Entry{std::move(*value), flag == "ro"};
    return std::nullopt;
}

std::optional<std::string> load_dictionary(const std::string& path, Dictionary& dictionary) {
    std::ifstream file(path);
    if (!file) {
        return path + ": cannot open: " + std::strerror(errno);
    }
    std::string line;
    for (unsigned number = 1; std::getline(file, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string_view rest = line;
        skip_blanks(rest);
        if (rest.empty() || rest.front() == '#') {
            continue;
        }
        if (auto error = parse_entry(rest, dictionary)) {
            return path + ":" + std::to_string(number) + ": " + *error;
        }
    }
    return std::nullopt;
}

// ---- SDO server -------------------------------------------------------------------------------

using Frame = std::array<std::uint8_t, 8>;

namespace abort_code {
constexpr std::uint32_t kToggleBitNotAlternated = 0x05030000;
constexpr std::uint32_t kCommandSpecifierInvalid = 0x05040001;
constexpr std::uint32_t kReadOnly = 0x06010002;
constexpr std::uint32_t kObjectDoesNotExist = 0x06020000;
constexpr std::uint32_t kLengthDoesNotMatch = 0x06070010;
constexpr std::uint32_t kSubIndexDoesNotExist = 0x06090011;
}  // namespace abort_code

std::uint16_t index_of(const Frame& f) {
    return static_cast<std::uint16_t>(f[1] | f[2] << 8);
}

std::uint32_t u32_of(const Frame& f) {
    return static_cast<std::uint32_t>(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24);
}

Frame header(std::uint8_t cmd, std::uint16_t index, std::uint8_t subindex) {
    return {cmd,
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            subindex,
            0,
            0,
            0,
            0};
}

Frame with_u32(Frame f, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        f[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return f;
}

class Server {
  public:
    explicit Server(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

    // The answer to one request; none for a client's abort.
    std::optional<Frame> serve(const Frame& request) {
        switch (request[0] >> 5) {
            case 1:
                return initiate_download(request);
            case 0:
                return download_segment(request);
            case 2:
                return initiate_upload(request);
            case 3:
                return upload_segment(request);
            case 4:
                mode_ = Mode::Idle;  // the client gave up the transfer
                return std::nullopt;
            default:  // block transfers and the unused specifier
                return abort(abort_code::kCommandSpecifierInvalid, index_of(request), request[3]);
        }
    }

  private:
    enum class Mode { Idle, Uploading, Downloading };

    Frame abort(std::uint32_t code, std::uint16_t index, std::uint8_t subindex) {
        mode_ = Mode::Idle;
        return with_u32(header(0x80, index, subindex), code);
    }

    // The entry, or the abort that says why there is none.
    std::variant<Entry*, Frame> find(std::uint16_t index, std::uint8_t subindex) {
        auto found = dictionary_.find({index, subindex});
        if (found != dictionary_.end()) {
            return &found->second;
        }
        auto same_index = dictionary_.lower_bound({index, 0});
        const bool index_exists =
            same_index != dictionary_.end() && same_index->first.first == index;
        return abort(
            index_exists ? abort_code::kSubIndexDoesNotExist : abort_code::kObjectDoesNotExist,
            index, subindex);
    }

    // The abort for a segment request outside a transfer of the kind `expected`, or with the
    // toggle bit not alternated; none when the segment can be served.
    std::optional<Frame> refuse_segment(bool toggle, Mode expected) {
        if (mode_ != expected) {
            return abort(abort_code::kCommandSpecifierInvalid, 0, 0);
        }
        if (toggle != toggle_) {
            return abort(abort_code::kToggleBitNotAlternated, index_, subindex_);
        }
        return std::nullopt;
    }

    // A new initiate request always starts afresh: a client that failed halfway never says so.
    Frame initiate_upload(const Frame& request) {
        const std::uint16_t index = index_of(request);
        const std::uint8_t subindex = request[3];
        auto found = find(index, subindex);
        if (auto* refused = std::get_if<Frame>(&found)) {
            return *refused;
        }
        const std::vector<std::uint8_t>& value = std::get<Entry*>(found)->value;
        mode_ = Mode::Idle;
        if (!value.empty() && value.size() <= 4) {
            const auto unused = static_cast<std::uint8_t>(4 - value.size());
            Frame answer = header(static_cast<std::uint8_t>(0x43 | unused << 2), index, subindex);
            std::copy(value.begin(), value.end(), answer.begin() + 4);
            return answer;
        }
        mode_ = Mode::Uploading;
        index_ = index;
        subindex_ = subindex;
        pending_ = value;
        offset_ = 0;
        toggle_ = false;
        return with_u32(header(0x41, index, subindex), static_cast<std::uint32_t>(value.size()));
    }

    Frame upload_segment(const Frame& request) {
        const bool toggle = (request[0] & 0x10) != 0;
        if (auto refused = refuse_segment(toggle, Mode::Uploading)) {
            return *refused;
        }
        const std::size_t count = std::min<std::size_t>(7, pending_.size() - offset_);
        const bool last = offset_ + count == pending_.size();
        Frame answer{};
        answer[0] =
            static_cast<std::uint8_t>((toggle ? 0x10 : 0) | (7 - count) << 1 | (last ? 1 : 0));
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), count,
                    answer.begin() + 1);
        offset_ += count;
        toggle_ = !toggle_;
        if (last) {
            mode_ = Mode::Idle;
        }
        return answer;
    }

    Frame initiate_download(const Frame& request) {
        const std::uint16_t index = index_of(request);
        const std::uint8_t subindex = request[3];
        auto found = find(index, subindex);
        if (auto* refused = std::get_if<Frame>(&found)) {
            return *refused;
        }
        Entry& entry = *std::get<Entry*>(found);
        if (entry.read_only) {
            return abort(abort_code::kReadOnly, index, subindex);
        }
        const bool expedited = (request[0] & 0x02) != 0;
        const bool size_given = (request[0] & 0x01) != 0;
        mode_ = Mode::Idle;
        if (expedited) {
            const std::size_t count = size_given ? 4 - ((request[0] >> 2) & 3) : 4;
            entry.value.assign(request.begin() + 4, request.begin() + 4 + static_cast<long>(count));
        } else {
            mode_ = Mode::Downloading;
            index_ = index;
            subindex_ = subindex;
            announced_ = size_given ? std::optional<std::uint32_t>(u32_of(request)) : std::nullopt;
            pending_.clear();
            toggle_ = false;
        }
        return header(0x60, index, subindex);
    }

    Frame download_segment(const Frame& request) {
        const bool toggle = (request[0] & 0x10) != 0;
        if (auto refused = refuse_segment(toggle, Mode::Downloading)) {
            return *refused;
        }
        const std::size_t count = 7 - ((request[0] >> 1) & 7);
        pending_.insert(pending_.end(), request.begin() + 1,
                        request.begin() + 1 + static_cast<long>(count));
        toggle_ = !toggle_;
        if ((request[0] & 0x01) != 0) {
            if (announced_ && pending_.size() != *announced_) {
                return abort(abort_code::kLengthDoesNotMatch, index_, subindex_);
            }
            dictionary_[{index_, subindex_}].value = pending_;
            mode_ = Mode::Idle;
        }
        return Frame{static_cast<std::uint8_t>(0x20 | (toggle ? 0x10 : 0)), 0, 0, 0, 0, 0, 0, 0};
    }

    Dictionary dictionary_;
    Mode mode_ = Mode::Idle;
    std::uint16_t index_ = 0;
    std::uint8_t subindex_ = 0;
    std::vector<std::uint8_t> pending_;  // the value being uploaded or the bytes downloaded
    std::size_t offset_ = 0;
    std::optional<std::uint32_t> announced_;
    bool toggle_ = false;
};

// ---- Options ----------------------------------------------------------------------------------

struct RawAnswer {
    std::optional<std::uint64_t> request;  // 1-based; none: every request
    std::vector<std::uint8_t> bytes;
};

struct Options {
    std::string interface;
    unsigned node_id = 0;
    std::optional<std::string> dict_file;
    std::vector<std::string> entries;
    bool silent = false;
    std::chrono::nanoseconds delay{0};
    std::vector<RawAnswer> raw;
    bool twice = false;
    bool verbose = false;
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "sdo_node: %s\n(sdo_node --help tells more)\n", message.c_str());
    return kUsageError;
}

std::optional<RawAnswer> parse_raw(std::string_view text) {
    RawAnswer raw;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        std::uint64_t number = 0;
        // "K:" only when what precedes the first colon is a decimal request number.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + colon, number);
        if (ec == std::errc{} && end == text.data() + colon && number > 0 &&
            text.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
            raw.request = number;
            text.remove_prefix(colon + 1);
        }
    }
    auto bytes = parse_hex(text);
    if (!bytes || bytes->size() > 8) {
        return std::nullopt;
    }
    raw.bytes = std::move(*bytes);
    return raw;
}

// Fills `options`; an exit status when the program should end at once.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
            if (!value(text) || std::sscanf(text.c_str(), "%lf", &ms) != 1 || !(ms >= 0) ||
                ms > 3.6e6) {
                return usage_error("--delay needs milliseconds from 0 to 3600000");
            }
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
    if (positional.size() != 2) {
        return usage_error("needs INTERFACE and NODE_ID");
    }
    options.interface = positional[0];
    if (!parse_number(std::string_view(positional[1]), options.node_id) || options.node_id < 1 ||
        options.node_id > 127) {
        return usage_error("NODE_ID must be 1 to 127");
    }
    return std::nullopt;
}

// ---- Bus --------------------------------------------------------------------------------------

struct Outgoing {
    std::chrono::steady_clock::time_point due;
    can_frame frame;
};

can_frame answer_frame(unsigned node_id, const std::uint8_t* bytes, std::size_t count) {
    can_frame frame{};
    frame.can_id = 0x580 + node_id;
    frame.len = static_cast<std::uint8_t>(count);
    std::memcpy(frame.data, bytes, count);
    return frame;
}

// Writes one frame; waits briefly while the socket would block. A frame that cannot go is lost,
// as on a bus, and said so.
void send_frame(CanSocket& socket, const can_frame& frame, bool verbose) {
    for (int tries = 0; tries < 100; ++tries) {
        auto written = socket.write(frame);
        if (written) {
            if (verbose) {
                std::fprintf(stderr, "sdo_node: tx %03X  %s\n", frame.can_id,
                             hex(frame.data, frame.len).c_str());
            }
            return;
        }
        if (written.error().code != EAGAIN) {
            std::fprintf(stderr, "sdo_node: answer lost: %s\n", to_string(written.error()).c_str());
            return;
        }
        pollfd writable{socket.fd(), POLLOUT, 0};
        ::poll(&writable, 1, 10);
    }
    std::fprintf(stderr, "sdo_node: answer lost: the socket stays full\n");
}

int signal_descriptor() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // A shell starts background jobs with SIGINT ignored; an ignored signal never reaches the
    // descriptor.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

class Node {
  public:
    Node(Options options, Server server, CanSocket socket)
        : options_(std::move(options)), server_(std::move(server)), socket_(std::move(socket)) {}

    // Serves until a stop signal arrives; the exit status.
    int run(int stop_fd) {
        for (;;) {
            send_due();
            pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
            timespec wait{};
            timespec* limit = nullptr;
            if (!outgoing_.empty()) {
                const auto left = std::max(outgoing_.front().due - std::chrono::steady_clock::now(),
                                           std::chrono::steady_clock::duration::zero());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                limit = &wait;
            }
            if (::ppoll(fds, 2, limit, nullptr) < 0 && errno != EINTR) {
                std::perror("sdo_node: poll");
                return kFailure;
            }
            if (fds[1].revents != 0) {
                return 0;
            }
            if (fds[0].revents != 0 && !receive_all()) {
                return kFailure;
            }
        }
    }

  private:
    bool receive_all() {
        for (;;) {
            auto frame = socket_.read();
            if (!frame) {
                if (frame.error().code == EAGAIN || frame.error().code == EINTR) {
                    return true;
                }
                std::fprintf(stderr, "sdo_node: read: %s\n", to_string(frame.error()).c_str());
                return false;
            }
            const can_frame& f = frame.value();
            // Standard data frames to this node only; everything else is other nodes' traffic.
            if ((f.can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) == 0 &&
                f.can_id == 0x600 + options_.node_id) {
                handle(f);
            }
        }
    }

    void handle(const can_frame& f) {
        Frame request{};  // a short frame's missing bytes read as zero
        std::memcpy(request.data(), f.data, std::min<std::size_t>(f.len, 8));
        ++requests_;
        if (options_.verbose) {
            std::fprintf(stderr, "sdo_node: rx %03X  %s\n", f.can_id, hex(f.data, f.len).c_str());
        }
        const std::optional<Frame> served = server_.serve(request);
        if (options_.silent) {
            return;
        }
        std::optional<can_frame> answer;
        if (const RawAnswer* raw = raw_for(requests_)) {
            answer = answer_frame(options_.node_id, raw->bytes.data(), raw->bytes.size());
        } else if (served) {
            answer = answer_frame(options_.node_id, served->data(), served->size());
        }
        if (!answer) {
            return;
        }
        const auto due = std::chrono::steady_clock::now() + options_.delay;
        for (int copies = options_.twice ? 2 : 1; copies > 0; --copies) {
            outgoing_.push_back({due, *answer});
        }
        send_due();
    }

    // A numbered replacement wins over one for every request.
    const RawAnswer* raw_for(std::uint64_t request) const {
        const RawAnswer* every = nullptr;
        for (const RawAnswer& raw : options_.raw) {
            if (raw.request == request) {
                return &raw;
            }
            if (!raw.request) {
                every = &raw;
            }
        }
        return every;
    }

    // Answers leave in the order their requests came: every answer has the same delay.
    void send_due() {
        const auto now = std::chrono::steady_clock::now();
        while (!outgoing_.empty() && outgoing_.front().due <= now) {
            send_frame(socket_, outgoing_.front().frame, options_.verbose);
            outgoing_.pop_front();
        }
    }

    Options options_;
    Server server_;
    CanSocket socket_;
    std::deque<Outgoing> outgoing_;
    std::uint64_t requests_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto status = parse_options(argc, argv, options)) {
        return *status;
    }

    Dictionary dictionary;
    if (options.dict_file) {
        if (auto error = load_dictionary(*options.dict_file, dictionary)) {
            std::fprintf(stderr, "sdo_node: %s\n", error->c_str());
            return kUsageError;
        }
    } else {
        dictionary = default_dictionary(options.node_id);
    }
    for (const std::string& entry : options.entries) {
        if (auto error = parse_entry(entry, dictionary)) {
            return usage_error("--entry \"" + entry + "\": " + *error);
        }
    }

    // Stop signals are taken by the poll loop, so a signal can never cut a frame in half.
    const int stop_fd = signal_descriptor();
    if (stop_fd < 0) {
        std::perror("sdo_node: signalfd");
        return kFailure;
    }
    auto socket = CanSocket::open(kiv::platform::CanNetwork::from_environment(), options.interface,
                                  CanSocket::Role::ReadWrite);
    if (!socket) {
        std::fprintf(stderr, "sdo_node: cannot join %s: %s\n", options.interface.c_str(),
                     to_string(socket.error()).c_str());
        return kFailure;
    }
    std::printf("sdo_node: node %u ready on %s\n", options.node_id, options.interface.c_str());
    std::fflush(stdout);

    Node node(std::move(options), Server(std::move(dictionary)), std::move(socket).value());
    const int status = node.run(stop_fd);
    ::close(stop_fd);
    return status;
}
