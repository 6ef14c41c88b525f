// The connection monitor on the simulated network, on a clock the test advances: its lines on
// standard output for each kind of set-up, its state checks and pauses, a missing interface, an
// interface that vanishes and returns, and a state query that keeps failing. Most tests run the
// monitor alone, so that its waits are the only timers and each pass is exact; two start the
// link as a whole and see frames flow once the interface is back.
#include "link/connection_monitor.hpp"
#include "link/retry_wait.hpp"
#include "platform/os_error.hpp"
#include "rt/clock.hpp"
#include "support/inotify.hpp"
#include "support/link.hpp"
#include "support/tx_bench.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string_view>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::LinkNetwork;
using test::next_peer_frame;
using test::next_received;

// ---- The monitor alone -----------------------------------------------------------------------

// The connection monitor without the link tasks, on the test's clock, for the link named "can0"
// on the process's simulated network: its waits are the only timers, and the notices it gives
// the tasks are kept for the test to count.
class LoneMonitor {
  public:
    LoneMonitor(rt::ManualClock& clock, std::optional<std::uint32_t> bitrate)
        : clock_(clock),
          queue_(rt::make_queue<TxPacket>(kChannelCapacity)),
          broadcast_(rt::make_broadcast<RxMessage>(kChannelCapacity)),
          interface_(std::make_shared<rt::Mutex<Connection>>(
                         Connection{"can0", bitrate, platform::CanNetwork::from_environment()}),
                     queue_.first, broadcast_.subscribe()),
          handle_(rt::spawn(ConnectionMonitor::run(
              ConnectionMonitor{interface_.clone(), tx_reconnect_, rx_reconnect_}))) {}

    // Waits until the monitor's one timer is armed, `kRetryPause` from now, which shows that it
    // has done all it does at the present time; false when it is not within 10 s.
    bool waiting() { return clock_.wait_for_deadlines({clock_.now() + kRetryPause}); }
    // Once the monitor waits: time moves on to the end of its wait.
    void pass() {
        ASSERT_TRUE(waiting()) << "armed: " << clock_.deadlines().size() << " timers";
        clock_.advance(kRetryPause);
    }
    // Whether each link task got a notice to reopen since the last look (a notice is one permit,
    // however often it was given).
    bool notified_both() {
        auto tx = tx_reconnect_->notified();
        auto rx = rx_reconnect_->notified();
        const bool to_tx = tx.poll();
        const bool to_rx = rx.poll();
        EXPECT_EQ(to_tx, to_rx);
        return to_tx && to_rx;
    }
    const rt::JoinHandle& handle() const { return handle_; }

  private:
    rt::ManualClock& clock_;
    std::pair<TxQueueSender, TxQueueReceiver> queue_;
    rt::BroadcastSender<RxMessage> broadcast_;
    CanOpenInterface interface_;
    std::shared_ptr<rt::Notify> tx_reconnect_ = std::make_shared<rt::Notify>();
    std::shared_ptr<rt::Notify> rx_reconnect_ = std::make_shared<rt::Notify>();
    rt::JoinHandle handle_;
};

// ---- One set-up per case ------------------------------------------------------------------

struct SetupCase {
    std::string name;
    bool up;                               // the interface before the start
    std::optional<std::uint32_t> current;  // its bit rate
    bool readonly;
    std::optional<std::uint32_t> wanted;
    Lines lines;
    bool up_after;
    std::optional<std::uint32_t> bitrate_after;
};

void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kEperm = "Operation not permitted (os error 1)";

