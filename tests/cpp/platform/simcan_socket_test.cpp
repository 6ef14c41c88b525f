// Raw CAN sockets on the simulated network, including a peer that follows the protocol by hand
// (a plain Unix datagram socket), as another process would.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "platform/can_socket.hpp"
#include "platform/simcan_link.hpp"
#include "support/simnet.hpp"
#include "support/tool_process.hpp"

namespace kiv::platform {
namespace {

using test::make_frame;
using test::open_peer;
using test::read_frame;
using test::same_frame;
using Role = CanSocket::Role;
using namespace std::chrono_literals;

std::vector<std::string> endpoints(const std::string& ifdir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ifdir)) {
        const std::string name = entry.path().filename();
        if (name.rfind("ep-", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// A protocol-level peer: an AF_UNIX datagram socket bound at <dir>/can0/<name>.
class RawPeer {
  public:
    RawPeer(const std::string& ifdir, const std::string& name) : path_(ifdir + "/" + name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawPeer() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    void send_to(const std::string& path, const void* data, std::size_t size) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(
            ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
            static_cast<ssize_t>(size));
    }
    // The next datagram's bytes, or nothing within the limit.
    std::vector<unsigned char> receive(std::chrono::milliseconds limit = 2000ms) const {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) {
            return {};
        }
        std::vector<unsigned char> bytes(64);
        const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return bytes;
    }

  private:
    std::string path_;
    int fd_;
};

class SimSocket : public test::SimNetTest {
  protected:
    std::string ifdir() const { return net.dir() + "/can0"; }
};

TEST_F(SimSocket, FramesGoBothWaysWithoutEchoToTheSender) {
    CanSocket a = open_peer();
    CanSocket b = open_peer();
    ASSERT_TRUE(a.simulated());
    const can_frame to_b = make_frame(0x581, {1, 2, 3});
    const can_frame to_a = make_frame(0x12345678 | CAN_EFF_FLAG, {9, 8, 7, 6, 5, 4, 3, 2});
    ASSERT_TRUE(a.write(to_b));
    ASSERT_TRUE(b.write(to_a));
    auto at_b = read_frame(b);
    auto at_a = read_frame(a);
    ASSERT_TRUE(at_b && at_a);
    EXPECT_TRUE(same_frame(*at_b, to_b));
    EXPECT_TRUE(same_frame(*at_a, to_a));
    // Each received only the other's frame.
    EXPECT_FALSE(read_frame(a, 50ms));
    EXPECT_FALSE(read_frame(b, 50ms));
}

TEST_F(SimSocket, EveryOtherEndpointReceivesAndWriteOnlySocketsBindNone) {
    CanSocket r1 = open_peer();
    CanSocket r2 = open_peer();
    CanSocket r3 = open_peer();
    auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
    ASSERT_TRUE(writer);
    EXPECT_EQ(endpoints(ifdir()).size(), 3u);
    const can_frame frames[] = {make_frame(0x7FF), make_frame(0x123 | CAN_RTR_FLAG),
                                make_frame(0x000, {0xAA})};
    for (const can_frame& frame : frames) {
        ASSERT_TRUE(writer.value().write(frame));
    }
    for (CanSocket* reader : {&r1, &r2, &r3}) {
        for (const can_frame& frame : frames) {
            auto got = read_frame(*reader);
            ASSERT_TRUE(got);
            EXPECT_TRUE(same_frame(*got, frame));
        }
    }
}

TEST_F(SimSocket, DatagramsAreTheKernelFrameRecordInHostOrder) {
    CanSocket socket = open_peer();
    const std::string socket_path = ifdir() + "/" + endpoints(ifdir()).at(0);
    RawPeer peer(ifdir(), "ep-foreign-1");

    ASSERT_TRUE(socket.write(make_frame(0x581, {0x43, 0x00, 0x10})));
    const std::vector<unsigned char> bytes = peer.receive();
    const std::uint32_t id = 0x581;
    std::vector<unsigned char> expected(16, 0);
    std::memcpy(expected.data(), &id, 4);
    expected[4] = 3;
    expected[8] = 0x43;
    expected[10] = 0x10;
    EXPECT_EQ(bytes, expected);

    // From the peer: other sizes are ignored, error frames dropped, the frame after them read.
    const can_frame error = make_frame(CAN_ERR_FLAG | 0x80, {0, 0, 0, 0, 0, 0, 0, 0});
    const can_frame data = make_frame(0x701, {0x05});
    const unsigned char junk[17] = {};
    peer.send_to(socket_path, junk, 15);
    peer.send_to(socket_path, junk, 17);
    peer.send_to(socket_path, junk, 0);
    peer.send_to(socket_path, &error, sizeof error);
    peer.send_to(socket_path, &data, sizeof data);
    auto got = read_frame(socket);
    ASSERT_TRUE(got);
    EXPECT_TRUE(same_frame(*got, data));
    EXPECT_EQ(socket.read().error(), OsError{EAGAIN});
}

TEST_F(SimSocket, SendingFailsWhileDownAndWhenTheInterfaceIsGone) {
    CanSocket socket = open_peer();
    const can_frame frame = make_frame(0x100);
    ASSERT_TRUE(simcan::set_up(net.dir(), "can0", false));
    EXPECT_EQ(socket.write(frame).error(), OsError{ENETDOWN});
    ASSERT_TRUE(simcan::set_up(net.dir(), "can0", true));
    EXPECT_TRUE(socket.write(frame));

    ASSERT_TRUE(simcan::delete_interface(net.dir(), "can0"));
    EXPECT_EQ(socket.write(frame).error(), OsError{ENODEV});
    EXPECT_EQ(CanSocket::open(net.network(), "can0", Role::ReadWrite).error(), OsError{ENODEV});
    EXPECT_EQ(CanSocket::open(net.network(), "can0", Role::WriteOnly).error(), OsError{ENODEV});
    // A re-created interface is another interface: the old socket stays cut off.
    net.add("can0");
    EXPECT_EQ(socket.write(frame).error(), OsError{ENODEV});
    EXPECT_TRUE(open_peer().write(frame));
}

TEST_F(SimSocket, OpeningRejectsNamesThatCannotBeInterfaces) {
    for (const char* name : {"", ".", "..", "a/b", "sixteen-bytes-xx", "nosuch0"}) {
        EXPECT_EQ(CanSocket::open(net.network(), name, Role::ReadWrite).error(), OsError{ENODEV})
            << name;
    }
}

TEST_F(SimSocket, ClosingUnlinksTheEndpointOnce) {
    {
        CanSocket first = open_peer();
        CanSocket moved = std::move(first);
        EXPECT_EQ(endpoints(ifdir()).size(), 1u);
        CanSocket other = open_peer();
        other = std::move(moved);  // closes `other`'s own socket and endpoint
        EXPECT_EQ(endpoints(ifdir()).size(), 1u);
    }
    EXPECT_TRUE(endpoints(ifdir()).empty());
}

TEST_F(SimSocket, EndpointNamesInUseAreSkipped) {
    CanSocket first = open_peer();
    const std::string name = endpoints(ifdir()).at(0);  // ep-<pid>-<n>
    const std::string prefix = name.substr(0, name.rfind('-') + 1);
    const unsigned n = std::stoul(name.substr(name.rfind('-') + 1));
    // Leftovers under the next numbers, as a dead process with our pid would leave them.
    for (unsigned k = n + 1; k <= n + 3; ++k) {
        std::ofstream(ifdir() + "/" + prefix + std::to_string(k));
    }
    CanSocket second = open_peer();
    EXPECT_EQ(endpoints(ifdir()).size(), 5u);
    ASSERT_TRUE(first.write(make_frame(0x42)));
    ASSERT_TRUE(read_frame(second));
}

TEST_F(SimSocket, EndpointsWithoutASocketAreUnlinked) {
    // A receiver that died without cleaning up: bound, then closed, path left behind.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (ifdir() + "/ep-dead-1").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    CanSocket receiver = open_peer();
    auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer.value().write(make_frame(0x1)));
    EXPECT_EQ(endpoints(ifdir()).size(), 1u);
    EXPECT_TRUE(read_frame(receiver));
}

// A writer keeps a socket connected to each receiver it served; when that receiver's socket
// goes, the frame goes to whatever socket holds the path now, or the dead path is unlinked.
TEST_F(SimSocket, AReceiverReplacedAtItsPathGetsTheNextFrames) {
    const std::string path = ifdir() + "/ep-replaced-1";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const auto bound_receiver = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const auto received = [](int fd) {
        can_frame frame{};
        pollfd readable{fd, POLLIN, 0};
        return ::poll(&readable, 1, 1000) == 1 && ::recv(fd, &frame, sizeof frame, 0) == 16
                   ? frame.can_id
                   : 0u;
    };
    auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
    ASSERT_TRUE(writer);

    const int first = bound_receiver();
    ASSERT_TRUE(writer.value().write(make_frame(0x1)));
    EXPECT_EQ(received(first), 0x1u);
    ::close(first);  // gone without unlinking its path, and another takes the path at once
    ::unlink(path.c_str());
    const int second = bound_receiver();
    ASSERT_TRUE(writer.value().write(make_frame(0x2)));
    EXPECT_EQ(received(second), 0x2u);

    ::close(second);  // gone for good: the next frame unlinks its path
    ASSERT_TRUE(writer.value().write(make_frame(0x3)));
    EXPECT_TRUE(endpoints(ifdir()).empty());
}

TEST_F(SimSocket, AFullReceiverCostsPatienceOnceThenIsSkippedUntilItReadsAgain) {
    CanSocket idle = open_peer();  // never reads until the end
    CanSocket reader = open_peer();
    auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
    ASSERT_TRUE(writer);
    constexpr int kFrames = 60;
    const auto start = std::chrono::steady_clock::now();
    int idle_received_before = 0;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(writer.value().write(make_frame(0x200, {static_cast<std::uint8_t>(i)})));
        // The healthy reader keeps up and sees every frame in order.
        auto got = read_frame(reader);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data[0], i);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One 100 ms wait for the idle receiver, not one per frame (that would be 5 s).
    EXPECT_LT(elapsed, 2s);
    while (read_frame(idle, 0ms)) {
        ++idle_received_before;
    }
    EXPECT_GT(idle_received_before, 0);
    EXPECT_LT(idle_received_before, kFrames);
    // Drained, it takes frames again.
    ASSERT_TRUE(writer.value().write(make_frame(0x201)));
    auto got = read_frame(idle);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->can_id, 0x201u);
}

