// The SDO exchange through the running link: a frame from the node that is already in the
// link's receive socket when a request goes out is not that request's answer. On the simulated
// network, and on a real vcan interface where KIV_TEST_VCAN names one (scripts/vm-tests runs
// the Real* tests in a guest).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "sdo/sdo_client.hpp"
#include "support/link.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kNode = 5;
const Bytes kVendorId = {0xBC, 0x0A, 0x00, 0x00};
// An expedited upload answer for the same entry (0x1018, 1) with another value.
const can_frame kStaleAnswer =
    test::make_frame(0x585, {0x43, 0x18, 0x10, 0x01, 0x11, 0x22, 0x33, 0x44});
constexpr int kRounds = 100;

// Node 5 holding 0x1018/1 = 0x00000ABC, on `socket`, answering on a thread of its own.
class VendorIdNode {
  public:
    explicit VendorIdNode(platform::CanSocket& socket)
        : socket_(socket), thread_([this] { serve(); }) {}
    ~VendorIdNode() {
        stop_ = true;
        thread_.join();
    }
    VendorIdNode(const VendorIdNode&) = delete;
    VendorIdNode& operator=(const VendorIdNode&) = delete;

  private:
    void serve() {
        const can_frame request = test::make_frame(0x605, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
        const can_frame answer =
            test::make_frame(0x585, {0x43, 0x18, 0x10, 0x01, 0xBC, 0x0A, 0x00, 0x00});
        while (!stop_) {
            auto frame = test::read_frame(socket_, 20ms);
            if (frame && test::same_frame(*frame, request)) {
                static_cast<void>(socket_.write(answer));
            }
        }
    }

    platform::CanSocket& socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

CoResult<Bytes> upload_vendor_id(CanOpenInterface& link) {
    auto body =
        [](std::shared_ptr<rt::Mutex<SdoClient>> client) -> asio::awaitable<CoResult<Bytes>> {
        auto guard = co_await client->lock();
        // Generous: what is looked at is which answer is taken, not how soon it comes.
        guard->timeout = 2s;
        auto result = co_await guard->upload(0x1018, 1);
        co_return result;
    };
    return test::run(body(link.sdo_clients().at(kNode)));
}

// Before each upload a stale answer is put into the link's receive socket; every upload must
// return the node's value.
void expect_stale_answers_passed_over(CanOpenInterface& link, platform::CanSocket& node_socket,
                                      const std::function<void()>& put_stale_answer) {
    VendorIdNode node(node_socket);
    std::map<std::string, int> outcomes;
    for (int round = 0; round < kRounds; ++round) {
        put_stale_answer();
        auto got = upload_vendor_id(link);
        const std::string outcome = !got                       ? to_string(got.error())
                                    : got.value() == kVendorId ? "right"
                                                               : "wrong value";
        ++outcomes[outcome];
    }
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"right", kRounds}}));
}

// The path a simulated socket is bound at.
std::string bound_path(const platform::CanSocket& socket) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return address.sun_path;
}

// On the test's clock, which stands still: no attempt can end before its answer has come.
class SdoLinkExchange : public test::AttachedLinkTest {};

TEST_F(SdoLinkExchange, AnAnswerAlreadyInTheLinksSocketIsNotTheRequestsAnswer) {
    KIV_LINK_TEST_IN_CHILD(test::LinkNetwork::Simulated);
    // The link's receive endpoint: the one of this process that is not the peer's.
    std::string link_endpoint;
    const std::string own_prefix = "ep-" + std::to_string(::getpid()) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(net().dir() + "/can0")) {
        if (entry.path().filename().string().starts_with(own_prefix) &&
            entry.path() != bound_path(peer())) {
            link_endpoint = entry.path();
        }
    }
    ASSERT_FALSE(link_endpoint.empty());
    const int writer = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    link_endpoint.copy(address.sun_path, sizeof address.sun_path - 1);

    expect_stale_answers_passed_over(link(), peer(), [&] {
        ASSERT_EQ(::sendto(writer, &kStaleAnswer, sizeof kStaleAnswer, 0,
                           reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(sizeof kStaleAnswer));
    });
    ::close(writer);
}

class RealSdoLinkExchange : public test::LinkTest {
  protected:
    static std::string vcan_name() {
        const char* name = std::getenv("KIV_TEST_VCAN");
        return name != nullptr ? name : "";
    }
    void SetUp() override {
        if (vcan_name().empty()) {
            GTEST_SKIP() << "KIV_TEST_VCAN names no virtual CAN interface";
        }
    }
};

TEST_F(RealSdoLinkExchange, AnAnswerAlreadyInTheLinksSocketIsNotTheRequestsAnswer) {
    KIV_LINK_TEST_IN_CHILD(test::LinkNetwork::Real);
    test::Capture out(STDOUT_FILENO);
    auto link = test::start_link(vcan_name(), std::nullopt);
    auto node_socket = test::open_peer(vcan_name());
    ASSERT_TRUE(test::wait_attached(link.interface, node_socket, out));
    // The kernel puts a frame into every other socket on the interface as it is written.
    auto stale_writer = platform::CanSocket::open(platform::CanNetwork::real(), vcan_name(),
                                                  platform::CanSocket::Role::WriteOnly);
    ASSERT_TRUE(stale_writer);

    expect_stale_answers_passed_over(link.interface, node_socket, [&] {
        ASSERT_TRUE(stale_writer.value().write(kStaleAnswer));
    });
}

}  // namespace
}  // namespace kiv
