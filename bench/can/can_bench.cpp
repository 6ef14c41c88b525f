// can_bench: the native side of the benchmarks. A C-level floor for the request/answer round
// trip, and the fixtures every measured program shares: an SDO responder, a burst sender and a
// frame counter. Works on SocketCAN and, with KIV_CANOPEN_SIMCAN set, on the simulated network.
// Every figure goes to stdout as one JSON object; "ready" lines tell a parent when to go on.
#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/can_socket.hpp"

using kiv::platform::CanSocket;

namespace {

constexpr const char* kUsage =
    "usage: can_bench COMMAND IFACE [ARG...]\n"
    "  floor IFACE COUNT           request/answer round trips between two sockets of this\n"
    "                              process (a thread answers), as {median_us, p99_us, ...}\n"
    "  responder IFACE             answers SDO uploads for nodes 1 to 126: 0x2000 holds 1 KiB\n"
    "                              (segmented), every other entry 4 bytes (expedited)\n"
    "  burst IFACE COUNT COB [RATE]\n"
    "                              sends COUNT frames on COB as fast as the bus takes them, or\n"
    "                              RATE frames per second, the sequence number in the data,\n"
    "                              then 5 frames on COB+1\n"
    "  count IFACE COB COUNT MS    counts frames on COB until COUNT came or MS passed without "
    "one\n";

// Node ids are added to these bases: node 5 is asked on 0x605 and answers on 0x585.
constexpr std::uint16_t kSdoRequest = 0x600;
constexpr std::uint16_t kSdoAnswer = 0x580;
// Only this index answers with a segmented upload of kBigSize bytes; other indexes get 4 expedited
// bytes.
constexpr std::uint16_t kBigIndex = 0x2000;
constexpr std::uint32_t kBigSize = 1024;

// Set by the signal handlers and by floor_run; serving loops see it within one 100 ms read
// time-out.
std::atomic<bool> g_stop{false};

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts every thread of the process, so the floor's figure includes its answering thread.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// On failure it prints the errno text and exits with status 1, so callers always get an open
// socket.
CanSocket open_or_die(const std::string& iface) {
    // The bench never changes its environment, so reading it once at the first opening is safe.
    static const auto network = kiv::platform::CanNetwork::from_environment();
    auto opened = CanSocket::open(network, iface, CanSocket::Role::ReadWrite);
    if (!opened) {
        std::fprintf(stderr, "can_bench: cannot open %s: %s\n", iface.c_str(),
                     std::strerror(opened.error().code));
        std::exit(1);
    }
    return std::move(opened).value();
}

// Waits up to `ms` for a frame; false on time-out or a stop request.
bool read_frame(CanSocket& socket, can_frame& frame, int ms) {
    for (;;) {
        auto got = socket.read();
        if (got) {
            frame = got.value();
            return true;
        }
        // Other read errors end the wait like a time-out; the stop flag is tested only when no
        // frame is waiting.
        if (got.error().code != EAGAIN || g_stop) {
            return false;
        }
        pollfd entry{socket.fd(), POLLIN, 0};
        // Zero means `ms` passed with nothing to read; otherwise it reads again, and any further
        // wait starts `ms` afresh.
        if (::poll(&entry, 1, ms) == 0) {
            return false;
        }
    }
}

void write_frame(CanSocket& socket, const can_frame& frame) {
    for (;;) {
        auto written = socket.write(frame);
        if (written) {
            return;
        }
        const int code = written.error().code;
        // EAGAIN waits up to 10 ms for room and ENOBUFS backs off 50 µs, then the write is
        // retried; any other error exits with status 1.
        if (code == EAGAIN) {
            pollfd entry{socket.fd(), POLLOUT, 0};
            ::poll(&entry, 1, 10);
        } else if (code == ENOBUFS) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        } else {
            std::fprintf(stderr, "can_bench: write: %s\n", std::strerror(code));
            std::exit(1);
        }
    }
}

// The length is the number of listed bytes, at most 8; an empty list gives length 0.
can_frame make_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data) {
    can_frame frame{};
    frame.can_id = id;
    frame.len = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.data);
    return frame;
}

// ---- responder -------------------------------------------------------------------------------

struct NodeState {
    std::uint32_t offset = 0;  // bytes of the big entry already sent
};

// The floor's own node: the responder leaves it alone, so both can run on one bus.
constexpr std::uint8_t kFloorNode = 127;