const SetupCase kSetupCases[] = {
    {"NoBitrateWanted", true, 250000, false, std::nullopt, test::kSetUpLines, true, 250000},
    {"NoBitrateWantedInterfaceDown", false, std::nullopt, false, std::nullopt, test::kSetUpLines,
     true, std::nullopt},
    {"EqualBitrate", true, 500000, false, 500000, test::kSetUpLines, true, 500000},
    {"DifferentBitrate",
     true,
     250000,
     false,
     500000,
     {"INTERFACE connected", "INTERFACE set bitrate 500000", "INTERFACE set UP"},
     true,
     500000},
    {"InterfaceReportsNoBitrate",
     false,
     std::nullopt,
     false,
     125000,
     {"INTERFACE connected", "INTERFACE set bitrate 125000", "INTERFACE set UP"},
     true,
     125000},
    {"ReadonlyDifferentBitrate",
     true,
     250000,
     true,
     500000,
     {"INTERFACE connected", "INTERFACE DOWN " + kEperm, "INTERFACE BITRATE " + kEperm,
      "INTERFACE set bitrate 500000", "INTERFACE UP " + kEperm, "INTERFACE set UP"},
     true,
     250000},
    // Bring-up is asked for even when the interface is up already.
    {"ReadonlyNoBitrateWanted",
     true,
     std::nullopt,
     true,
     std::nullopt,
     {"INTERFACE connected", "INTERFACE UP " + kEperm, "INTERFACE set UP"},
     true,
     std::nullopt},
    {"ReadonlyInterfaceDown",
     false,
     std::nullopt,
     true,
     std::nullopt,
     {"INTERFACE connected", "INTERFACE UP " + kEperm, "INTERFACE set UP"},
     false,
     std::nullopt},
};

class LinkMonitorSetup : public test::LinkTest, public testing::WithParamInterface<SetupCase> {};

TEST_P(LinkMonitorSetup, Lines) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    const SetupCase& c = GetParam();
    rt::ManualClock clock;
    test::SimNetwork net;
    net.add("can0", c.up);
    net.set_bitrate(c.current);
    net.set_readonly(c.readonly);
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    LoneMonitor monitor(clock, c.wanted);

    ASSERT_TRUE(monitor.waiting());  // for its first state check
    EXPECT_EQ(out.lines(), c.lines);
    EXPECT_TRUE(monitor.notified_both());
    // Then only the silent state checks, one every 100 ms.
    for (int check = 0; check < 4; ++check) {
        monitor.pass();
    }
    ASSERT_TRUE(monitor.waiting());
    EXPECT_EQ(out.lines(), c.lines);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(monitor.notified_both());
    const auto after = net.link();
    EXPECT_EQ(after.up, c.up_after);
    EXPECT_EQ(after.bitrate, c.bitrate_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkMonitorSetup, testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return info.param.name; });

// ---- Unreadable bit rate --------------------------------------------------------------------

class LinkMonitor : public test::LinkTest {};

// Whether someone opens the file that `watch` (an inotify descriptor) watches within `limit`.
bool opened_within(int watch, std::chrono::milliseconds limit) {
    pollfd event{watch, POLLIN, 0};
    return ::poll(&event, 1, static_cast<int>(limit.count())) == 1;
}

// The simulated `fail` field fails every request of the interface, the bring-up as well, so it
// cannot make the bit-rate query fail alone. The interface's own lock can: every change request
// takes it (opening the lock file first) and a query does not. With `fail` set and that lock held
// by the test, the monitor's bit-rate query fails and its next request waits for the lock (up to
// its time limit); the test then clears `fail` (as the lock's holder, by replacing `link`) and
// lets go, and the bring-up succeeds.
TEST_F(LinkMonitor, UnreadableBitrateIsLeftAlone) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    rt::ManualClock clock;
    test::SimNetwork net;  // can0 comes later, while the monitor pauses
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    LoneMonitor monitor(clock, 250000);
    ASSERT_TRUE(monitor.waiting());

    net.add("can0", true);
    net.set_bitrate(500000);
    net.set_fail(EIO);
    const std::string lock_path = net.dir() + "/can0/lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    KIV_SKIP_WITHOUT_INOTIFY(watch);
    ASSERT_GE(watch, 0);
    const int watched = ::inotify_add_watch(watch, lock_path.c_str(), IN_OPEN);
    KIV_SKIP_WITHOUT_INOTIFY(watched);
    ASSERT_GE(watched, 0);
    monitor.pass();

    ASSERT_TRUE(opened_within(watch, 5000ms)) << "the monitor never asked for a change";
    ::close(watch);
    EXPECT_EQ(out.lines(), Lines{"INTERFACE connected"});

    auto cleared = net.link();
    cleared.fail = 0;
    {
        const std::string temporary = net.dir() + "/can0/.link-test";
        std::ofstream(temporary) << platform::simcan::to_string(cleared) << "\n";
        ASSERT_EQ(::rename(temporary.c_str(), (net.dir() + "/can0/link").c_str()), 0);
    }
    ::close(lock_fd);

    ASSERT_TRUE(monitor.waiting());  // for its first state check
    EXPECT_EQ(out.lines(), test::kSetUpLines);
    monitor.pass();
    ASSERT_TRUE(monitor.waiting());
    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(net.link().bitrate, 500000u);
    EXPECT_TRUE(net.link().up);
}

