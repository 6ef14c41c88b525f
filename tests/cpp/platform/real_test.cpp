// The real backend: rtnetlink exchanges with this kernel inside a private network namespace
// (never the machine's own interfaces), raw CAN socket opening, and, where the kernel has
// SocketCAN and KIV_TEST_VCAN names a vcan interface (the virtual-machine run sets it; nothing
// else touches a real CAN interface), frames and link control on it.
#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/can_interface.hpp"
#include "platform/can_socket.hpp"
#include "platform/rtnetlink.hpp"
#include "support/rcvlist.hpp"
#include "support/simnet.hpp"
#include "support/tool_process.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// The C library's text: glibc says "Operation not supported", musl "Not supported".
const std::string kNotSupported = to_string(OsError{EOPNOTSUPP});

template <class T>
std::string text(const Result<T>& result) {
    if (!result) {
        return "Err(" + to_string(result.error()) + ")";
    }
    if constexpr (std::is_same_v<T, void>) {
        return "Ok";
    } else if constexpr (std::is_same_v<T, CanInterface>) {
        return "Ok(" + std::to_string(result.value().index()) + ")";
    } else if constexpr (std::is_same_v<T, std::optional<CanState>>) {
        return result.value() ? "Ok(" + to_string(*result.value()) + ")" : "Ok(None)";
    } else {
        return result.value() ? "Ok(" + std::to_string(*result.value()) + ")" : "Ok(None)";
    }
}

// Runs `body` in a child process inside a new network namespace of its own and returns what
// it returned; "SKIP: ..." when no namespace can be made here.
std::string in_private_netns(const std::function<std::string()>& body) {
    return test::report_from_child([&] {
        return ::unshare(CLONE_NEWNET) == 0
                   ? body()
                   : "SKIP: unshare(CLONE_NEWNET): " + to_string(last_os_error());
    });
}

bool interface_is_up(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
    ::close(fd);
    return up;
}

TEST(RealLinkControl, LoopbackInAPrivateNamespace) {
    const std::string report = in_private_netns([] {
        const Result<CanInterface> lo = CanInterface::open(CanNetwork::real(), "lo");
        if (!lo) {
            return "open: " + to_string(lo.error());
        }
        std::string out = "index=" + std::to_string(lo.value().index());
        out += " state=" + text(lo.value().state());
        out += " bitrate=" + text(lo.value().bit_rate());
        out += " up=" + text(lo.value().bring_up());
        out += interface_is_up("lo") ? " (up)" : " (down)";
        out += " down=" + text(lo.value().bring_down());
        out += interface_is_up("lo") ? " (up)" : " (down)";
        can_bittiming timing{};
        timing.bitrate = 125000;
        timing.sample_point = 875;
        out += " timing=" + text(lo.value().set_bit_timing(timing));
        out += " nosuch=" + text(CanInterface::open(CanNetwork::real(), "nosuch0"));
        return out;
    });
    if (report.rfind("SKIP", 0) == 0) {
        GTEST_SKIP() << report;
    }
    // Loopback has no CAN attributes, and the kernel refuses CAN bit timing on it.
    EXPECT_EQ(report,
              "index=1 state=Ok(None) bitrate=Ok(None) up=Ok (up) down=Ok (down) "
              "timing=Err(" +
                  kNotSupported + ") nosuch=Err(No such device (os error 19))");
}

TEST(RealLinkControl, RequestsForAnIndexWithoutInterfaceFailWithNoDevice) {
    const std::string report = in_private_netns([] {
        const Result<rtnetlink::CanLinkInfo> link = rtnetlink::get_link(4242);
        return (link ? std::string("Ok") : "Err(" + to_string(link.error()) + ")") + " " +
               text(rtnetlink::set_up(4242, true));
    });
    if (report.rfind("SKIP", 0) == 0) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "Err(No such device (os error 19)) Err(No such device (os error 19))");
}

// The kernel ignores a message without NLM_F_REQUEST and answers nothing: the exchange must end
// by its time limit rather than wait for ever.
TEST(RealLinkControl, AnUnansweredExchangeEndsAfterItsTimeLimit) {
    const std::uint32_t seq = 77;
    rtnetlink::Bytes request = rtnetlink::get_link_request(seq, 1);
    reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_flags &= ~NLM_F_REQUEST;
    const auto began = std::chrono::steady_clock::now();
    const Result<rtnetlink::CanLinkInfo> answer = rtnetlink::link_exchange(request, seq);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), OsError{ETIMEDOUT});
    EXPECT_GE(took, kLinkAnswerTimeLimit);
    EXPECT_LT(took, kLinkAnswerTimeLimit + 5s);
}

// One socket per interface handle, kept between requests, shared by its copies, dropped when an
// exchange fails and opened again by the next.
TEST(RealLinkControl, AnInterfaceKeepsOneSocketUntilAnExchangeFails) {
    const std::string report = in_private_netns([] {
        const std::size_t before = test::open_descriptors();
        std::string out;
        // Each request's outcome, then the descriptors it left open.
        const auto note = [&out, before](const std::string& label, const std::string& outcome) {
            out += " " + label + "=" + outcome + " +" +
                   std::to_string(test::open_descriptors() - before);
        };
        const Result<CanInterface> lo = CanInterface::open(CanNetwork::real(), "lo");
        if (!lo) {
            return "open: " + to_string(lo.error());
        }
        const CanInterface copy = lo.value();
        note("opened", "Ok");
        note("state", text(lo.value().state()));
        note("state", text(copy.state()));
        note("up", text(copy.bring_up()));

        rtnetlink::Session session;
        const auto get = [&session](std::uint32_t index) {
            const Result<rtnetlink::CanLinkInfo> link = session.get_link(index);
            return link ? std::string("Ok") : "Err(" + to_string(link.error()) + ")";
        };
        out += " |";
        note("get", get(1));
        note("missing", get(4242));
        note("get", get(1));
        return out;
    });
    if (report.rfind("SKIP", 0) == 0) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report,
              " opened=Ok +0 state=Ok(None) +1 state=Ok(None) +1 up=Ok +1 | get=Ok +2 "
              "missing=Err(No such device (os error 19)) +1 get=Ok +2");
}