// The answer to one SDO request for a node in [first, last], or nothing for any other frame.
bool answer_sdo(const can_frame& request, std::uint8_t first, std::uint8_t last,
                std::vector<NodeState>& nodes, can_frame& answer) {
    const std::uint32_t id = request.can_id;
    const auto lowest = static_cast<std::uint32_t>(kSdoRequest + first);
    const auto highest = static_cast<std::uint32_t>(kSdoRequest + last);
    // For the responder's nodes 1 to 126 this accepts 0x601 to 0x67E, leaving node 127's 0x67F to
    // the floor.
    if (id < lowest || id > highest || request.len < 1) {
        return false;
    }
    const std::uint8_t node = static_cast<std::uint8_t>(id - kSdoRequest);
    NodeState& state = nodes[node];
    const std::uint8_t command = request.data[0];
    const std::uint8_t index_lo = request.data[1], index_hi = request.data[2];
    // Little-endian in bytes 1 and 2: 0x00, 0x10 gives 0x1000.
    const std::uint16_t index = static_cast<std::uint16_t>(index_lo | index_hi << 8);
    answer = can_frame{};
    answer.can_id = kSdoAnswer + node;
    answer.len = 8;
    // The top three bits are the client command specifier: 0x40 starts an upload, 0x60 asks for a
    // segment.
    if ((command & 0xe0) == 0x40) {  // initiate upload
        std::copy_n(request.data + 1, 3, answer.data + 1);
        if (index == kBigIndex) {
            answer.data[0] = 0x41;  // segmented, size given
            // Size 1024 goes little-endian into bytes 4 and 5 (0x00, 0x04); the offset reset makes
            // each new upload start at byte 0.
            answer.data[4] = kBigSize & 0xff;
            answer.data[5] = (kBigSize >> 8) & 0xff;
            state.offset = 0;
        } else {
            answer.data[0] = 0x43;  // expedited, 4 bytes
            // Node 5 asking for 0x1000 gets the value bytes 05 00 10 5a.
            answer.data[4] = node;
            answer.data[5] = index_lo;
            answer.data[6] = index_hi;
            answer.data[7] = 0x5a;
        }
        return true;
    }
    if ((command & 0xe0) == 0x60) {  // upload segment
        // The min keeps left from wrapping: a request after the last segment gets an empty segment
        // flagged as last.
        const std::uint32_t left = kBigSize - std::min(state.offset, kBigSize);
        const std::uint32_t n = std::min<std::uint32_t>(7, left);
        const bool last = n == left;
        // The toggle is echoed, bits 1 to 3 hold the unused byte count and bit 0 the last flag:
        // 1024 bytes are 146 segments of 7, then one of 2 whose byte is (5 << 1) | 1 = 0x0b plus
        // the toggle.
        answer.data[0] =
            static_cast<std::uint8_t>((command & 0x10) | ((7 - n) << 1) | (last ? 1 : 0));
        for (std::uint32_t i = 0; i < n; ++i) {
            // Byte k of the entry is the low byte of k, so byte 300 is 0x2c.
            answer.data[1 + i] = static_cast<std::uint8_t>(state.offset + i);
        }
        state.offset += n;
        return true;
    }
    // Any other command, a download or an abort among them, gets no answer.
    return false;
}

// Answers on the socket it reads; offsets are kept per node, so uploads to different nodes may
// interleave.
void serve(CanSocket& socket, std::uint8_t first, std::uint8_t last) {
    std::vector<NodeState> nodes(128);
    can_frame request{}, answer{};
    while (!g_stop) {
        if (read_frame(socket, request, 100) && answer_sdo(request, first, last, nodes, answer)) {
            write_frame(socket, answer);
        }
    }
}

// The ready line is printed only once the socket is open; serve returns, and this returns 0, after
// a signal sets the stop flag.
int responder(const std::string& iface) {
    CanSocket socket = open_or_die(iface);
    std::printf("ready\n");
    std::fflush(stdout);
    serve(socket, 1, kFloorNode - 1);
    return 0;
}

// ---- floor -----------------------------------------------------------------------------------

double percentile(std::vector<double> sorted, double p) {
    // Nearest rank, index round(p * (n - 1)): of 1000 samples p 0.5 picks index 500 and p 0.99
    // picks index 990; sorted must not be empty.
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[at];
}