// ---- Missing, vanishing, failing ----------------------------------------------------------

// The link as a whole: the monitor and both link tasks find no interface and retry every
// 100 ms, silently, until it appears.
TEST_F(LinkMonitor, MissingInterfaceIsSilentUntilItAppears) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    rt::ManualClock clock;
    test::SimNetwork net;
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", std::nullopt);

    for (int pass = 0; pass < 5; ++pass) {
        test::pass_link_pauses(clock, 3);
    }
    ASSERT_TRUE(test::link_pauses(clock, 3)) << test::armed_timers(clock);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");

    net.add("can0", false);
    auto peer = test::open_peer();
    test::pass_link_pauses(clock, 3);
    ASSERT_TRUE(test::wait_attached(clock, link.interface, peer, out));
    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_TRUE(net.link().up);
    test::expect_frames_flow(link.interface, peer);
    EXPECT_EQ(err.text(), "");
}

// The link as a whole: the next state check finds the interface gone; the monitor and both link
// tasks then retry every 100 ms, silently, while packets wait in the queue, until it is back.
TEST_F(LinkMonitor, InterfaceVanishesAndReturns) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    rt::ManualClock clock;
    test::SimNetwork net;
    const auto first = net.add();
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", std::nullopt);
    {
        auto peer = test::open_peer();
        ASSERT_TRUE(test::wait_attached(clock, link.interface, peer, out));
    }

    net.remove();
    test::pass_link_pauses(clock, 1);  // the monitor's next state check
    const Lines vanished = test::joined(
        test::kSetUpLines, {"STATE ERROR -> reconnect: Err(No such device (os error 19))"});
    for (int pass = 0; pass < 5; ++pass) {
        test::pass_link_pauses(clock, 3);
    }
    ASSERT_TRUE(test::link_pauses(clock, 3)) << test::armed_timers(clock);
    EXPECT_EQ(out.lines(), vanished);
    EXPECT_EQ(test::send(link.interface, TxPacket{0x202, {1}}), "Ok");

    // Back up at once, so the packet waiting in the queue can go out before the monitor's
    // notice reaches the transmit task.
    const auto second = net.add("can0", true);
    EXPECT_NE(second.index, first.index);
    auto peer = test::open_peer();
    test::pass_link_pauses(clock, 3);
    ASSERT_TRUE(test::wait_attached(clock, link.interface, peer, out, 2));
    EXPECT_EQ(out.lines(), test::joined(vanished, test::kSetUpLines));

    test::expect_frames_flow(link.interface, peer);
    EXPECT_EQ(err.text(), "");
}

