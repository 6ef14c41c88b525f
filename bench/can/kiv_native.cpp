// kiv_native: the library's own core on its runtime, with no Python: awaited expedited uploads
// from the responder's node 5 and awaited sends, each run two ways:
//   direct  one task on the runtime makes the calls one after the other;
//   cross   the main thread hands each call over as the Python bridge does: a task spawned per
//           call on a strand of its own, its end signalled through an eventfd that the caller
//           waits on (as the event loop waits on its inbox).
// The direct sends keep the transmit queue full, so a counter on a socket of its own measures
// the rate at which the link writes frames while it has a backlog ("bus_rate").
// CPU figures are the whole process's (every thread) minus the counter's own thread.
// Prints one JSON object on stdout. Works on SocketCAN and, with KIV_CANOPEN_SIMCAN set, on the
// simulated network; the responder (can_bench responder) must already run on IFACE.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "link/interface.hpp"
#include "platform/can_socket.hpp"
#include "rt/runtime.hpp"
#include "rt/sleep.hpp"
#include "sdo/sdo_client.hpp"
#include "sdo/start.hpp"

namespace {

using kiv::CanOpenInterface;
using kiv::platform::CanNetwork;
using kiv::platform::CanSocket;

constexpr const char* kUsage =
    "usage: kiv_native IFACE [UPLOADS [SENDS]]\n"
    "  awaited uploads (default 5000) and sends (default 20000), direct and cross-thread\n";

constexpr std::uint8_t kNode = 5;
constexpr std::uint16_t kEntry = 0x1000;
constexpr std::uint16_t kSendCob = 0x1A4;
// Long enough that no send in the direct run fails: it measures the link, not the limit.
constexpr auto kPatientSend = std::chrono::seconds(10);

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// Runs `task` on the runtime and waits for its value on this thread.
template <typename T>
T run_on_runtime(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto done = promise.get_future();
    asio::co_spawn(kiv::rt::executor(), std::move(task), [&promise](std::exception_ptr e, T v) {
        if (e) {
            promise.set_exception(e);
        } else {
            promise.set_value(std::move(v));
        }
    });
    return done.get();
}

struct Link {
    std::optional<CanOpenInterface> interface;
    std::shared_ptr<kiv::LockedSdoClient> client;
};

asio::awaitable<Link> start_link(std::string iface, CanNetwork network) {
    auto [interface, handles] = kiv::canopen::start(std::move(iface), std::nullopt, network);
    // The link opens its sockets after the start: frames sent before are not received.
    co_await kiv::rt::sleep_for(std::chrono::milliseconds(500));
    Link link;
    link.client = interface.sdo_clients().at(kNode);
    link.interface.emplace(std::move(interface));
    co_return link;  // the tasks run on, detached
}

asio::awaitable<bool> upload_once(std::shared_ptr<kiv::LockedSdoClient> client) {
    auto guard = co_await client->lock();
    auto value = co_await guard->upload(kEntry, 0);
    co_return static_cast<bool>(value);
}

asio::awaitable<bool> send_once(CanOpenInterface* interface, std::uint32_t i,
                                std::chrono::nanoseconds limit) {
    // A named packet: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
    kiv::TxPacket packet{kSendCob, std::vector<std::uint8_t>(4)};
    std::memcpy(packet.data.data(), &i, sizeof i);
    auto sent = co_await interface->send(std::move(packet), limit);
    co_return static_cast<bool>(sent);
}

// The figures of one run of `count` calls.
struct Figures {
    std::vector<double> samples_us;
    double seconds = 0;
    double cpu = 0;
    int failed = 0;
};

// A call as the task that makes it: bool(true when it succeeded).
using MakeCall = std::function<asio::awaitable<bool>(std::uint32_t)>;

asio::awaitable<Figures> direct_calls(MakeCall make, int count) {
    Figures figures;
    figures.samples_us.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double start = now_seconds();
        figures.failed += !co_await make(static_cast<std::uint32_t>(i));
        figures.samples_us.push_back((now_seconds() - start) * 1e6);
    }
    co_return figures;
}

Figures direct(MakeCall make, int count) {
    const double cpu = cpu_seconds(RUSAGE_SELF);
    const double start = now_seconds();
    Figures figures = run_on_runtime(direct_calls(std::move(make), count));
    figures.seconds = now_seconds() - start;
    figures.cpu = cpu_seconds(RUSAGE_SELF) - cpu;
    return figures;
}

// The caller's side of the bridge: spawn, then sleep on the eventfd until the call's end.
class EventFd {
  public:
    EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) {
            std::perror("kiv_native: eventfd");
            std::exit(1);
        }
    }
    ~EventFd() { ::close(fd_); }
    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
    }
    void wait() const {
        for (;;) {
            std::uint64_t value = 0;
            if (::read(fd_, &value, sizeof value) == sizeof value) {
                return;
            }
            pollfd entry{fd_, POLLIN, 0};
            ::poll(&entry, 1, -1);
        }
    }

  private:
    int fd_;
};

