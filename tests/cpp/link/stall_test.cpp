// Links that wait on their platform must not hold up other links: several links on can1 are kept
// waiting (a receiver that is always full, or a link-control answer that does not come) while a
// link on can0 runs SDO transfers with a live node and a periodic SYNC.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "nmt_sync/sync.hpp"
#include "rt/runtime.hpp"
#include "sdo/sdo_client.hpp"
#include "support/link.hpp"
#include "support/tool_process.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new receiver on the interface every 50 ms, its queue filled before it appears, so that every
// writer owes each new one its 100 ms of patience. The last few stay; older ones go.
class FullReceivers {
  public:
    explicit FullReceivers(std::string ifdir)
        : ifdir_(std::move(ifdir)), filler_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~FullReceivers() {
        stop_ = true;
        thread_.join();
        while (!live_.empty()) {
            remove_oldest();
        }
        ::close(filler_);
    }

  private:
    struct Receiver {
        int fd;
        std::string path;
    };

    static sockaddr_un address_of(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    void loop() {
        for (int n = 0; !stop_; ++n) {
            add("ep-full-" + std::to_string(n));
            if (live_.size() > 3) {
                remove_oldest();
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    void add(const std::string& name) {
        // Bound and filled under a hidden name, then renamed into view: no writer sees it with
        // room left.
        const std::string hidden = ifdir_ + "/." + name;
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(hidden);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return;
        }
        const can_frame filler{};
        for (int i = 0; i < 1000; ++i) {
            if (::sendto(filler_, &filler, sizeof filler, MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
                break;
            }
        }
        const std::string path = ifdir_ + "/" + name;
        ::rename(hidden.c_str(), path.c_str());
        live_.push_back({fd, path});
    }

    void remove_oldest() {
        ::unlink(live_.front().path.c_str());
        ::close(live_.front().fd);
        live_.pop_front();
    }

    std::string ifdir_;
    int filler_;
    std::deque<Receiver> live_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The simulated counterpart of a netlink answer that does not come: the interface's lock held,
// so every change request of its link waits for it (as long as the request lets it).
class WithheldLinkAnswer {
  public:
    explicit WithheldLinkAnswer(const std::string& ifdir)
        : fd_(::open((ifdir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~WithheldLinkAnswer() { ::close(fd_); }

  private:
    int fd_;
};

// The times at which SYNC frames reach a peer, read on a thread of its own.
class SyncWatch {
  public:
    explicit SyncWatch(platform::CanSocket peer)
        : peer_(std::move(peer)), thread_([this] { loop(); }) {}
    ~SyncWatch() { stop(); }
    void stop() {
        if (!stop_.exchange(true)) {
            thread_.join();
        }
    }
    // The arrival times within [from, to].
    std::vector<Clock::time_point> between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        std::vector<Clock::time_point> times;
        std::copy_if(seen_.begin(), seen_.end(), std::back_inserter(times),
                     [&](auto at) { return at >= from && at <= to; });
        return times;
    }

  private:
    void loop() {
        while (!stop_) {
            auto frame = test::read_frame(peer_, 20ms);
            if (frame && frame->can_id == sync::kCobId) {
                std::lock_guard lock(mutex_);
                seen_.push_back(Clock::now());
            }
        }
    }
    platform::CanSocket peer_;
    std::mutex mutex_;
    std::vector<Clock::time_point> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// sdo_node answering as node 5 on can0, stopped when it goes.
class LiveNode {
  public:
    LiveNode() : tool_(test::start_tool("sdo_node", {"can0", "5"})) {
        pollfd readable{tool_.out, POLLIN, 0};
        ready_ = ::poll(&readable, 1, 5000) == 1;
    }
    ~LiveNode() {
        ::kill(tool_.pid, SIGTERM);
        test::wait_status(tool_.pid);
        ::close(tool_.out);
        ::close(tool_.err);
    }
    bool ready() const { return ready_; }

  private:
    test::StartedTool tool_;
    bool ready_ = false;
};

asio::awaitable<CoResult<std::vector<std::uint8_t>>> upload_device_type(
    std::shared_ptr<rt::Mutex<SdoClient>> client) {
    auto guard = co_await client->lock();
    co_return co_await guard->upload(0x1000, 0);
}

enum class Stall { FullReceiver, WithheldLinkAnswer };

class LinkStall : public test::LinkTest, public testing::WithParamInterface<Stall> {};

TEST_P(LinkStall, OtherLinksKeepTheirTimers) {
    KIV_LINK_TEST_IN_CHILD(test::LinkNetwork::Simulated);
    test::SimNetwork net;
    net.add("can0");
    net.add("can1");
    // The figures go past the capture; the node started below does not inherit it.
    const int report = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", std::nullopt);
    {
        auto peer = test::open_peer("can0");
        ASSERT_TRUE(test::wait_attached(link.interface, peer, out));
    }
    LiveNode node;
    ASSERT_TRUE(node.ready());
    auto client = link.interface.sdo_clients().at(5);
    ASSERT_TRUE(test::run(upload_device_type(client))) << "the node does not answer";

    // More stalled links than the runtime has workers, each sending SYNCs to can1.
    std::optional<FullReceivers> full;
    std::optional<WithheldLinkAnswer> withheld;
    if (GetParam() == Stall::FullReceiver) {
        full.emplace(net.dir() + "/can1");
    } else {
        // Failing state queries send each monitor back to a new set-up, and so to the lock,
        // again and again.
        net.set_fail(EIO, "can1");
        withheld.emplace(net.dir() + "/can1");
    }
    std::vector<test::RunningLink> stalled;
    std::vector<sync::Server> stalled_syncs;
    for (std::size_t i = 0; i <= rt::worker_count(); ++i) {
        stalled.push_back(test::start_link("can1", std::nullopt));
        stalled_syncs.push_back(sync::Server::start(stalled.back().interface.clone()));
        stalled_syncs.back().set_period(rt::Duration::from_millis(10));
    }
    std::this_thread::sleep_for(300ms);

    SyncWatch syncs(test::open_peer("can0"));
    sync::Server sync_server = sync::Server::start(link.interface.clone());
    sync_server.set_period(rt::Duration::from_millis(10));
    const auto from = Clock::now() + 100ms;
    std::vector<Clock::duration> took;
    for (int i = 0; i < 10; ++i) {
        const auto began = Clock::now();
        auto answer = test::run(upload_device_type(client), 5s);
        took.push_back(Clock::now() - began);
        EXPECT_TRUE(answer) << "upload " << i << ": " << to_string(answer.error());
    }
    std::this_thread::sleep_until(std::max(Clock::now(), from + 1s));
    const auto to = Clock::now();
    syncs.stop();

    // Durations only in wide windows. A worker held by a stalled link shows at once: a writer
    // waiting out its full receivers on the worker gives uploads of about 800 ms and 5 SYNCs a
    // second, a link-control request answered on the worker uploads of a second and gaps as
    // long. A loaded machine (sanitizers, parallel tests, builds) alone has given uploads of up
    // to 160 ms, 49 SYNCs a second and gaps of up to 240 ms.
    const auto slowest = *std::max_element(took.begin(), took.end());
    EXPECT_LT(slowest, 400ms);
    const auto times = syncs.between(from, to);
    const double seconds = std::chrono::duration<double>(to - from).count();
    Clock::duration longest_gap{};
    auto previous = from;
    for (const auto at : times) {
        longest_gap = std::max(longest_gap, at - previous);
        previous = at;
    }
    longest_gap = std::max(longest_gap, to - previous);
    // A 10 ms period: about 100 a second.
    EXPECT_GE(static_cast<double>(times.size()), 25 * seconds);
    EXPECT_LE(static_cast<double>(times.size()), 110 * seconds);
    EXPECT_LT(longest_gap, 500ms);
    ::dprintf(report,
              "stall figures: slowest upload %.1f ms, %zu SYNCs in %.2f s, longest gap %.1f ms\n",
              std::chrono::duration<double, std::milli>(slowest).count(), times.size(), seconds,
              std::chrono::duration<double, std::milli>(longest_gap).count());
    ::close(report);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkStall,
                         testing::Values(Stall::FullReceiver, Stall::WithheldLinkAnswer),
                         [](const auto& info) {
                             return info.param == Stall::FullReceiver ? "FullReceiver"
                                                                      : "WithheldLinkAnswer";
                         });

}  // namespace
}  // namespace kiv
