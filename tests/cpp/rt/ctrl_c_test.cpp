#include "rt/ctrl_c.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "support/rt.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

extern char** environ;

namespace kiv::rt {
namespace {

using namespace std::chrono_literals;
using test::SteadyClock;

// The library installs its SIGINT handler once per process, so what happens before that
// install is checked in a fresh process: this binary started again with the variable below set.
// It runs the check named by the variable's value before main() and exits with its outcome.
constexpr const char* kChildVariable = "KIV_TEST_CTRL_C_CHILD";

std::atomic<int> g_earlier_handler_calls{0};

void earlier_handler(int) {
    g_earlier_handler_calls.fetch_add(1);
}
void earlier_siginfo_handler(int, siginfo_t*, void*) {
    g_earlier_handler_calls.fetch_add(1);
}

// Exit codes: 0 passed, otherwise the number of the failed step.
int chains_to_the_earlier_handler(bool siginfo) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (siginfo) {
        action.sa_sigaction = earlier_siginfo_handler;
        action.sa_flags = SA_SIGINFO;
    } else {
        action.sa_handler = earlier_handler;
    }
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        return 1;
    }
    std::raise(SIGINT);  // before any listener: only the earlier handler sees it
    CtrlC listener;
    if (g_earlier_handler_calls != 1 || listener.poll()) {
        return 2;
    }
    std::raise(SIGINT);
    if (g_earlier_handler_calls != 2) {
        return 3;  // not passed on
    }
    if (!listener.poll()) {
        return 4;
    }
    CtrlC later;
    return later.poll() ? 5 : 0;
}

// A handler function that replaced ours is chained to once a listener puts ours back in; a
// default disposition that the program sets stays (its Ctrl-C ends the process).
int goes_back_in_over_a_handler_function_only() {
    CtrlC first;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = earlier_handler;
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        return 1;
    }
    CtrlC listener;
    std::raise(SIGINT);
    if (g_earlier_handler_calls != 1) {
        return 2;  // ours not back in, or not chaining to the handler in place
    }
    if (!listener.poll() || !first.poll()) {
        return 3;
    }
    std::signal(SIGINT, SIG_DFL);
    CtrlC after_default;
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    return current.sa_handler == SIG_DFL ? 0 : 4;
}

// With no descriptor left for its wake-up pipe the handler cannot be installed: every listener
// reports at once.
int a_failed_install_counts_as_ctrl_c() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
        return 1;
    }
    CtrlC listener;
    return listener.poll() ? 0 : 2;
}

int run_child_check(const std::string& which) {
    if (which == "plain") {
        return chains_to_the_earlier_handler(false);
    }
    if (which == "siginfo") {
        return chains_to_the_earlier_handler(true);
    }
    if (which == "reinstall") {
        return goes_back_in_over_a_handler_function_only();
    }
    if (which == "install-fails") {
        return a_failed_install_counts_as_ctrl_c();
    }
    return 100;
}

[[maybe_unused]] const bool g_child_ran = [] {
    if (const char* which = std::getenv(kChildVariable)) {
        std::_Exit(run_child_check(which));
    }
    return false;
}();

// Runs `which` in a fresh copy of this binary; its exit status.
int run_in_child(const std::string& which) {
    const std::string variable = std::string(kChildVariable) + "=" + which;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(RtCtrlC, ChainsToTheHandlerInstalledBeforeIt) {
    EXPECT_EQ(run_in_child("plain"), 0);
    EXPECT_EQ(run_in_child("siginfo"), 0);
}

TEST(RtCtrlC, GoesBackInWhenAnotherHandlerFunctionReplacedIt) {
    EXPECT_EQ(run_in_child("reinstall"), 0);
}

TEST(RtCtrlC, AFailedInstallCountsAsCtrlC) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan, built together with ASan here, needs a pipe of its own to check a vptr.
    GTEST_SKIP() << "needs free descriptors under UBSan";
#endif
    EXPECT_EQ(run_in_child("install-fails"), 0);
}

// In this process: once a listener has been made, the library's handler is in place and a
// raised SIGINT no longer ends the process.
void raise_sigint() {
    CtrlC installs;
    std::raise(SIGINT);
}

