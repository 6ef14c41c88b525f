#pragma once
// Helpers for tests of the running link: canopen::start with its receive task, transmit task and
// connection monitor.
//
// The link tasks never end. Left running, one test's tasks would print into the next test's
// captured output and take its SIGINTs. So every link test runs in a process of its own: the test
// (a LinkTest) re-executes this binary for itself alone, on a fresh simulated network the parent
// made, and the child leaves with _exit once the body is done, without tearing down what the tasks
// still use.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "link/retry_wait.hpp"
#include "platform/can_socket.hpp"
#include "platform/simcan_link.hpp"
#include "rt/clock.hpp"
#include "run.hpp"
#include "sdo/start.hpp"
#include "simnet.hpp"

extern char** environ;

namespace kiv::test {

using namespace std::chrono_literals;

// Set in the environment of a link test's own process.
inline constexpr std::string_view kLinkChildVariable = "KIV_TEST_LINK_CHILD";

// Begins the line on which a link test's process says that its test skipped, and why.
inline constexpr std::string_view kLinkChildSkipped = "KIV-LINK-TEST-SKIPPED: ";

inline bool in_link_child() {
    const char* value = ::getenv(std::string(kLinkChildVariable).c_str());
    return value != nullptr && *value != '\0';
}

enum class LinkNetwork { Simulated, Real };

// The tests a gtest process started, by the "[ RUN      ] Suite.Name" lines of its output.
inline std::vector<std::string> tests_started(const std::string& output) {
    constexpr std::string_view kRun = "[ RUN      ] ";
    std::vector<std::string> names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(kRun)) {
            names.push_back(line.substr(kRun.size()));
        }
    }
    return names;
}

// Runs the current test alone in a new process of this binary and fails the test when that
// process does. Simulated: the child gets an empty simulated network of its own in
// KIV_CANOPEN_SIMCAN, removed afterwards; Real: the child runs without KIV_CANOPEN_SIMCAN.
inline void run_test_in_child(LinkNetwork network,
                              std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test_name = std::string(info->test_suite_name()) + "." + info->name();
    const std::string filter = "--gtest_filter=" + test_name;

    std::string dir;
    if (network == LinkNetwork::Simulated) {
        char pattern[] = "/tmp/kivlink-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    const std::string simcan_prefix = std::string(platform::simcan::kEnvironmentVariable) + "=";
    const std::string child_prefix = std::string(kLinkChildVariable) + "=";
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with(simcan_prefix) && !text.starts_with(child_prefix)) {
            env.emplace_back(text);
        }
    }
    env.push_back(child_prefix + "1");
    if (!dir.empty()) {
        env.push_back(simcan_prefix + dir);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string color = "--gtest_color=no";
    std::string filter_arg = filter;
    std::vector<char*> argv{program.data(), filter_arg.data(), color.data(), nullptr};

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // A process group of its own, ended with it: helpers it started and did not stop (it may
    // have died) go too, and hold neither the output pipe nor the network.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        FAIL() << "cannot start the test's own process: " << std::strerror(spawned);
    }

    // Read until the pipe closes, or the child has ended and the pipe holds nothing more (a helper
    // it left may hold the pipe open), or the time is up. The child is only reaped after its
    // group is ended, so that the group's number cannot have passed to another process.
    std::string output;
    bool timed_out = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t ended{};
        const bool child_ended =
            ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = !child_ended;
            break;
        }
        pollfd readable{pipe_fds[0], POLLIN, 0};
        const int wait_ms =
            child_ended ? 0 : static_cast<int>(std::min<long long>(left.count(), 100));
        if (::poll(&readable, 1, wait_ms) <= 0) {
            if (child_ended) {
                break;
            }
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::kill(-pid, SIGKILL);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    if (timed_out) {
        ADD_FAILURE() << "the test's process did not end within " << limit.count()
                      << " s; its output:\n"
                      << output;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the test failed in its own process ("
                      << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << "); its output:\n"
                      << output;
    } else if (tests_started(output) != std::vector<std::string>{test_name}) {
        // A filter that matches nothing leaves a process that ran no test and exits with 0.
        ADD_FAILURE() << "the test's process did not run " << test_name << " alone; its output:\n"
                      << output;
    } else if (const auto at = output.find(kLinkChildSkipped); at != std::string::npos) {
        GTEST_SKIP() << output.substr(at + kLinkChildSkipped.size());
    }
}

// The fixture of every link test. The body begins with KIV_LINK_TEST_IN_CHILD(network): in the
// test's own process it runs the test in a child and returns; in the child it goes on.
class LinkTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (in_link_child()) {
            if (IsSkipped()) {
                // The parent reports the skip: this process ends before gtest would print it.
                const auto* result =
                    ::testing::UnitTest::GetInstance()->current_test_info()->result();
                std::string why;
                for (int i = 0; i < result->total_part_count(); ++i) {
                    why += result->GetTestPartResult(i).message();
                }
                std::printf("%s%s\n", std::string(kLinkChildSkipped).c_str(), why.c_str());
            }
            // The link tasks still run: leave without static destructors or any other teardown.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(HasFailure() ? 1 : 0);
        }
    }
};

