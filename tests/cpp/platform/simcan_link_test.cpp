// Link control on the simulated network: the `link` file and the error rules of the requests,
// through CanInterface as the connection monitor uses it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/can_interface.hpp"
#include "platform/simcan_link.hpp"
#include "support/simnet.hpp"

namespace kiv::platform {
namespace {

using simcan::Link;

// Reads the whole file into one string, trailing newline included.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bit timing with only the bitrate and a sample point of 875 set, the rest zero.
can_bittiming timing(std::uint32_t bitrate) {
    can_bittiming t{};
    t.bitrate = bitrate;
    t.sample_point = 875;
    return t;
}

// Fields by position: index 3, up, bitrate 500000, state, not read-only, no failure errno.
// parse_link accepts the trailing newline of a file line.
TEST(SimLinkLine, WritesTheFieldsInOrderAndReadsThemBack) {
    Link link{3, true, 500000, CanState::ErrorActive, false, 0};
    const std::string line = "index=3 up=1 bitrate=500000 state=ErrorActive readonly=0 fail=0";
    EXPECT_EQ(simcan::to_string(link), line);
    EXPECT_EQ(simcan::parse_link(line + "\n"), link);

    // An absent bitrate or state is written as "-"; fail holds an errno number, here 5.
    Link none{7, false, std::nullopt, std::nullopt, true, 5};
    EXPECT_EQ(simcan::to_string(none), "index=7 up=0 bitrate=- state=- readonly=1 fail=5");
    // Any order, unknown keys ignored, missing fields at their defaults.
    EXPECT_EQ(simcan::parse_link("fail=5 colour=blue readonly=1 index=7"), none);
}

// Rejected in turn: no index, a non-numeric index, up other than 0 or 1, a non-numeric bitrate, an
// unknown state, a negative fail, a key without "=", and a bitrate above the 32-bit maximum.
TEST(SimLinkLine, RejectsBadValues) {
    for (const char* line :
         {"up=1", "index=x up=1", "index=1 up=2", "index=1 bitrate=fast", "index=1 state=Broken",
          "index=1 fail=-1", "index=1 readonly", "index=1 bitrate=99999999999"}) {
        EXPECT_FALSE(simcan::parse_link(line)) << line;
    }
}

// link() reads the file directly, past CanInterface; interface() opens a handle on the fixture's
// network. Both call value(), so both expect success.
class SimLink : public test::SimNetTest {
  protected:
    Link link() { return simcan::read_link(net.dir(), "can0").value(); }
    CanInterface interface() { return CanInterface::open(net.network(), "can0").value(); }
};

TEST_F(SimLink, InterfacesTakeIndexesFromTheCounter) {
    // The fixture's can0 took index 1 from an absent counter.
    EXPECT_EQ(link().index, 1u);
    // The counter holds the next free index: can0 took 1 and left 2.
    EXPECT_EQ(file_text(net.dir() + "/.ifindex"), "2\n");
    EXPECT_EQ(file_text(net.dir() + "/can0/link"),
              "index=1 up=1 bitrate=- state=ErrorActive readonly=0 fail=0\n");
    EXPECT_EQ(net.add("can1", false).index, 2u);
    EXPECT_EQ(simcan::add_interface(net.dir(), "can0").error(), OsError{EEXIST});
    ASSERT_TRUE(simcan::delete_interface(net.dir(), "can0"));
    EXPECT_FALSE(std::filesystem::exists(net.dir() + "/can0"));
    EXPECT_EQ(simcan::delete_interface(net.dir(), "can0").error(), OsError{ENODEV});
    EXPECT_EQ(net.add("can0").index, 3u);  // re-created: a new index
    EXPECT_EQ(interface().index(), 3u);
    // Empty, dot names, a slash, and 16 characters (one more than IFNAMSIZ leaves room for beside
    // the terminator) all give EINVAL.
    for (const char* bad : {"", ".", "..", "a/b", "sixteen-bytes-xx"}) {
        EXPECT_EQ(simcan::add_interface(net.dir(), bad).error(), OsError{EINVAL}) << bad;
    }
}

// The handle is const, yet each request rewrites the file; after each, only the field it concerns
// differs from `expected`. state() reads the file anew, so set_state's changes show at once.
TEST_F(SimLink, ChangesTouchOnlyTheirField) {
    const CanInterface can0 = interface();
    EXPECT_EQ(can0.bit_rate(), std::optional<std::uint32_t>());
    EXPECT_EQ(can0.state(), std::optional(CanState::ErrorActive));

    ASSERT_TRUE(can0.bring_down());
    Link expected{1, false, std::nullopt, CanState::ErrorActive, false, 0};
    EXPECT_EQ(link(), expected);
    ASSERT_TRUE(can0.set_bit_timing(timing(250000)));
    expected.bitrate = 250000;
    EXPECT_EQ(link(), expected);
    EXPECT_EQ(can0.bit_rate(), std::optional<std::uint32_t>(250000));
    ASSERT_TRUE(can0.bring_up());
    expected.up = true;
    EXPECT_EQ(link(), expected);

    ASSERT_TRUE(simcan::set_state(net.dir(), "can0", CanState::BusOff));
    EXPECT_EQ(can0.state(), std::optional(CanState::BusOff));
    // nullopt writes the state as "-", which state() reports as an empty optional rather than an
    // error.
    ASSERT_TRUE(simcan::set_state(net.dir(), "can0", std::nullopt));
    EXPECT_EQ(can0.state(), std::optional<CanState>());
}

// Every request against every failing condition, in the order the rules apply.
TEST_F(SimLink, RequestsFailByTheRulesInOrder) {
    // Listed as lookup, bit_rate, down, timing, up, state, but run as lookup, bit_rate, state,
    // timing, down, up. Timing therefore runs while "plain (up)" is still up, hence EBUSY.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int lookup, bit_rate, down, timing, up, state;  // expected errno, 0 for success
    };
    const std::string dir = net.dir();
    // Read-only refuses only changes. A fail errno fails every request on the handle but not the
    // lookup, and beats read-only (EACCES, not EPERM). A handle whose index no longer matches gets
    // ENODEV, though the name still resolves.
    const std::vector<Case> cases = {
        {"plain (up)", [] {}, 0, 0, 0, EBUSY, 0, 0},
        {"down", [&] { EXPECT_TRUE(simcan::set_up(dir, "can0", false)); }, 0, 0, 0, 0, 0, 0},
        {"read-only", [&] { EXPECT_TRUE(simcan::set_readonly(dir, "can0", true)); }, 0, 0, EPERM,
         EPERM, EPERM, 0},
        {"failing", [&] { EXPECT_TRUE(simcan::set_fail(dir, "can0", EIO)); }, 0, EIO, EIO, EIO, EIO,
         EIO},
        {"failing and read-only",
         [&] {
             EXPECT_TRUE(simcan::set_fail(dir, "can0", EACCES));
             EXPECT_TRUE(simcan::set_readonly(dir, "can0", true));
         },
         0, EACCES, EACCES, EACCES, EACCES, EACCES},
        {"re-created (other index)",
         [&] {
             EXPECT_TRUE(simcan::delete_interface(dir, "can0"));
             EXPECT_TRUE(simcan::add_interface(dir, "can0", false));
         },
         0, ENODEV, ENODEV, ENODEV, ENODEV, ENODEV},
        {"deleted", [&] { EXPECT_TRUE(simcan::delete_interface(dir, "can0")); }, ENODEV, ENODEV,
         ENODEV, ENODEV, ENODEV, ENODEV},
    };
    // 0 for success, else the error's code; generic, so it fits Result<void> and results with
    // values alike.
    auto errno_of = [](const auto& result) { return result ? 0 : result.error().code; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh can0 with a new index. The handle is opened before
        // `arrange`, so in "re-created" it holds the older index.
        EXPECT_TRUE(simcan::delete_interface(dir, "can0"));
        net.add("can0");
        const CanInterface can0 = interface();
        c.arrange();
        const Result<Link> before = simcan::read_link(dir, "can0");
        EXPECT_EQ(errno_of(CanInterface::open(net.network(), "can0")), c.lookup);
        EXPECT_EQ(errno_of(can0.bit_rate()), c.bit_rate);
        EXPECT_EQ(errno_of(can0.state()), c.state);
        EXPECT_EQ(errno_of(can0.set_bit_timing(timing(125000))), c.timing);
        // A refused change leaves the link as it was.
        if (c.timing != 0 && before) {
            EXPECT_EQ(simcan::read_link(dir, "can0"), before);
        }
        EXPECT_EQ(errno_of(can0.bring_down()), c.down);
        EXPECT_EQ(errno_of(can0.bring_up()), c.up);
    }
}

// The network is fixed when the handle is opened, so unsetting the variable afterwards leaves both
// query and change on the simulated link.
TEST_F(SimLink, RequestsStayOnTheNetworkOfTheLookup) {
    const CanInterface can0 = interface();
    ASSERT_EQ(can0.state(), std::optional(CanState::ErrorActive));
    // Were the real backend asked, it would answer about this machine's interface of the same
    // index (loopback, or none): never the simulated link's state.
    ::unsetenv(simcan::kEnvironmentVariable);
    EXPECT_EQ(can0.state(), std::optional(CanState::ErrorActive));
    EXPECT_TRUE(can0.bring_down());
    EXPECT_FALSE(link().up);
}

// A lock holder that never lets go costs a change request its time limit, not its thread for
// ever; queries take no lock and go on.
TEST_F(SimLink, AChangeWaitsForAHeldLockOnlyUntilItsTimeLimit) {
    const CanInterface can0 = interface();
    // flock locks belong to an open file description, so this descriptor's lock makes a change
    // request wait even within this same process.
    const int lock = ::open((net.dir() + "/can0/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    EXPECT_EQ(can0.state(), std::optional(CanState::ErrorActive));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(can0.bring_down().error(), OsError{ETIMEDOUT});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, kLinkAnswerTimeLimit);
    EXPECT_LT(took, kLinkAnswerTimeLimit + std::chrono::seconds(5));
    EXPECT_TRUE(link().up);
    ::close(lock);
    EXPECT_TRUE(can0.bring_down());
    EXPECT_FALSE(link().up);
}

// Lookup needs only the directory and a parseable link file; an unknown key is accepted.
TEST_F(SimLink, AnInterfaceMadeByHandFollowingTheProtocolWorks) {
    // Another implementation: mkdir, then `link` with an extra key, no lock file.
    const std::string ifdir = net.dir() + "/vcan9";
    ASSERT_EQ(::mkdir(ifdir.c_str(), 0755), 0);
    std::ofstream(ifdir + "/link")
        << "index=42 up=0 bitrate=125000 state=- readonly=0 fail=0 owner=script\n";
    const CanInterface vcan9 = CanInterface::open(net.network(), "vcan9").value();
    EXPECT_EQ(vcan9.index(), 42u);
    EXPECT_EQ(vcan9.bit_rate(), std::optional<std::uint32_t>(125000));
    EXPECT_EQ(vcan9.state(), std::optional<CanState>());
    ASSERT_TRUE(vcan9.bring_up());
    // The change rewrites the line from the parsed fields, so the unknown owner key is gone.
    EXPECT_EQ(file_text(ifdir + "/link"),
              "index=42 up=1 bitrate=125000 state=- readonly=0 fail=0\n");
    ASSERT_TRUE(simcan::delete_interface(net.dir(), "vcan9"));
    EXPECT_FALSE(std::filesystem::exists(ifdir));
}

TEST_F(SimLink, AMalformedLinkFileIsAnError) {
    std::ofstream(net.dir() + "/can0/link") << "garbage\n";
    // The open itself parses the link file, so a malformed one fails the lookup rather than some
    // later request.
    EXPECT_EQ(CanInterface::open(net.network(), "can0").error(), OsError{EIO});
}

// The table is in numeric order, so `number` steps from 0 to 5 alongside it; 6 is out of range,
// and names are case-sensitive.
TEST(CanStateNames, RoundTrip) {
    const std::pair<CanState, const char*> names[] = {
        {CanState::ErrorActive, "ErrorActive"},   {CanState::ErrorWarning, "ErrorWarning"},
        {CanState::ErrorPassive, "ErrorPassive"}, {CanState::BusOff, "BusOff"},
        {CanState::Stopped, "Stopped"},           {CanState::Sleeping, "Sleeping"}};
    std::uint32_t number = 0;
    for (const auto& [state, name] : names) {
        EXPECT_EQ(to_string(state), name);
        EXPECT_EQ(parse_can_state(name), state);
        EXPECT_EQ(can_state_from_number(number++), state);
    }
    EXPECT_EQ(can_state_from_number(6), std::nullopt);
    EXPECT_EQ(parse_can_state("errorActive"), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform
