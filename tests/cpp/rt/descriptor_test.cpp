/*
 * Checks Descriptor, which watches an open file descriptor for readiness without reading from it
 * or closing it. The fixture makes a non-blocking Unix stream socket pair, and wait_readable races
 * a descriptor's readable() wait against a Sleep so that a readiness that never comes shows up as
 * the timer winning. Together the tests cover data arriving, a hang-up, a wait for write room, and
 * the descriptor staying open after the Descriptor is destroyed. A second suite sends thousands of
 * datagrams one at a time to check that every readiness wake leads to another wait rather than a
 * lost one.
 */
#include "rt/descriptor.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;

class RtDescriptor : public testing::Test {
  protected:
    void SetUp() override {
        // SOCK_NONBLOCK lets the fill loop in WaitWritableWaitsForRoom end with write failing with
        // EAGAIN instead of blocking the test.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends_), 0);
    }
    void TearDown() override {
        // A test that closes an end sets it to -1, so only the ends still open are closed here and
        // none is closed twice.
        for (int fd : ends_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Index 0 when `d` became readable within `limit`, 1 when the timer won.
    static asio::awaitable<std::size_t> wait_readable(Descriptor& d, Clock::duration limit) {
        auto readable = d.readable();
        Sleep timer(limit);
        co_return co_await select(readable, timer);
    }

    int ends_[2] = {-1, -1};
};

TEST_F(RtDescriptor, ReadableBecomesReadyWhenDataArrive) {
    Descriptor d(ends_[0]);
    // Nothing has been written yet, so the 30ms timer wins with index 1.
    EXPECT_EQ(test::run(wait_readable(d, 30ms)), 1u);
    auto waiting = test::spawn_future(wait_readable(d, 10s));
    EXPECT_FALSE(test::ready_within(waiting, 30ms));
    ASSERT_EQ(write(ends_[1], "x", 1), 1);
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), 0u);
    // Readiness takes nothing: the byte is still there, and the event stays ready until read.
    EXPECT_EQ(test::run(wait_readable(d, 10s)), 0u);
    char byte = 0;
    EXPECT_EQ(read(ends_[0], &byte, 1), 1);
    EXPECT_EQ(test::run(wait_readable(d, 30ms)), 1u);
}

TEST_F(RtDescriptor, AHangUpCountsAsReadable) {
    Descriptor d(ends_[0]);
    auto waiting = test::spawn_future(wait_readable(d, 10s));
    EXPECT_FALSE(test::ready_within(waiting, 30ms));
    // Closing the peer end makes ends_[0] readable at end of file; the -1 keeps TearDown from
    // closing it again.
    close(ends_[1]);
    ends_[1] = -1;
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), 0u);
}

TEST_F(RtDescriptor, WaitWritableWaitsForRoom) {
    Descriptor d(ends_[0]);
    test::run(d.wait_writable());  // an empty socket has room

    std::vector<char> chunk(4096, 'x');
    // Writing 4096-byte chunks until write fails fills the socket's buffer, so the next
    // wait_writable must block.
    while (write(ends_[0], chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    auto waiting = test::spawn_future(d.wait_writable());
    EXPECT_FALSE(test::ready_within(waiting, 30ms));
    // Draining the peer end frees room, which should wake the pending writable wait.
    while (read(ends_[1], chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    waiting.get();
}

TEST_F(RtDescriptor, LeavesTheDescriptorOpen) {
    { Descriptor d(ends_[0]); }
    // F_GETFD fails with -1 on a closed descriptor, so a result other than -1 shows the Descriptor
    // left it open.
    EXPECT_NE(fcntl(ends_[0], F_GETFD), -1);
    ASSERT_EQ(write(ends_[1], "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(ends_[0], &byte, 1), 1);
}

}  // namespace
}  // namespace kiv::rt

namespace kiv::rt {
namespace {

// A readiness wait spent on a wake that found nothing must be watched again: datagrams sent one
// at a time, each read before the next goes, must all arrive.
TEST(RtDescriptorWakeups, EveryDatagramWakesTheReader) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    // The captureless reader takes shared pointers so that its coroutine frame owns the counter
    // and the Notify for as long as it runs.
    auto consumed = std::make_shared<std::atomic<long>>(0);
    auto stop = std::make_shared<Notify>();
    auto reader = [](int fd, std::shared_ptr<std::atomic<long>> count,
                     std::shared_ptr<Notify> stop) -> asio::awaitable<void> {
        Descriptor descriptor(fd);
        for (;;) {
            // A fresh notified() and readable() wait is made each round; reusing a wait that has
            // already completed is what the test guards against.
            auto stopped = stop->notified();
            auto readable = descriptor.readable();
            if (co_await select(stopped, readable) == 0) {
                co_return;
            }
            char byte;
            // Every datagram that is ready is drained before waiting again, and recv returns -1
            // once none is left.
            while (::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) {
                count->fetch_add(1);
            }
        }
    };
    auto done = test::spawn_future(reader(ends[0], consumed, stop));
    constexpr long kDatagrams = 5000;
    long stalled_at = -1;
    // Each datagram is sent only after the previous one was consumed; a reader that misses a wake
    // stops `consumed` for 5s, and the index where that happened is recorded.
    for (long i = 0; i < kDatagrams && stalled_at < 0; ++i) {
        const char byte = 1;
        ASSERT_EQ(::send(ends[1], &byte, 1, 0), 1);
        const auto deadline = Clock::now() + 5s;
        while (consumed->load() <= i) {
            if (Clock::now() > deadline) {
                stalled_at = i;
                break;
            }
            std::this_thread::yield();
        }
    }
    // Reader-side Notify permits are stored, so the stop is seen even if the reader is not waiting
    // at this moment.
    stop->notify_one();
    done.wait();
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(stalled_at, -1);
    EXPECT_EQ(consumed->load(), kDatagrams);
}

}  // namespace
}  // namespace kiv::rt