bool kernel_has_socketcan() {
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

TEST(RealCanSocket, OpeningFailsCleanly) {
    const std::size_t fds_before = test::open_descriptors();
    EXPECT_EQ(CanSocket::open(CanNetwork::real(), "nosuch0", CanSocket::Role::ReadWrite).error(),
              OsError{ENODEV});
    EXPECT_EQ(
        CanSocket::open(CanNetwork::real(), "sixteen-bytes-xx", CanSocket::Role::ReadWrite).error(),
        OsError{ENODEV});
    // Loopback exists but is no CAN interface; without SocketCAN the socket itself fails.
    const int expected = kernel_has_socketcan() ? ENODEV : EAFNOSUPPORT;
    EXPECT_EQ(CanSocket::open(CanNetwork::real(), "lo", CanSocket::Role::WriteOnly).error(),
              OsError{expected});
    EXPECT_EQ(test::open_descriptors(), fds_before);
}

// --- On a kernel with SocketCAN and a vcan interface (the virtual-machine run) ---------------

std::string vcan_name() {
    const char* name = std::getenv("KIV_TEST_VCAN");
    return name != nullptr ? name : "";
}

class RealVcan : public ::testing::Test {
  protected:
    void SetUp() override {
        if (vcan_name().empty()) {
            GTEST_SKIP() << "KIV_TEST_VCAN names no interface to test on";
        }
        if (!kernel_has_socketcan()) {
            GTEST_SKIP() << "no SocketCAN in this kernel";
        }
        if (::if_nametoindex(vcan_name().c_str()) == 0) {
            GTEST_SKIP() << "no interface " << vcan_name();
        }
    }
    CanSocket open(CanSocket::Role role = CanSocket::Role::ReadWrite) {
        auto socket = CanSocket::open(CanNetwork::real(), vcan_name(), role);
        EXPECT_TRUE(socket) << to_string(socket.error());
        return std::move(socket).value();
    }
};

TEST_F(RealVcan, FramesBetweenTwoSocketsWithoutOwnEcho) {
    CanSocket a = open();
    CanSocket b = open();
    EXPECT_FALSE(a.simulated());
    const can_frame frames[] = {test::make_frame(0x581, {1, 2, 3}),
                                test::make_frame(0x12345678 | CAN_EFF_FLAG, {4}),
                                test::make_frame(0x123 | CAN_RTR_FLAG), test::make_frame(0x7FF)};
    for (const can_frame& frame : frames) {
        ASSERT_TRUE(b.write(frame));
    }
    for (const can_frame& frame : frames) {
        auto got = test::read_frame(a);
        ASSERT_TRUE(got);
        EXPECT_TRUE(test::same_frame(*got, frame));
    }
    ASSERT_TRUE(a.write(test::make_frame(0x100)));
    EXPECT_FALSE(test::read_frame(a, 100ms));  // no echo of its own frame
    auto at_b = test::read_frame(b);           // the writer receives too: loopback
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->can_id, 0x100u);
}

// A socket that is only written has no receive queue in the kernel: frames on the bus are not
// copied for it, its own frames still go out.
TEST_F(RealVcan, AWriteOnlySocketRegistersNoReceiver) {
    const int before = test::kernel_can_receivers(vcan_name());
    CanSocket writer = open(CanSocket::Role::WriteOnly);
    EXPECT_EQ(test::kernel_can_receivers(vcan_name()), before);
    CanSocket reader = open();
    EXPECT_EQ(test::kernel_can_receivers(vcan_name()), before + 1);

    ASSERT_TRUE(writer.write(test::make_frame(0x181, {1})));
    auto got = test::read_frame(reader);
    ASSERT_TRUE(got);
    EXPECT_TRUE(test::same_frame(*got, test::make_frame(0x181, {1})));
    ASSERT_TRUE(reader.write(test::make_frame(0x182, {2})));
    EXPECT_FALSE(test::read_frame(writer, 100ms));
}

TEST_F(RealVcan, ErrorFramesAreNotReceivedByDefault) {
    CanSocket a = open();
    CanSocket b = open();
    const can_frame error = test::make_frame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, 4, 0, 0, 0, 0, 0, 0});
    (void)a.write(error);  // whether the kernel lets it out or not, `b` must not see it
    ASSERT_TRUE(a.write(test::make_frame(0x001)));
    auto got = test::read_frame(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->can_id, 0x001u);
}

TEST_F(RealVcan, LinkControl) {
    const Result<CanInterface> vcan = CanInterface::open(CanNetwork::real(), vcan_name());
    ASSERT_TRUE(vcan);
    EXPECT_EQ(text(vcan.value().state()), "Ok(None)");
    EXPECT_EQ(text(vcan.value().bit_rate()), "Ok(None)");
    EXPECT_EQ(text(vcan.value().bring_down()), "Ok");
    EXPECT_FALSE(interface_is_up(vcan_name().c_str()));
    can_bittiming timing{};
    timing.bitrate = 125000;
    timing.sample_point = 875;
    EXPECT_EQ(text(vcan.value().set_bit_timing(timing)), "Err(" + kNotSupported + ")");
    EXPECT_EQ(text(vcan.value().bring_up()), "Ok");
    EXPECT_TRUE(interface_is_up(vcan_name().c_str()));
}

}  // namespace
}  // namespace kiv::platform
