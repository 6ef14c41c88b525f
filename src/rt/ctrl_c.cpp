#include "rt/ctrl_c.hpp"

#include "rt/select.hpp"
#include "rt/wakers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::rt {
namespace {

std::atomic<std::uint64_t> g_interrupts{0};
// The signal handler counts here: an atomic with a lock inside could deadlock against the code
// it interrupted. On 32-bit x86 a 64-bit counter is lock-free through cmpxchg8b.
static_assert(decltype(g_interrupts)::is_always_lock_free,
              "the SIGINT handler's counter must be lock-free on this target");
std::atomic<bool> g_install_failed{false};
int g_wake_pipe[2] = {-1, -1};

// The handler that ours passes signals on to. Records are never changed or freed once
// published, so the signal handler can read one while a worker publishes the next.
std::atomic<const struct sigaction*> g_previous{nullptr};
static_assert(std::atomic<const struct sigaction*>::is_always_lock_free);

// A handler function, as opposed to the default or ignoring disposition.
bool is_function(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO)
               ? action.sa_sigaction != nullptr
               : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void on_sigint(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    g_interrupts.fetch_add(1);
    const char byte = 1;
    [[maybe_unused]] auto written = write(g_wake_pipe[1], &byte, 1);
    errno = saved_errno;
    // Pass it on; a default or ignoring disposition has nothing to pass on to.
    const struct sigaction* previous = g_previous.load();
    if (previous == nullptr || !is_function(*previous)) {
        return;
    }
    if (previous->sa_flags & SA_SIGINFO) {
        previous->sa_sigaction(signal, info, context);
    } else {
        previous->sa_handler(signal);
    }
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_sigint;
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
    return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
           ((a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction
                                      : a.sa_handler == b.sa_handler);
}

// Installs, re-installs and the records they publish; never touched by the signal handler.
struct Installs {
    std::mutex mutex;
    std::vector<const struct sigaction*> records;
};

Installs& installs() {
    static auto* instance = new Installs();  // leaked: workers may install while statics go
    return *instance;
}

// The record for `action`: one per distinct handler, so a program that swaps handlers back and
// forth (each asyncio.run on CPython) does not grow the list.
const struct sigaction* record_for(const struct sigaction& action) {
    auto& records = installs().records;
    for (const auto* record : records) {
        if (same_handler(*record, action)) {
            return record;
        }
    }
    records.push_back(new struct sigaction(action));
    return records.back();
}

// Without SA_RESTART, as the interpreter's own handler: a blocking call ends with EINTR, so the
// interpreter raises KeyboardInterrupt at once instead of when the call returns.
struct sigaction our_action() {
    struct sigaction action {};
    action.sa_sigaction = on_sigint;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return action;
}

// Listeners' wakers and the threads blocked in a listener's wait; a dispatcher thread wakes
// them, since a signal handler may not lock.
struct Listeners {
    std::mutex mutex;
    WakerList wakers;
    std::condition_variable signalled;
};

Listeners& listeners() {
    static auto* instance = new Listeners();  // leaked: the dispatcher outlives statics
    return *instance;
}

void dispatch_forever() {
    char buffer[64];
    for (;;) {
        const auto n = read(g_wake_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno != EINTR) {
            return;
        }
        std::lock_guard lock(listeners().mutex);
        listeners().wakers.wake_all();
        listeners().signalled.notify_all();
    }
}

void install() {
    if (pipe2(g_wake_pipe, O_CLOEXEC) != 0) {
        g_install_failed = true;
        return;
    }
    fcntl(g_wake_pipe[1], F_SETFL, O_NONBLOCK);
    listeners();
    std::thread(dispatch_forever).detach();

    // The earlier handler is recorded before ours goes in: sigaction() stores the old action
    // only after installing the new one, and a SIGINT in between would not be passed on.
    std::lock_guard lock(installs().mutex);
    struct sigaction previous {};
    const struct sigaction action = our_action();
    if (sigaction(SIGINT, nullptr, &previous) != 0) {
        g_install_failed = true;
        return;
    }
    g_previous.store(record_for(previous));
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        g_install_failed = true;
    }
}

// Interpreters replace SIGINT's handler (CPython's asyncio.run puts its own back when it
// returns): a handler function in place of ours is chained to, and ours goes in again. A
// default or ignoring disposition is the program's choice and stays.
bool another_function_in_place(struct sigaction& current) {
    return sigaction(SIGINT, nullptr, &current) == 0 && !is_ours(current) && is_function(current);
}

void reinstall_if_replaced() {
    struct sigaction current {};
    if (!another_function_in_place(current)) {
        return;
    }
    std::lock_guard lock(installs().mutex);
    if (!another_function_in_place(current)) {
        return;  // another listener was first
    }
    g_previous.store(record_for(current));
    const struct sigaction action = our_action();
    struct sigaction replaced {};
    if (sigaction(SIGINT, &action, &replaced) != 0 || same_handler(replaced, current) ||
        is_ours(replaced)) {
        return;
    }
    // The program changed the handler in the meantime: chain to that one, or give it back its
    // default or ignoring disposition.
    if (is_function(replaced)) {
        g_previous.store(record_for(replaced));
    } else {
        sigaction(SIGINT, &replaced, nullptr);
    }
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, install);
}

}  // namespace

CtrlC::CtrlC() {
    install_once();
    if (!g_install_failed.load()) {
        reinstall_if_replaced();
    }
    seen_ = g_interrupts.load();
}

void CtrlC::renew() {
    seen_ = g_interrupts.load();
}

bool CtrlC::poll() {
    return g_install_failed.load() || g_interrupts.load() != seen_;
}

void CtrlC::arm(const std::shared_ptr<Waker>& waker) {
    waker_ = waker;
    std::lock_guard lock(listeners().mutex);
    listeners().wakers.add(waker);
}

void CtrlC::disarm() {
    std::lock_guard lock(listeners().mutex);
    listeners().wakers.remove(waker_);
}

bool CtrlC::wait_blocking_until(Clock::time_point deadline) {
    // The count is read under the dispatcher's lock, so a signal counted after the read is
    // notified only once this thread waits.
    std::unique_lock lock(listeners().mutex);
    return wait_until(listeners().signalled, lock, deadline, [this] { return poll(); });
}

asio::awaitable<void> ctrl_c() {
    CtrlC listener;
    co_await wait_for(listener);
}

}  // namespace kiv::rt