// Fills `socket`'s endpoint with frames on 0x100 until it takes no more; gives how many.
int fill(const CanSocket& socket) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const can_frame filler = make_frame(0x100);
    int sent = 0;
    while (::sendto(sender, &filler, sizeof filler, MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address), length) > 0) {
        ++sent;
    }
    ::close(sender);
    return sent;
}

// The link's receive endpoint gets every frame of a writer in its process before any other
// endpoint does, also one that a program of the same process opened itself: nothing answering
// a frame can reach the link before the link's own copy.
// Fills the link's receive endpoint to the brim: its socket, and the overflow that writers of
// this process move its socket's frames into. `filler` is a writer of this process that nothing
// else uses, and the link must be the only receiver: each of its frames goes into the overflow.
// Gives how many frames went in.
int fill_link(const CanSocket& link, CanSocket& filler) {
    int sent = 0;
    for (std::uint32_t i = 0;; ++i) {
        sent += fill(link);
        const auto n = static_cast<std::uint8_t>(i);
        if (!filler.try_write(make_frame(0x101, {n, static_cast<std::uint8_t>(i >> 8)}))) {
            return sent;  // the overflow is full too
        }
        ++sent;
    }
}

TEST_F(SimSocket, TheLinksReceiveEndpointIsServedFirst) {
    auto link = CanSocket::open(net.network(), "can0", Role::LinkReceive);
    ASSERT_TRUE(link);
    auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
    ASSERT_TRUE(writer);
    const can_frame request = make_frame(0x605, {0x40, 0x18, 0x10, 0x01});

    // While the link's endpoint is full, the frame waits, and no one else has it yet.
    {
        auto filler = CanSocket::open(net.network(), "can0", Role::WriteOnly);
        ASSERT_TRUE(filler);
        ASSERT_GT(fill_link(link.value(), filler.value()), 256);
    }
    std::optional<CanSocket> peer = open_peer();
    ASSERT_EQ(writer.value().try_write(request).error(), OsError{EAGAIN});
    EXPECT_FALSE(read_frame(*peer, 20ms));
    ASSERT_TRUE(read_frame(link.value(), 0ms));  // room for one
    ASSERT_TRUE(writer.value().try_write(request));
    auto at_peer = read_frame(*peer);
    ASSERT_TRUE(at_peer);
    EXPECT_TRUE(same_frame(*at_peer, request));
    std::optional<can_frame> last;
    while (auto frame = read_frame(link.value(), 0ms)) {
        last = frame;
    }
    ASSERT_TRUE(last);
    EXPECT_TRUE(same_frame(*last, request));

    // A full endpoint of anyone else holds nothing back from the link's.
    ASSERT_GT(fill(*peer), 0);
    ASSERT_EQ(writer.value().try_write(request).error(), OsError{EAGAIN});
    auto at_link = read_frame(link.value(), 0ms);
    ASSERT_TRUE(at_link);
    EXPECT_TRUE(same_frame(*at_link, request));

    // A link that never reads costs the others the patience, no more.
    ASSERT_TRUE(writer.value().write(make_frame(0x1)));  // the pending frame given up
    peer.reset();
    {
        auto filler = CanSocket::open(net.network(), "can0", Role::WriteOnly);
        ASSERT_TRUE(filler);
        ASSERT_GT(fill_link(link.value(), filler.value()), 256);
    }
    peer = open_peer();
    const can_frame next = make_frame(0x606, {0x40});
    ASSERT_TRUE(writer.value().write(next));
    at_peer = read_frame(*peer);
    ASSERT_TRUE(at_peer);
    EXPECT_TRUE(same_frame(*at_peer, next));
}

