// The simcan command-line tool, run as a separate process as a person or a script would.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/can_socket.hpp"
#include "platform/simcan_link.hpp"
#include "support/simnet.hpp"
#include "support/tool_process.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using test::make_frame;

using Outcome = test::ToolRun;

// Runs the built simcan binary as its own process with these arguments and returns its exit status
// and captured stdout and stderr, which every test checks just as a script would.
Outcome run_simcan(const std::vector<std::string>& args) {
    return test::run_tool("simcan", args);
}

class SimcanTool : public test::SimNetTest {
  protected:
    // Stops the test at once with a clear message when the binary is missing, rather than letting
    // every later run fail in a confusing way.
    void SetUp() override {
        const std::string path = test::tool_path("simcan");
        ASSERT_TRUE(std::filesystem::exists(path)) << "not built: " << path;
    }
    // Lists the entries named "ep-..." in can0's directory of the simulated network. The dump test
    // expects exactly one to appear while dump listens and none to remain after it exits.
    std::vector<std::string> endpoints() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(net.dir() + "/can0")) {
            if (entry.path().filename().string().rfind("ep-", 0) == 0) {
                names.push_back(entry.path().filename());
            }
        }
        return names;
    }
};

// Each step must exit 0 with nothing on stderr. can1 shows index=2 because can0 already holds
// index 1. Settings made while the link is down persist. Resetting them with "-" and 0 shows state
// as "-" rather than ErrorActive.
TEST_F(SimcanTool, ManagesInterfaces) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"add", "can1"}, ""},
        {{"show", "can1"}, "index=2 up=1 bitrate=- state=ErrorActive readonly=0 fail=0\n"},
        {{"down", "can1"}, ""},
        {{"bitrate", "can1", "250000"}, ""},
        {{"state", "can1", "BusOff"}, ""},
        {{"readonly", "can1", "1"}, ""},
        {{"fail", "can1", "5"}, ""},
        {{"show", "can1"}, "index=2 up=0 bitrate=250000 state=BusOff readonly=1 fail=5\n"},
        {{"up", "can1"}, ""},
        {{"bitrate", "can1", "-"}, ""},
        {{"state", "can1", "-"}, ""},
        {{"readonly", "can1", "0"}, ""},
        {{"fail", "can1", "0"}, ""},
        {{"show", "can1"}, "index=2 up=1 bitrate=- state=- readonly=0 fail=0\n"},
        {{"del", "can1"}, ""},
    };
    for (const auto& [args, out] : steps) {
        SCOPED_TRACE(args[0]);
        const Outcome outcome = run_simcan(args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, out);
        EXPECT_EQ(outcome.err, "");
    }
    // del removes the interface's directory itself, not just its settings.
    EXPECT_FALSE(std::filesystem::exists(net.dir() + "/can1"));
}

// A separate network, with the environment variable unset, proves that the directory came from the
// option. Both "--dir DIR" and "--dir=DIR" are accepted. With neither the option nor the variable,
// the tool exits 2 and names both ways.
TEST_F(SimcanTool, TakesTheDirectoryFromTheOption) {
    test::ScopedSimNet other("");
    ::unsetenv(simcan::kEnvironmentVariable);
    EXPECT_EQ(run_simcan({"--dir", other.dir(), "add", "vcan1"}).status, 0);
    EXPECT_EQ(run_simcan({"--dir=" + other.dir(), "show", "vcan1"}).out,
              "index=1 up=1 bitrate=- state=ErrorActive readonly=0 fail=0\n");
    const Outcome no_dir = run_simcan({"show", "vcan1"});
    EXPECT_EQ(no_dir.status, 2);
    EXPECT_NE(no_dir.err.find("set KIV_CANOPEN_SIMCAN or pass --dir DIR"), std::string::npos);
}

// Three hex digits mean a standard id and eight mean an extended one, even when the value would
// fit in 11 bits, as with 00012345. Data is hex pairs in either case, optionally split by dots.
// Nothing after '#' gives an empty frame, and R gives a remote frame.
TEST_F(SimcanTool, SendsEveryNotation) {
    CanSocket peer = test::open_peer();
    const std::vector<std::pair<std::string, can_frame>> cases = {
        {"581#4300100000000000", make_frame(0x581, {0x43, 0, 0x10, 0, 0, 0, 0, 0})},
        {"123#de.ad.BE.ef", make_frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"7FF#", make_frame(0x7FF)},
        {"123#R", make_frame(0x123 | CAN_RTR_FLAG)},
        {"00012345#R", make_frame(0x12345 | CAN_EFF_FLAG | CAN_RTR_FLAG)},
        {"1FFFFFFF#01", make_frame(0x1FFFFFFF | CAN_EFF_FLAG, {1})},
    };
    for (const auto& [notation, frame] : cases) {
        SCOPED_TRACE(notation);
        const Outcome outcome = run_simcan({"send", "can0", notation});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        auto got = test::read_frame(peer);
        ASSERT_TRUE(got);
        EXPECT_TRUE(test::same_frame(*got, frame));
    }
    // A remote frame's length digit.
    ASSERT_EQ(run_simcan({"send", "can0", "123#R3"}).status, 0);
    auto remote = test::read_frame(peer);
    ASSERT_TRUE(remote);
    // The digit after R sets the remote frame's length without carrying any data bytes.
    EXPECT_EQ(remote->can_id, 0x123u | CAN_RTR_FLAG);
    EXPECT_EQ(remote->len, 3);
    // An error frame goes out but no receiving socket lets it through.
    ASSERT_EQ(run_simcan({"send", "can0", "20000080#0000000000000000"}).status, 0);
    EXPECT_FALSE(test::read_frame(peer, 50ms));
}

