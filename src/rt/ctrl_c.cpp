#include "rt/ctrl_c.hpp"

#include "rt/select.hpp"
#include "rt/wakers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace kiv::rt {
namespace {

std::atomic<std::uint64_t> g_interrupts{0};
// The signal handler counts here: an atomic with a lock inside could deadlock against the code
// it interrupted. On 32-bit x86 a 64-bit counter is lock-free through cmpxchg8b.
static_assert(decltype(g_interrupts)::is_always_lock_free,
              "the SIGINT handler's counter must be lock-free on this target");
std::atomic<bool> g_install_failed{false};
int g_wake_pipe[2] = {-1, -1};
struct sigaction g_previous {};

void on_sigint(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    g_interrupts.fetch_add(1);
    const char byte = 1;
    [[maybe_unused]] auto written = write(g_wake_pipe[1], &byte, 1);
    errno = saved_errno;
    // Pass it on; a default or ignoring disposition has nothing to pass on to.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction != nullptr) {
            g_previous.sa_sigaction(signal, info, context);
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
    }
}

// Listeners' wakers; a dispatcher thread wakes them, since a signal handler may not lock.
struct Listeners {
    std::mutex mutex;
    WakerList wakers;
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

    // The earlier handler is read before ours goes in: sigaction() stores the old action only
    // after installing the new one, and a SIGINT in between would not be passed on.
    struct sigaction action {};
    action.sa_sigaction = on_sigint;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, nullptr, &g_previous) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
        g_install_failed = true;
    }
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, install);
}

}  // namespace

CtrlC::CtrlC() {
    install_once();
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

asio::awaitable<void> ctrl_c() {
    CtrlC listener;
    co_await wait_for(listener);
}

}  // namespace kiv::rt