// A writer of this process that finds the link's socket full moves its frames aside: the link
// reads every frame in the order it was written, whichever process wrote it, and the socket
// stays readable while frames wait aside.
TEST_F(SimSocket, TheLinksEndpointTakesFramesBeyondItsSocketInOrder) {
    auto link = CanSocket::open(net.network(), "can0", Role::LinkReceive);
    ASSERT_TRUE(link);
    auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
    ASSERT_TRUE(writer);

    const int in_socket = fill(link.value());  // as another process's frames would
    ASSERT_GT(in_socket, 0);
    constexpr int kWritten = 100;
    for (int i = 0; i < kWritten; ++i) {
        ASSERT_TRUE(writer.value().try_write(make_frame(0x200, {static_cast<std::uint8_t>(i)})));
    }
    ASSERT_GT(fill(link.value()), 0);  // later frames of another process queue behind them

    int fillers = 0;
    int next = 0;
    bool behind_written = false;
    for (;;) {
        pollfd readable{link.value().fd(), POLLIN, 0};
        if (::poll(&readable, 1, 0) != 1) {
            break;
        }
        auto frame = link.value().read();
        ASSERT_TRUE(frame);
        if (frame.value().can_id == 0x200) {
            ASSERT_FALSE(behind_written);
            EXPECT_EQ(frame.value().data[0], next++);
        } else if (fillers++ >= in_socket) {
            behind_written = true;
            EXPECT_EQ(next, kWritten);
        }
    }
    EXPECT_EQ(next, kWritten);
    EXPECT_TRUE(behind_written);
    EXPECT_EQ(link.value().read().error(), OsError{EAGAIN});
}