TEST_F(SimcanTool, DumpsFramesUntilKilledAndCleansUp) {
    // Waits up to 200 times 10 ms for dump's endpoint to appear, because frames written before
    // dump listens would not reach it.
    const test::StartedTool dump = test::start_tool("simcan", {"dump", "can0"});
    for (int i = 0; i < 200 && endpoints().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(endpoints().size(), 1u);
    auto writer = CanSocket::open(net.network(), "can0", CanSocket::Role::WriteOnly);
    ASSERT_TRUE(writer);
    const can_frame frames[] = {
        make_frame(0x581, {1, 2, 0xAB}),
        make_frame(0x000),
        make_frame(CAN_ERR_FLAG | 0x4, {0, 0, 0, 0, 0, 0, 0, 0}),  // dropped
        make_frame(0x12345678 | CAN_EFF_FLAG, {0x11, 0x22}),
        make_frame(0x123 | CAN_RTR_FLAG),
        [] {
            can_frame f = make_frame(0x7FF | CAN_RTR_FLAG);
            f.len = 3;
            return f;
        }(),
    };
    for (const can_frame& frame : frames) {
        ASSERT_TRUE(writer.value().write(frame));
    }
    // The error frame is missing from the output. Extended ids print as eight digits without flag
    // bits, and a remote frame prints its length only when it is not zero.
    const std::string expected = "581#0102AB\n000#\n12345678#1122\n123#R\n7FF#R3\n";
    std::string out;
    // Reads with 100 ms polls until enough bytes arrive or 5 s pass. A read of zero or less means
    // the pipe closed, so the loop ends and EXPECT_EQ reports what was missing.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{dump.out, POLLIN, 0};
        if (::poll(&readable, 1, 100) == 1) {
            char buffer[256];
            const ssize_t n = ::read(dump.out, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(out, expected);
    ::kill(dump.pid, SIGTERM);
    EXPECT_EQ(test::wait_status(dump.pid), 0);
    EXPECT_EQ(test::read_to_end(dump.err), "");
    ::close(dump.out);
    ::close(dump.err);
    EXPECT_TRUE(endpoints().empty());
}

TEST_F(SimcanTool, BadInputGetsAClearErrorAndAnExitStatus) {
    // The false argument leaves down0 down, so that a send to it fails with "Network is down".
    ASSERT_TRUE(simcan::add_interface(net.dir(), "down0", false));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // a line stderr starts with
    };
    // Malformed usage exits 2 and appends the usage text, while operating-system failures exit 1
    // and show the error text and errno number.
    const std::vector<Case> cases = {
        {{}, 2, "simcan: no command\nusage: simcan"},
        {{"frobnicate", "can0"}, 2, "simcan: unknown command 'frobnicate'\nusage:"},
        {{"bitrate", "can0"}, 2, "simcan: wrong number of arguments for 'bitrate'\nusage:"},
        {{"add", "a/b"}, 2, "simcan: bad interface name 'a/b' (1 to 15 bytes, no '/')\n"},
        {{"send", "can0", "800#00"},
         2,
         "simcan: bad frame '800#00': a standard identifier is at most 7FF\n"},
        {{"send", "can0", "1234#00"},
         2,
         "simcan: bad frame '1234#00': the identifier must be 3 or 8 hex digits\n"},
        {{"send", "can0", "123#ABC"},
         2,
         "simcan: bad frame '123#ABC': the data must be pairs of hex digits\n"},
        {{"send", "can0", "123#010203040506070809"},
         2,
         "simcan: bad frame '123#010203040506070809': at most 8 data bytes\n"},
        {{"send", "can0", "123#R9"},
         2,
         "simcan: bad frame '123#R9': a remote frame takes at most one length digit, 0 to 8\n"},
        {{"send", "can0", "123"}, 2, "simcan: bad frame '123': missing '#'\n"},
        {{"send", "can0", "40000000#00"},
         2,
         "simcan: bad frame '40000000#00': an extended identifier is at most 1FFFFFFF\n"},
        {{"bitrate", "can0", "fast"}, 2, "simcan: bad bit rate 'fast'\n"},
        {{"state", "can0", "Broken"}, 2, "simcan: bad state 'Broken'\n"},
        {{"readonly", "can0", "yes"}, 2, "simcan: readonly takes 0 or 1\n"},
        {{"fail", "can0", "-1"}, 2, "simcan: bad errno '-1'\n"},
        {{"up", "nosuch0"}, 1, "simcan: up nosuch0: No such device (os error 19)\n"},
        {{"add", "can0"}, 1, "simcan: add can0: File exists (os error 17)\n"},
        {{"send", "down0", "123#00"}, 1, "simcan: send down0: Network is down (os error 100)\n"},
        {{"dump", "nosuch0"}, 1, "simcan: dump nosuch0: No such device (os error 19)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const Outcome outcome = run_simcan(c.args);
        EXPECT_EQ(outcome.status, c.status);
        // Only the start of stderr is compared, because usage text follows some messages.
        EXPECT_EQ(outcome.err.substr(0, c.message.size()), c.message);
        EXPECT_EQ(outcome.out, "");
    }
    // Nothing was changed by the refused commands.
    EXPECT_EQ(simcan::read_link(net.dir(), "can0").value(),
              (simcan::Link{1, true, std::nullopt, CanState::ErrorActive, false, 0}));
}

// Unlike the error cases, --help exits 0 and writes the usage text to stdout.
TEST_F(SimcanTool, HelpGoesToStandardOutput) {
    const Outcome help = run_simcan({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: simcan [--dir DIR] COMMAND NAME [ARG]\n", 0), 0u);
}

}  // namespace
}  // namespace kiv::platform