// A state query that fails while the interface is still there: every pass prints its lines and
// the next one follows a 100 ms pause, so the monitor never spins.
TEST_F(LinkMonitor, FailingStateQueriesArePaced) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    rt::ManualClock clock;
    test::SimNetwork net;
    net.add();
    test::Capture out(STDOUT_FILENO);
    LoneMonitor monitor(clock, std::nullopt);
    ASSERT_TRUE(monitor.waiting());
    ASSERT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_TRUE(monitor.notified_both());

    net.set_fail(EIO);
    // The C library's text: glibc says "Input/output error", musl "I/O error".
    const std::string eio = platform::to_string(platform::OsError{EIO});
    const Lines pass = {"STATE ERROR -> reconnect: Err(" + eio + ")", "INTERFACE connected",
                        "INTERFACE UP " + eio, "INTERFACE set UP"};
    // The check that fails prints the first line; each pass after it, 100 ms later, all four.
    for (std::size_t passes = 0; passes < 5; ++passes) {
        monitor.pass();
        ASSERT_TRUE(monitor.waiting()) << "pass " << passes;
        const Lines lines = out.lines();
        ASSERT_EQ(lines.size(), 3 + passes * pass.size()) << "pass " << passes;
        for (std::size_t i = 2; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], pass[(i - 2) % pass.size()]) << "line " << i;
        }
        EXPECT_TRUE(monitor.notified_both()) << "pass " << passes;
    }

    // Once queries work again, the next set-up is the last.
    net.set_fail(0);
    const Lines failed = out.lines();
    monitor.pass();
    ASSERT_TRUE(monitor.waiting());
    EXPECT_EQ(out.lines(), test::joined(failed, test::kSetUpLines));
    EXPECT_TRUE(monitor.notified_both());
    for (int check = 0; check < 3; ++check) {
        monitor.pass();
    }
    ASSERT_TRUE(monitor.waiting());
    EXPECT_EQ(out.lines(), test::joined(failed, test::kSetUpLines));
    EXPECT_FALSE(monitor.notified_both());
}

// The opens of the interface's `link` file that `watch` (an inotify descriptor watching the
// interface's directory) holds now: a state query on the simulated network opens it once.
int link_opens(int watch) {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (pollfd event{watch, POLLIN, 0}; ::poll(&event, 1, 0) == 1;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += e->len > 0 && std::string_view(e->name) == "link";
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return opens;
}

// An idle link's state is read every 100 ms, and a Ctrl-C during the pause between two reads
// ends the checks and the monitor.
TEST_F(LinkMonitor, StateChecksGoOnUntilACtrlC) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    rt::ManualClock clock;
    test::SimNetwork net;
    net.add();
    test::Capture out(STDOUT_FILENO);
    LoneMonitor monitor(clock, std::nullopt);
    ASSERT_TRUE(monitor.waiting());
    ASSERT_EQ(out.lines(), test::kSetUpLines);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    KIV_SKIP_WITHOUT_INOTIFY(watch);
    ASSERT_GE(watch, 0);
    const int watched = ::inotify_add_watch(watch, (net.dir() + "/can0").c_str(), IN_OPEN);
    KIV_SKIP_WITHOUT_INOTIFY(watched);
    ASSERT_GE(watched, 0);

    for (int check = 0; check < 5; ++check) {
        monitor.pass();
        ASSERT_TRUE(monitor.waiting());
        EXPECT_EQ(link_opens(watch), 1) << "check " << check;
    }

    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_TRUE(test::finished_within(monitor.handle(), 10s));
    EXPECT_TRUE(clock.deadlines().empty());
    clock.advance(1s);
    EXPECT_EQ(link_opens(watch), 0);
    ::close(watch);
    EXPECT_EQ(out.lines(), test::kSetUpLines);
}

TEST(LinkMonitorText, StateResultText) {
    using Query = platform::Result<std::optional<platform::CanState>>;
    EXPECT_EQ(state_result_text(Query(platform::OsError{ENODEV})),
              "Err(No such device (os error 19))");
    EXPECT_EQ(state_result_text(Query(std::optional<platform::CanState>())), "Ok(None)");
    EXPECT_EQ(state_result_text(Query(platform::CanState::BusOff)), "Ok(Some(BusOff))");
    EXPECT_EQ(state_result_text(Query(platform::CanState::ErrorActive)), "Ok(Some(ErrorActive))");
}

}  // namespace
}  // namespace kiv