#define KIV_LINK_TEST_IN_CHILD(network)              \
    do {                                             \
        if (!::kiv::test::in_link_child()) {         \
            ::kiv::test::run_test_in_child(network); \
            return;                                  \
        }                                            \
    } while (false)

// The simulated network of a child (from KIV_CANOPEN_SIMCAN), to add, change and remove
// interfaces on.
class SimNetwork {
  public:
    SimNetwork() {
        auto dir = platform::simcan::directory_from_env();
        if (!dir) {
            throw std::runtime_error("no simulated network in this process");
        }
        dir_ = *dir;
    }
    const std::string& dir() const { return dir_; }

    platform::simcan::Link add(const std::string& name = "can0", bool up = true) {
        return add_sim_interface(dir_, name, up);
    }
    void remove(const std::string& name = "can0") {
        check(platform::simcan::delete_interface(dir_, name), "delete");
    }
    platform::simcan::Link link(const std::string& name = "can0") {
        auto link = platform::simcan::read_link(dir_, name);
        if (!link) {
            throw std::runtime_error("cannot read " + name + ": " + to_string(link.error()));
        }
        return link.value();
    }
    void set_bitrate(std::optional<std::uint32_t> bitrate, const std::string& name = "can0") {
        check(platform::simcan::set_bitrate(dir_, name, bitrate), "set the bit rate of");
    }
    void set_readonly(bool readonly, const std::string& name = "can0") {
        check(platform::simcan::set_readonly(dir_, name, readonly), "set readonly on");
    }
    void set_fail(int error, const std::string& name = "can0") {
        check(platform::simcan::set_fail(dir_, name, error), "set fail on");
    }

  private:
    static void check(const platform::Result<void>& result, const char* what) {
        if (!result) {
            throw std::runtime_error(std::string("cannot ") + what +
                                     " the interface: " + to_string(result.error()));
        }
    }
    std::string dir_;
};

