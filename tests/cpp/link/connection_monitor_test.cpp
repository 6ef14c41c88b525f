// The connection monitor on the simulated network, with the link started as a whole: its lines
// on standard output for each kind of set-up, a missing interface, an interface that vanishes
// and returns, and a state query that keeps failing.
#include "link/connection_monitor.hpp"
#include "platform/os_error.hpp"
#include "support/inotify.hpp"
#include "support/link.hpp"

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
    test::SimNetwork net;
    net.add("can0", c.up);
    net.set_bitrate(c.current);
    net.set_readonly(c.readonly);
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", c.wanted);

    EXPECT_EQ(out.wait_for_lines(c.lines.size()), c.lines);
    // Then only the silent state checks.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(out.lines(), c.lines);
    EXPECT_EQ(err.text(), "");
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
    test::SimNetwork net;  // can0 comes later, once the monitor is held back
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", 250000);

    test::HeldConnection held(link.interface);  // the monitor's next pass waits at its start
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
    held.release();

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

    EXPECT_EQ(out.wait_for_lines(2), test::kSetUpLines);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(net.link().bitrate, 500000u);
    EXPECT_TRUE(net.link().up);
}

// ---- Missing, vanishing, failing ----------------------------------------------------------

TEST_F(LinkMonitor, MissingInterfaceIsSilentUntilItAppears) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::SimNetwork net;
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", std::nullopt);

    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");

    net.add("can0", false);
    auto peer = test::open_peer();
    ASSERT_TRUE(test::wait_attached(link.interface, peer, out));
    EXPECT_EQ(out.lines(), test::kSetUpLines);
    EXPECT_TRUE(net.link().up);
    test::expect_frames_flow(link.interface, peer);
    EXPECT_EQ(err.text(), "");
}

TEST_F(LinkMonitor, InterfaceVanishesAndReturns) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::SimNetwork net;
    const auto first = net.add();
    test::Capture out(STDOUT_FILENO);
    test::Capture err(STDERR_FILENO);
    auto link = test::start_link("can0", std::nullopt);
    {
        auto peer = test::open_peer();
        ASSERT_TRUE(test::wait_attached(link.interface, peer, out));
    }

    net.remove();
    const Lines vanished = test::joined(
        test::kSetUpLines, {"STATE ERROR -> reconnect: Err(No such device (os error 19))"});
    EXPECT_EQ(out.wait_for_lines(3), vanished);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(out.lines(), vanished);
    // Meanwhile packets wait in the queue.
    EXPECT_EQ(test::send(link.interface, TxPacket{0x202, {1}}), "Ok");

    const auto second = net.add("can0", false);
    EXPECT_NE(second.index, first.index);
    auto peer = test::open_peer();
    ASSERT_TRUE(test::wait_attached(link.interface, peer, out, 2));
    EXPECT_EQ(out.lines(), test::joined(vanished, test::kSetUpLines));
    EXPECT_TRUE(net.link().up);

    test::expect_frames_flow(link.interface, peer);
    EXPECT_EQ(err.text(), "");
}

// A state query that fails while the interface is still there: every pass prints its lines and
// the next one follows a 100 ms pause, so the monitor never spins.
TEST_F(LinkMonitor, FailingStateQueriesArePaced) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::SimNetwork net;
    net.add();
    test::Capture out(STDOUT_FILENO);
    auto link = test::start_link("can0", std::nullopt);
    ASSERT_EQ(out.wait_for_lines(2), test::kSetUpLines);

    net.set_fail(EIO);
    std::this_thread::sleep_for(1s);
    const Lines lines = out.lines();
    // The C library's text: glibc says "Input/output error", musl "I/O error".
    const std::string eio = platform::to_string(platform::OsError{EIO});
    const Lines pass = {"STATE ERROR -> reconnect: Err(" + eio + ")", "INTERFACE connected",
                        "INTERFACE UP " + eio, "INTERFACE set UP"};
    ASSERT_GE(lines.size(), 2 + 2 * pass.size());
    for (std::size_t i = 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], pass[(i - 2) % pass.size()]) << "line " << i;
    }
    const auto errors = std::count(lines.begin(), lines.end(), pass[0]);
    EXPECT_LE(errors, 15) << "about one pass per 100 ms";

    // Once queries work again, the next set-up is the last.
    net.set_fail(0);
    std::this_thread::sleep_for(500ms);
    const Lines settled = out.lines();
    EXPECT_EQ(settled.back(), "INTERFACE set UP");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(out.lines(), settled);
}

// The opens of the interface's `link` file within `span`, from `watch`, an inotify descriptor
// watching the interface's directory: a state query on the simulated network opens it once.
int link_opens_within(int watch, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    int opens = 0;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        pollfd event{watch, POLLIN, 0};
        if (::poll(&event, 1, static_cast<int>(left.count())) != 1) {
            continue;
        }
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += e->len > 0 && std::string_view(e->name) == "link";
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return opens;
}

// Forgets the events `watch` holds now.
void drain(int watch) {
    pollfd event{watch, POLLIN, 0};
    alignas(inotify_event) char buffer[4096];
    while (::poll(&event, 1, 0) == 1 && ::read(watch, buffer, sizeof buffer) > 0) {
    }
}

// An idle link's state is read about every 100 ms, and a Ctrl-C during the pause between two
// reads ends the checks.
TEST_F(LinkMonitor, StateChecksGoOnUntilACtrlC) {
    KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated);
    test::SimNetwork net;
    net.add();
    test::Capture out(STDOUT_FILENO);
    auto link = test::start_link("can0", std::nullopt);
    ASSERT_EQ(out.wait_for_lines(2), test::kSetUpLines);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    KIV_SKIP_WITHOUT_INOTIFY(watch);
    ASSERT_GE(watch, 0);
    const int watched = ::inotify_add_watch(watch, (net.dir() + "/can0").c_str(), IN_OPEN);
    KIV_SKIP_WITHOUT_INOTIFY(watched);
    ASSERT_GE(watched, 0);
    std::this_thread::sleep_for(300ms);  // the link tasks have opened their sockets
    drain(watch);

    const int checks = link_opens_within(watch, 1000ms);
    EXPECT_GE(checks, 5);
    EXPECT_LE(checks, 15);

    // A read takes microseconds and the pause 100 ms, so a SIGINT finds the checks pausing; the
    // second, should the first have found them reading. The link tasks may reopen their
    // sockets once meanwhile, then they wait (or end) without touching the file.
    ASSERT_EQ(std::raise(SIGINT), 0);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(std::raise(SIGINT), 0);
    std::this_thread::sleep_for(500ms);
    drain(watch);
    EXPECT_EQ(link_opens_within(watch, 500ms), 0);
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