TEST(RtCtrlC, AListenerSeesOnlySignalsAfterItWasMade) {
    raise_sigint();
    CtrlC listener;
    EXPECT_FALSE(listener.poll());
    auto wait = [&]() -> asio::awaitable<std::size_t> {
        Sleep timer(30ms);
        co_return co_await select(listener, timer);
    };
    EXPECT_EQ(test::run(wait()), 1u);
    raise_sigint();
    EXPECT_TRUE(listener.poll());
    EXPECT_EQ(test::run(wait()), 0u);
}

TEST(RtCtrlC, ARenewedListenerSeesOnlySignalsAfterTheRenewal) {
    CtrlC listener;
    raise_sigint();
    EXPECT_TRUE(listener.poll());
    listener.renew();
    EXPECT_FALSE(listener.poll());
    raise_sigint();
    EXPECT_TRUE(listener.poll());
}

TEST(RtCtrlC, ASignalFromAnotherThreadWakesAWaitingListener) {
    std::promise<void> listening;
    auto wait = [&]() -> asio::awaitable<std::size_t> {
        CtrlC listener;
        Sleep timer(10s);
        listening.set_value();
        co_return co_await select(timer, listener);
    };
    const auto began = SteadyClock::now();
    auto waiting = test::spawn_future(wait());
    listening.get_future().wait();
    std::this_thread::sleep_for(20ms);  // most likely waiting by now
    raise_sigint();
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), 1u);
    EXPECT_LT(SteadyClock::now() - began, 5s);
}

// A thread outside the runtime waits on a listener: a SIGINT during the wait ends it at once,
// one from before the listener does not, and without one the wait lasts until its deadline.
TEST(RtCtrlC, ABlockingWaitEndsOnALaterSignalOrAtItsDeadline) {
    raise_sigint();
    CtrlC listener;
    auto began = Clock::now();
    EXPECT_FALSE(listener.wait_blocking_until(began + 50ms));
    EXPECT_GE(Clock::now() - began, 50ms);

    began = Clock::now();
    std::thread signaller([] {
        std::this_thread::sleep_for(20ms);  // most likely waiting by now
        raise_sigint();
    });
    EXPECT_TRUE(listener.wait_blocking_until(began + 10s));
    EXPECT_LT(Clock::now() - began, 5s);
    signaller.join();
    EXPECT_TRUE(listener.wait_blocking_until(Clock::now()));
}

TEST(RtCtrlC, CtrlCCompletesOnTheNextSignal) {
    auto waiting = test::spawn_future(ctrl_c());
    // ctrl_c() makes its listener when it starts; signal until it has seen one.
    const auto deadline = SteadyClock::now() + 5s;
    while (!test::ready_within(waiting, 10ms) && SteadyClock::now() < deadline) {
        raise_sigint();
    }
    EXPECT_TRUE(test::ready_within(waiting, 0s));
}

// A request's wait for room in a full queue, raced with Ctrl-C under a 20 ms limit: the packet
// is queued in neither case, and the Ctrl-C ends the wait before the limit.
TEST(RtCtrlC, RacesTheWaitForQueueRoomUnderATimeLimit) {
    auto [tx, rx] = make_queue<int>(1);
    int first = 1;
    ASSERT_EQ(tx.try_send(first), TrySend::Sent);
    auto wait_for_room = [&tx](std::promise<void>* listening,
                               Clock::duration limit) -> asio::awaitable<std::size_t> {
        CtrlC listener;
        int packet = 2;
        QueueSender<int>::Slot room(tx, packet);
        Sleep timer(limit);
        if (listening) {
            listening->set_value();
        }
        co_return co_await select(listener, room, timer);
    };

    const auto began = SteadyClock::now();
    EXPECT_EQ(test::run(wait_for_room(nullptr, 20ms)), 2u);
    EXPECT_GE(SteadyClock::now() - began, 20ms);

    std::promise<void> listening;
    auto waiting = test::spawn_future(wait_for_room(&listening, 10s));
    listening.get_future().wait();
    raise_sigint();
    ASSERT_TRUE(test::ready_within(waiting, 5s));
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_recv(), 1);
}

}  // namespace
}  // namespace kiv::rt