// Redirects one of the process's descriptors (stdout or stderr) to a fresh file for its
// lifetime, so that the lines the link writes with ::write can be read back. If the test has
// failed by the time the capture ends, the captured text goes to the original descriptor, so
// no message (gtest's own among them) is lost.
class Capture {
  public:
    explicit Capture(int fd) : fd_(fd) {
        char path[] = "/tmp/kivcap-XXXXXX";
        file_ = ::mkstemp(path);
        if (file_ < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        ::unlink(path);
        flush();
        saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);  // not for the helpers a test starts
        ::dup2(file_, fd_);
    }
    ~Capture() {
        flush();
        ::dup2(saved_, fd_);
        ::close(saved_);
        if (::testing::Test::HasFailure()) {
            const std::string dump = "--- captured on fd " + std::to_string(fd_) + ":\n" + text() +
                                     "--- end of capture\n";
            [[maybe_unused]] auto written = ::write(fd_, dump.data(), dump.size());
        }
        ::close(file_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string text() const {
        std::string all;
        char buffer[4096];
        for (off_t offset = 0;;) {
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
            if (n <= 0) {
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }
    // The complete lines so far, without their line feeds.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::string all = text();
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            result.push_back(all.substr(start, end - start));
        }
        return result;
    }
    // Waits up to `limit` until `done(lines())` holds; tells whether it did.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = 5000ms) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done(lines())) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // Waits until `count` lines have come (or `limit` has passed); gives all lines so far.
    std::vector<std::string> wait_for_lines(std::size_t count,
                                            std::chrono::milliseconds limit = 5000ms) const {
        wait_until([&](const auto& lines) { return lines.size() >= count; }, limit);
        return lines();
    }

  private:
    static void flush() {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

// What the monitor prints for a set-up that changes nothing but brings the link up.
inline const std::vector<std::string> kSetUpLines = {"INTERFACE connected", "INTERFACE set UP"};

// `a` followed by `b`.
inline std::vector<std::string> joined(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- The link -----------------------------------------------------------------------------

struct RunningLink {
    CanOpenInterface interface;
    JoinHandles handles;
};

inline asio::awaitable<std::pair<CanOpenInterface, JoinHandles>> start_on_runtime(
    std::string name, std::optional<std::uint32_t> bitrate, platform::CanNetwork network) {
    co_return canopen::start(std::move(name), bitrate, std::move(network));
}

// Starts a link on the network KIV_CANOPEN_SIMCAN names now (the real one when it is unset).
inline RunningLink start_link(const std::string& name, std::optional<std::uint32_t> bitrate) {
    auto started = run(start_on_runtime(name, bitrate, platform::CanNetwork::from_environment()));
    return RunningLink{std::move(started.first), std::move(started.second)};
}

// Queues a packet through `link` as every producer does; "Ok" or the error's text form.
inline std::string send(CanOpenInterface& link, TxPacket packet,
                        std::chrono::nanoseconds limit = kSendTimeout) {
    CoResult<void> sent = run(link.send(std::move(packet), limit));
    return sent ? "Ok" : to_string(sent.error());
}

// Holds the connection record's lock as the monitor does during a set-up: no link task can open
// a socket until release(); sockets already open go on working.
class HeldConnection {
  public:
    explicit HeldConnection(CanOpenInterface& link) {
        guard_.emplace(run(lock(link.connection())));
    }
    void release() { guard_.reset(); }

  private:
    using Guard = rt::Mutex<Connection>::Guard;
    static asio::awaitable<Guard> lock(SharedConnection connection) {
        co_return co_await connection->lock();
    }
    std::optional<Guard> guard_;
};

// Frames the tests use to find out whether the link is attached; ignored everywhere else.
inline constexpr std::uint16_t kProbeToLink = 0x7E5;
inline constexpr std::uint16_t kProbeFromLink = 0x7E6;

// The text of what a subscription gave: the message's text form, "Lagged(n)", "Closed", or
// "nothing" when nothing came.
inline std::string received_text(const std::optional<rt::Received<RxMessage>>& received) {
    if (!received) {
        return "nothing";
    }
    if (const auto* message = std::get_if<RxMessage>(&*received)) {
        return to_string(*message);
    }
    if (const auto* lagged = std::get_if<rt::Lagged>(&*received)) {
        return "Lagged(" + std::to_string(lagged->missed) + ")";
    }
    return "Closed";
}

// What the link's subscription gives next, probes skipped, waiting up to `limit`.
inline std::string next_received(CanOpenInterface& link, std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                   deadline - std::chrono::steady_clock::now());
        auto received = link.rx().recv_blocking_for(left);
        if (received) {
            const auto* message = std::get_if<RxMessage>(&*received);
            if (message != nullptr &&
                (message->cob_id == kProbeToLink || message->cob_id == kProbeFromLink)) {
                continue;
            }
        }
        return received_text(received);
    }
}

// can-utils' notation: "123#0102", "1ABCDEF0#..." for 29-bit identifiers, "123#R" for remote.
inline std::string frame_text(const can_frame& frame) {
    char id[16];
    if (frame.can_id & CAN_EFF_FLAG) {
        std::snprintf(id, sizeof id, "%08X#", frame.can_id & CAN_EFF_MASK);
    } else {
        std::snprintf(id, sizeof id, "%03X#", frame.can_id & CAN_SFF_MASK);
    }
    std::string text = id;
    if (frame.can_id & CAN_RTR_FLAG) {
        return text + "R";
    }
    for (std::size_t i = 0; i < frame.len && i < CAN_MAX_DLEN; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
        text += byte;
    }
    return text;
}

// The next frame the peer receives that is not a probe; none when none came within `limit`.
inline std::optional<can_frame> next_peer_can_frame(platform::CanSocket& peer,
                                                    std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()));
        auto frame = read_frame(peer, left);
        if (frame && (frame->can_id & CAN_EFF_FLAG) == 0 && frame->can_id == kProbeFromLink) {
            continue;
        }
        return frame;
    }
}