TEST_F(SimSocket, AnEndpointPathTooLongForAUnixAddressIsAClearError) {
    const std::string deep = net.dir() + "/" + std::string(100, 'd');
    ASSERT_TRUE(simcan::add_interface(deep, "can0"));
    EXPECT_EQ(CanSocket::open(CanNetwork::simulated(deep), "can0", Role::ReadWrite).error(),
              OsError{ENAMETOOLONG});
    EXPECT_TRUE(endpoints(deep + "/can0").empty());
}

TEST_F(SimSocket, EachSocketStaysOnTheNetworkItWasOpenedOn) {
    test::ScopedSimNet other;  // now the variable names `other`
    CanSocket on_other = open_peer("can0", other.network());
    CanSocket on_net = open_peer("can0", net.network());
    ::setenv(simcan::kEnvironmentVariable, other.dir().c_str(), 1);
    ASSERT_TRUE(on_net.write(make_frame(0x10)));
    EXPECT_FALSE(read_frame(on_other, 50ms));
    ::unsetenv(simcan::kEnvironmentVariable);
    ASSERT_TRUE(on_other.write(make_frame(0x11)));
    EXPECT_FALSE(read_frame(on_net, 50ms));
    EXPECT_EQ(endpoints(other.dir() + "/can0").size(), 1u);
    EXPECT_EQ(endpoints(ifdir()).size(), 1u);
}

