#pragma once
// Tests that watch files need an inotify instance. The user's instances are few (128 by default)
// and other programs may hold them all: such a test then skips, naming the limit, instead of
// failing as if the library were at fault.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace kiv::test {

// Why an inotify instance or watch could not be made, from the errno of the failed call.
inline std::string no_inotify_reason(int error) {
    std::string text = std::string("no inotify watch for this test (") + std::strerror(error) + ")";
    if (error == EMFILE) {
        std::string limit = "?";
        std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> limit;
        text += ": the user's inotify instances (fs.inotify.max_user_instances = " + limit +
                ") are all in use by other programs";
    } else if (error == ENOSPC) {
        text += ": the user's inotify watches (fs.inotify.max_user_watches) are all in use";
    }
    return text;
}

}  // namespace kiv::test

// Skips the running test when `fd_or_watch`, the result of inotify_init1 or inotify_add_watch,
// shows that none could be made because a limit was reached.
#define KIV_SKIP_WITHOUT_INOTIFY(fd_or_watch)                            \
    do {                                                                 \
        if ((fd_or_watch) < 0 && (errno == EMFILE || errno == ENOSPC)) { \
            GTEST_SKIP() << ::kiv::test::no_inotify_reason(errno);       \
        }                                                                \
    } while (false)