// The same in frame_text form; "nothing" when none came within `limit`.
inline std::string next_peer_frame(platform::CanSocket& peer,
                                   std::chrono::milliseconds limit = 2000ms) {
    const auto frame = next_peer_can_frame(peer, limit);
    return frame ? frame_text(*frame) : "nothing";
}

// Probes until a frame has passed each way between the peer and the link; tells whether both
// did within `limit`.
inline bool probe_both_ways(CanOpenInterface& link, platform::CanSocket& peer,
                            std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool inbound = false;
    while (!inbound && std::chrono::steady_clock::now() < deadline) {
        static_cast<void>(peer.write(make_frame(kProbeToLink)));
        const auto step = std::chrono::steady_clock::now() + 200ms;
        while (!inbound && std::chrono::steady_clock::now() < step) {
            auto received = link.rx().recv_blocking_for(step - std::chrono::steady_clock::now());
            const auto* message = received ? std::get_if<RxMessage>(&*received) : nullptr;
            inbound = message != nullptr && message->cob_id == kProbeToLink;
        }
    }
    bool outbound = false;
    while (inbound && !outbound && std::chrono::steady_clock::now() < deadline) {
        send(link, TxPacket{kProbeFromLink, {}});
        const auto step = std::chrono::steady_clock::now() + 200ms;
        while (!outbound && std::chrono::steady_clock::now() < step) {
            auto frame = read_frame(peer, 20ms);
            outbound = frame && frame->can_id == kProbeFromLink;
        }
    }
    return inbound && outbound;
}

// Waits for the monitor's `set_ups`-th "INTERFACE set UP" (the notices follow it), gives both
// link tasks time to take the notice and reopen, then probes until a frame has passed each way.
// Returns whether the link got attached.
inline bool wait_attached(CanOpenInterface& link, platform::CanSocket& peer, const Capture& out,
                          std::size_t set_ups = 1, std::chrono::milliseconds limit = 10000ms) {
    if (!out.wait_until(
            [&](const auto& lines) {
                return static_cast<std::size_t>(
                           std::count(lines.begin(), lines.end(), "INTERFACE set UP")) >= set_ups;
            },
            limit)) {
        return false;
    }
    std::this_thread::sleep_for(300ms);
    return probe_both_ways(link, peer, limit);
}

// ---- The link on a test's clock ------------------------------------------------------------
//
// A link started while a rt::ManualClock is installed takes its time from it. Its timers are all
// 100 ms: the monitor's pause before its next state check or retry, and each link task's pause
// between two socket cycles. A link task with its socket open waits for frames and packets
// only, so an idle attached link has one timer armed: the monitor's.

// Whether exactly `timers` timers are armed, all due kRetryPause from now, waiting up to 10 s
// for it: then the monitor and the link tasks have done all they do at the present time, and
// each of those that pause does. Wait for it before changing the network.
inline bool link_pauses(rt::ManualClock& clock, std::size_t timers) {
    const std::vector<rt::Clock::time_point> due(timers, clock.now() + kRetryPause);
    return clock.wait_for_deadlines(due);
}