// A writer keeps what it read of the interface until its directory changes: each change, by
// any process, counts from the next frame written after it.
TEST_F(SimSocket, AWriterSeesChangesFromTheNextFrame) {
    auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
    ASSERT_TRUE(writer);
    std::optional<CanSocket> first = open_peer();
    ASSERT_TRUE(writer.value().write(make_frame(0x1)));
    ASSERT_TRUE(read_frame(*first));

    CanSocket second = open_peer();
    ASSERT_TRUE(writer.value().write(make_frame(0x2)));
    EXPECT_TRUE(read_frame(*first));
    EXPECT_TRUE(read_frame(second));

    first.reset();
    ASSERT_TRUE(writer.value().write(make_frame(0x3)));
    EXPECT_TRUE(read_frame(second));

    const auto simcan_tool = [](const char* command) {
        return test::run_tool("simcan", {command, "can0"}).status;
    };
    ASSERT_EQ(simcan_tool("down"), 0);
    EXPECT_EQ(writer.value().write(make_frame(0x4)).error(), OsError{ENETDOWN});
    ASSERT_EQ(simcan_tool("up"), 0);
    ASSERT_TRUE(writer.value().write(make_frame(0x5)));
    auto got = read_frame(second);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->can_id, 0x5u);
}

std::string outcome(const Result<void>& result) {
    return result ? "Ok" : to_string(result.error());
}

// Only the index tells interfaces apart: a network made anew gives the first interface the
// index it had before, and a writer opened on the old one writes to the new one. Also when some
// process holds the old directory open (its working directory, say), which delays the news of
// its deletion until let go.
TEST_F(SimSocket, AWriterFollowsItsInterfaceDirectoryBeingRemovedAndMadeAgain) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "old directory held open" : "old directory let go");
        auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
        ASSERT_TRUE(writer);
        ASSERT_EQ(outcome(writer.value().write(make_frame(0x1))), "Ok");
        const int old_directory = held ? ::open(ifdir().c_str(), O_RDONLY | O_DIRECTORY) : -1;
        std::filesystem::remove_all(net.dir());
        EXPECT_EQ(outcome(writer.value().write(make_frame(0x2))), to_string(OsError{ENODEV}));
        EXPECT_EQ(outcome(writer.value().write(make_frame(0x2))), to_string(OsError{ENODEV}));

        std::filesystem::create_directory(net.dir());
        ASSERT_EQ(net.add("can0").index, 1u);
        CanSocket first = open_peer();
        EXPECT_EQ(outcome(writer.value().write(make_frame(0x3))), "Ok");
        EXPECT_TRUE(read_frame(first));
        CanSocket second = open_peer();
        EXPECT_EQ(outcome(writer.value().write(make_frame(0x4))), "Ok");
        EXPECT_TRUE(read_frame(second));
        if (old_directory >= 0) {
            ::close(old_directory);
        }
    }
}

// Runs `body` in a child process in which system call `number` fails with `error`, and returns
// what it returned; "SKIP: ..." when such a filter cannot be installed here.
std::string with_failing_syscall(long number, int error, const std::function<std::string()>& body) {
    return test::report_from_child([&] {
        // Test-only filter: the number is the one of the architecture this test is built for.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        const bool filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                              ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        return filtered ? body() : "SKIP: no seccomp filter: " + to_string(last_os_error());
    });
}

TEST_F(SimSocket, WithoutAWatchEveryFrameRereadsTheInterface) {
    const struct {
        const char* name;
        long number;
        int error;
    } cases[] = {{"no inotify instance", SYS_inotify_init1, EMFILE},
                 {"no watch", SYS_inotify_add_watch, ENOSPC}};
    for (const auto& c : cases) {
        const std::string report = with_failing_syscall(c.number, c.error, [this] {
            auto writer = CanSocket::open(net.network(), "can0", Role::WriteOnly);
            CanSocket first = open_peer();
            std::string out =
                writer.value().write(make_frame(0x1)) && read_frame(first) ? "delivered" : "lost";
            CanSocket second = open_peer();
            out += writer.value().write(make_frame(0x2)) && read_frame(second) && read_frame(first)
                       ? " delivered to both"
                       : " lost";
            if (!simcan::set_up(net.dir(), "can0", false)) {
                return out + " cannot go down";
            }
            out += " " + to_string(writer.value().write(make_frame(0x3)).error());
            if (!simcan::set_up(net.dir(), "can0", true)) {
                return out + " cannot go up";
            }
            out += writer.value().write(make_frame(0x4)) && read_frame(second) ? " up" : " lost";
            return out;
        });
        if (report.rfind("SKIP", 0) == 0) {
            GTEST_SKIP() << report;
        }
        EXPECT_EQ(report, "delivered delivered to both " + to_string(OsError{ENETDOWN}) + " up")
            << c.name;
    }
}

}  // namespace
}  // namespace kiv::platform
