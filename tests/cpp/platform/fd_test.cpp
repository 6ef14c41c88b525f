/*
 * Checks that Fd owns one descriptor at a time: it closes that descriptor once, when the Fd goes
 * or is assigned another, and release gives it up without closing it.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kiv::platform {
namespace {

// A descriptor counts as open unless fcntl fails with EBADF, so any other error still counts as
// open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    int ends[2] = {-1, -1};
};

TEST(Fd, ClosesWhatItOwnsOnceWhenItGoesOrIsGivenAnother) {
    Pipe pipe;
    {
        Fd first(pipe.ends[0]);
        Fd second(pipe.ends[1]);
        Fd moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.get(), pipe.ends[0]);

        second = std::move(moved);  // closes the write end, takes the read end
        EXPECT_FALSE(is_open(pipe.ends[1]));
        EXPECT_TRUE(is_open(pipe.ends[0]));
        EXPECT_EQ(second.get(), pipe.ends[0]);
        EXPECT_FALSE(moved);
    }
    // Leaving the scope closed the read end through second, its only owner by then, while first
    // and moved held nothing to close.
    EXPECT_FALSE(is_open(pipe.ends[0]));
}

TEST(Fd, ReleaseGivesTheDescriptorUpAndResetCloses) {
    Pipe pipe;
    Fd read_end(pipe.ends[0]);
    Fd write_end(pipe.ends[1]);
    const int released = write_end.release();
    EXPECT_EQ(released, pipe.ends[1]);
    EXPECT_FALSE(write_end);
    EXPECT_TRUE(is_open(released));
    ::close(released);

    read_end.reset();
    EXPECT_FALSE(read_end);
    EXPECT_FALSE(is_open(pipe.ends[0]));
    EXPECT_FALSE(Fd());
}

}  // namespace
}  // namespace kiv::platform