// The text of the timers armed now: when each is due, from now.
inline std::string armed_timers(const rt::ManualClock& clock) {
    std::string text = std::to_string(clock.deadlines().size()) + " timers armed, due in:";
    for (const auto deadline : clock.deadlines()) {
        text += " " + std::to_string((deadline - clock.now()) / 1ms) + " ms";
    }
    return text;
}

// Once link_pauses(clock, timers): time moves on by kRetryPause, to the end of each pause.
inline void pass_link_pauses(rt::ManualClock& clock, std::size_t timers) {
    ASSERT_TRUE(link_pauses(clock, timers)) << armed_timers(clock);
    clock.advance(kRetryPause);
}

// Waits for the monitor's `set_ups`-th "INTERFACE set UP", the clock standing still since the
// set-up: its notice has ended both link tasks' cycles, so they pause with the monitor. Once
// that pause has passed they reopen, and the monitor waits for its next check. Then probes until
// a frame has passed each way. Returns whether the link got attached.
inline bool wait_attached(rt::ManualClock& clock, CanOpenInterface& link, platform::CanSocket& peer,
                          const Capture& out, std::size_t set_ups = 1,
                          std::chrono::milliseconds limit = 10000ms) {
    const auto set_up = [&](const auto& lines) {
        return static_cast<std::size_t>(
                   std::count(lines.begin(), lines.end(), "INTERFACE set UP")) >= set_ups;
    };
    if (!out.wait_until(set_up, limit) || !link_pauses(clock, 3)) {
        ADD_FAILURE() << "no set-up with the link tasks' pause; " << armed_timers(clock);
        return false;
    }
    clock.advance(kRetryPause);
    if (!link_pauses(clock, 1)) {
        ADD_FAILURE() << "the monitor does not wait for its next check alone; "
                      << armed_timers(clock);
        return false;
    }
    return probe_both_ways(link, peer, limit);
}

// After an attachment: one frame from the peer reaches the link's subscription, and one packet
// from the link reaches the peer.
inline void expect_frames_flow(CanOpenInterface& link, platform::CanSocket& peer) {
    ASSERT_TRUE(peer.write(make_frame(0x181, {1})));
    EXPECT_EQ(next_received(link),
              "RxMessage { cob_id: 385, data: [1, 0, 0, 0, 0, 0, 0, 0], len: 1 }");
    EXPECT_EQ(send(link, TxPacket{0x201, {2}}), "Ok");
    EXPECT_EQ(next_peer_frame(peer), "201#02");
}

// The fixture of the link tests that begin attached. In the test's own process, before the body:
// a clock the test advances, can0 on the process's simulated network, the link's standard output
// and error captured, the link started without a bit rate, and a peer whose frames have passed
// both ways. The body begins with KIV_LINK_TEST_IN_CHILD(LinkNetwork::Simulated), as every link
// test's does (in the test's first process, the fixture makes nothing). With the link attached,
// the only timer armed is the monitor's, due kRetryPause from now.
class AttachedLinkTest : public LinkTest {
  protected:
    void SetUp() override {
        if (in_link_child()) {
            attached_.emplace();
            ASSERT_TRUE(wait_attached(clock(), link(), peer(), out()));
        }
    }
    void TearDown() override {
        attached_.reset();  // before the process ends: a failed test's captures are shown
        LinkTest::TearDown();
    }

    rt::ManualClock& clock() { return attached_->clock; }
    SimNetwork& net() { return attached_->net; }
    const Capture& out() const { return attached_->out; }
    const Capture& err() const { return attached_->err; }
    CanOpenInterface& link() { return attached_->running.interface; }
    const JoinHandles& handles() const { return attached_->running.handles; }
    platform::CanSocket& peer() { return attached_->peer; }

  private:
    struct Attached {
        rt::ManualClock clock;  // first: the link takes its time from it
        SimNetwork net = with_can0();
        Capture out{STDOUT_FILENO};
        Capture err{STDERR_FILENO};
        RunningLink running = start_link("can0", std::nullopt);
        platform::CanSocket peer = open_peer();

        static SimNetwork with_can0() {
            SimNetwork network;
            network.add();
            return network;
        }
    };
    std::optional<Attached> attached_;
};

}  // namespace kiv::test