int floor_run(const std::string& iface, int count) {
    CanSocket requester = open_or_die(iface);
    CanSocket answering = open_or_die(iface);
    // The thread answers only node 127, on its own socket, which it holds by reference until the
    // join below.
    std::thread server([&] { serve(answering, kFloorNode, kFloorNode); });
    const can_frame request =
        make_frame(kSdoRequest + kFloorNode, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    std::vector<double> rtt;
    rtt.reserve(static_cast<std::size_t>(count));
    // A count of 1000 gives 100 warm-up round trips (at least 10), run before i reaches 0 and
    // never sampled; CPU is counted from i == 0.
    const int warmup = std::max(count / 10, 10);
    double cpu_start = 0;
    int lost = 0;
    for (int i = -warmup; i < count; ++i) {
        if (i == 0) {
            cpu_start = cpu_seconds();
        }
        const double start = now_seconds();
        write_frame(requester, request);
        can_frame answer{};
        bool answered = false;
        // Other ids are skipped; a full second with no frame counts the round trip as lost,
        // warm-up ones too.
        while (read_frame(requester, answer, 1000)) {
            if (answer.can_id == kSdoAnswer + kFloorNode) {
                answered = true;
                break;
            }
        }
        if (!answered) {
            ++lost;
        } else if (i >= 0) {
            rtt.push_back((now_seconds() - start) * 1e6);
        }
    }
    const double cpu = cpu_seconds() - cpu_start;
    g_stop = true;
    server.join();
    std::sort(rtt.begin(), rtt.end());
    if (rtt.empty()) {
        std::fprintf(stderr, "can_bench: no answer at all\n");
        return 1;
    }
    std::printf(
        "{\"median_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"cpu_us_per_op\": %.1f, "
        "\"lost\": %d}\n",
        percentile(rtt, 0.5), percentile(rtt, 0.99), rtt.back(), cpu * 1e6 / count, lost);
    return 0;
}

// ---- burst and count -------------------------------------------------------------------------

// Frame i leaves at start + i / rate (no earlier): a sender that fell behind catches up at once
// instead of spreading the delay over the rest.
void pace(std::chrono::steady_clock::time_point start, int i, double rate) {
    // Rate 0 or less means no pacing; at rate 1000, frame 250 waits for start plus 0.25 s.
    if (rate > 0) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(i / rate)));
    }
}

// rate 0: as fast as the bus takes them.
int burst(const std::string& iface, int count, std::uint16_t cob, double rate) {
    CanSocket socket = open_or_die(iface);
    const double start = now_seconds();
    const auto paced_from = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        pace(paced_from, i, rate);
        can_frame frame = make_frame(cob, {});
        frame.len = 4;
        // The sequence number, in host byte order.
        std::memcpy(frame.data, &i, sizeof i);
        write_frame(socket, frame);
    }
    const double seconds = now_seconds() - start;
    // The end marker: a receiver stops at the first one it sees.
    for (int i = 0; i < 5; ++i) {
        // The first marker follows after 200 ms, the other four 20 ms apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 200 : 20));
        write_frame(socket, make_frame(cob + 1u, {}));
    }
    std::printf("{\"sent\": %d, \"seconds\": %.6f, \"rate\": %.0f}\n", count, seconds,
                count / seconds);
    return 0;
}

int count_frames(const std::string& iface, std::uint16_t cob, int expect, int idle_ms) {
    CanSocket socket = open_or_die(iface);
    std::printf("ready\n");
    std::fflush(stdout);
    int seen = 0;
    double first = 0, last = 0;
    can_frame frame{};
    // Before the first frame it waits as long as it takes (up to a minute).
    while (seen < expect && read_frame(socket, frame, seen == 0 ? 60000 : idle_ms)) {
        // Other ids are skipped but still restart the idle wait, the end markers on cob + 1
        // included.
        if (frame.can_id != cob) {
            continue;
        }
        last = now_seconds();
        // With one frame, first equals last; with none, both stay 0.
        if (seen++ == 0) {
            first = last;
        }
    }
    std::printf("{\"count\": %d, \"first\": %.6f, \"last\": %.6f}\n", seen, first, last);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, [](int) { g_stop = true; });
    std::signal(SIGINT, [](int) { g_stop = true; });
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 2 && a[0] == "responder") {
        return responder(a[1]);
    }
    if (a.size() == 3 && a[0] == "floor") {
        return floor_run(a[1], std::atoi(a[2].c_str()));
    }
    if ((a.size() == 4 || a.size() == 5) && a[0] == "burst") {
        // Base 0 takes 0x hex, leading-0 octal or decimal; atoi and atof give 0 for non-numbers,
        // so burst then sends nothing or runs unpaced.
        return burst(a[1], std::atoi(a[2].c_str()),
                     static_cast<std::uint16_t>(std::strtoul(a[3].c_str(), nullptr, 0)),
                     a.size() == 5 ? std::atof(a[4].c_str()) : 0.0);
    }
    if (a.size() == 5 && a[0] == "count") {
        return count_frames(a[1],
                            static_cast<std::uint16_t>(std::strtoul(a[2].c_str(), nullptr, 0)),
                            std::atoi(a[3].c_str()), std::atoi(a[4].c_str()));
    }
    std::fputs(kUsage, stderr);
    return 2;
}