Figures cross(const MakeCall& make, int count) {
    EventFd done;
    Figures figures;
    figures.samples_us.reserve(static_cast<std::size_t>(count));
    const double cpu = cpu_seconds(RUSAGE_SELF);
    const double start_all = now_seconds();
    for (int i = 0; i < count; ++i) {
        const double start = now_seconds();
        bool ok = false;
        asio::co_spawn(asio::make_strand(kiv::rt::executor()), make(static_cast<std::uint32_t>(i)),
                       [&done, &ok](std::exception_ptr e, bool succeeded) {
                           ok = !e && succeeded;
                           done.signal();
                       });
        done.wait();
        figures.failed += !ok;
        figures.samples_us.push_back((now_seconds() - start) * 1e6);
    }
    figures.seconds = now_seconds() - start_all;
    figures.cpu = cpu_seconds(RUSAGE_SELF) - cpu;
    return figures;
}

// Counts the frames on `cob` from a socket of its own, until `expect` came or a second passed
// without one.
class Counter {
  public:
    Counter(const CanNetwork& network, const std::string& iface, std::uint16_t cob, int expect) {
        auto opened = CanSocket::open(network, iface, CanSocket::Role::ReadWrite);
        if (!opened) {
            std::fprintf(stderr, "kiv_native: cannot open %s: %s\n", iface.c_str(),
                         std::strerror(opened.error().code));
            std::exit(1);
        }
        socket_.emplace(std::move(opened).value());
        thread_ = std::thread([this, cob, expect] { count(cob, expect); });
    }
    void join() { thread_.join(); }
    int seen() const { return seen_; }
    double rate() const { return seen_ > 1 ? (seen_ - 1) / (last_ - first_) : 0; }
    double cpu() const { return cpu_; }

  private:
    void count(std::uint16_t cob, int expect) {
        const double cpu = cpu_seconds(RUSAGE_THREAD);
        while (seen_ < expect) {
            auto got = socket_->read();
            if (!got) {
                pollfd entry{socket_->fd(), POLLIN, 0};
                if (got.error().code != EAGAIN || ::poll(&entry, 1, 1000) == 0) {
                    break;
                }
                continue;
            }
            if (got.value().can_id != cob) {
                continue;
            }
            last_ = now_seconds();
            if (seen_++ == 0) {
                first_ = last_;
            }
        }
        cpu_ = cpu_seconds(RUSAGE_THREAD) - cpu;
    }

    std::optional<CanSocket> socket_;
    std::thread thread_;
    int seen_ = 0;
    double first_ = 0, last_ = 0, cpu_ = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[at];
}

void print_timed(const char* name, Figures& f, int count, bool last = false) {
    std::sort(f.samples_us.begin(), f.samples_us.end());
    std::printf(
        "\"%s\": {\"median_us\": %.1f, \"p99_us\": %.1f, \"cpu_us_per_op\": %.1f, "
        "\"rate\": %.0f, \"failed\": %d}%s",
        name, percentile(f.samples_us, 0.5), percentile(f.samples_us, 0.99), f.cpu * 1e6 / count,
        count / f.seconds, f.failed, last ? "" : ", ");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string iface = argv[1];
    const int uploads = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int sends = argc > 3 ? std::atoi(argv[3]) : 20000;
    const CanNetwork network = CanNetwork::from_environment();
    Link link = run_on_runtime(start_link(iface, network));

    const MakeCall upload = [&link](std::uint32_t) { return upload_once(link.client); };
    const MakeCall patient_send = [&link](std::uint32_t i) {
        return send_once(&*link.interface, i, kPatientSend);
    };
    const MakeCall send = [&link](std::uint32_t i) {
        return send_once(&*link.interface, i, kiv::kSendTimeout);
    };

    direct(upload, std::max(uploads / 5, 100));  // warm-up
    Figures upload_direct = direct(upload, uploads);
    Figures upload_cross = cross(upload, uploads);

    Counter counter(network, iface, kSendCob, sends);
    Figures send_direct = direct(patient_send, sends);
    counter.join();
    send_direct.cpu -= counter.cpu();
    // Let the queue drain before the cross-thread sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Figures send_cross = cross(send, sends);

    std::printf("{");
    print_timed("upload_direct", upload_direct, uploads);
    print_timed("upload_cross", upload_cross, uploads);
    print_timed("send_direct", send_direct, sends);
    print_timed("send_cross", send_cross, sends);
    std::printf("\"bus_rate\": %.0f, \"bus_frames\": %d}\n", counter.rate(), counter.seen());
    std::fflush(stdout);
    // The link's tasks are detached and run until the process ends.
    std::_Exit(0);
}
