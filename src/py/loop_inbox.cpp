#include "py/loop_inbox.hpp"

#include "py/exit_gate.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace kiv::python {
namespace {

constexpr std::chrono::seconds kWatchPeriod{1};

int new_eventfd() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    return fd;
}

void signal_descriptor(int fd) {
    const std::uint64_t one = 1;
    // EAGAIN would need 2^64 - 1 unread signals; anything else leaves the loop asleep, and the
    // watch then finds the calls held.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void clear_descriptor(int fd) {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

class Registry {
  public:
    std::uint64_t add(std::shared_ptr<LoopInbox> inbox) {
        std::lock_guard lock(mutex_);
        const std::uint64_t number = next_++;
        inboxes_.emplace(number, std::move(inbox));
        return number;
    }

    std::shared_ptr<LoopInbox> remove(std::uint64_t number) {
        std::shared_ptr<LoopInbox> removed;
        std::lock_guard lock(mutex_);
        if (auto found = inboxes_.find(number); found != inboxes_.end()) {
            removed = std::move(found->second);
            inboxes_.erase(found);
        }
        return removed;
    }

    std::shared_ptr<LoopInbox> find(std::uint64_t number) {
        std::lock_guard lock(mutex_);
        auto found = inboxes_.find(number);
        return found == inboxes_.end() ? nullptr : found->second;
    }

    bool any_holding_calls() {
        std::lock_guard lock(mutex_);
        for (auto& [number, inbox] : inboxes_) {
            if (inbox->holds_calls()) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::shared_ptr<LoopInbox>> held_longer_than(
        std::chrono::steady_clock::duration limit) {
        std::vector<std::shared_ptr<LoopInbox>> held;
        std::lock_guard lock(mutex_);
        for (auto& [number, inbox] : inboxes_) {
            if (inbox->held_longer_than(limit)) {
                held.push_back(inbox);
            }
        }
        return held;
    }

  private:
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::shared_ptr<LoopInbox>> inboxes_;
};

Registry& registry() {
    static auto* instance = new Registry();  // leaked: workers may push while statics go
    return *instance;
}

// Under the interpreter lock: reports the calls of a loop that will never read them.
void drop_undelivered(std::vector<FinishedCall>& calls) {
    for (FinishedCall& call : calls) {
        PyObject* answer = PyObject_CallMethod(call.future, "cancelled", nullptr);
        const bool cancelled = answer != nullptr && PyObject_IsTrue(answer) == 1;
        Py_XDECREF(answer);
        PyErr_Clear();
        if (!cancelled) {
            std::fprintf(stderr,
                         "kiv_canopen: could not deliver a result to its event loop: "
                         "RuntimeError: Event loop is closed\n");
        }
        call.outcome = Outcome{};
        Py_DECREF(call.future);
    }
    std::fflush(stderr);
}

// Lets the watch sleep while no inbox holds a call, so that an idle program's threads all sleep.
// A push that makes an inbox hold calls looks at one flag, and only while the watch sleeps does
// it take a lock and wake it.
class WatchGate {
  public:
    // After a push that made an inbox hold calls.
    void calls_arrived() {
        if (!asleep_.load()) {
            return;
        }
        std::lock_guard lock(mutex_);
        arrived_ = true;
        wake_.notify_one();
    }

    // Returns once an inbox holds calls. The flag is raised before the inboxes are looked at:
    // a push that the look misses sees the flag, and wakes the watch.
    void wait_for_calls() {
        {
            std::lock_guard lock(mutex_);
            arrived_ = false;
        }
        asleep_.store(true);
        if (!registry().any_holding_calls()) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return arrived_; });
        }
        asleep_.store(false);
    }

  private:
    std::atomic<bool> asleep_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool arrived_ = false;
};

WatchGate& watch_gate() {
    static auto* instance = new WatchGate();  // leaked, like the registry
    return *instance;
}

void watch_once() {
    auto held = registry().held_longer_than(kWatchPeriod);
    if (held.empty() || !enter_python()) {
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    for (auto& inbox : held) {
        if (inbox->loop_gone()) {
            auto calls = inbox->take_all();
            drop_undelivered(calls);
        }
    }
    PyGILState_Release(state);
    leave_python();
}

void start_watch() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            for (;;) {
                watch_gate().wait_for_calls();
                std::this_thread::sleep_for(kWatchPeriod);
                watch_once();
            }
        }).detach();
    });
}

}  // namespace

LoopInbox::LoopInbox(PyObject* loop)
    : fd_(new_eventfd()), loop_ref_(PyWeakref_NewRef(loop, nullptr)) {
    if (loop_ref_ == nullptr) {
        throw py::error_already_set();  // the descriptor closes with fd_
    }
}

void LoopInbox::release_loop() {
    Py_CLEAR(loop_ref_);
}

void LoopInbox::push(FinishedCall call) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        was_empty = calls_.empty();
        if (was_empty) {
            first_waiting_since_ = std::chrono::steady_clock::now();
        }
        calls_.push_back(std::move(call));
    }
    if (was_empty) {
        signal_descriptor(fd_.get());
        watch_gate().calls_arrived();
    }
}

std::vector<FinishedCall> LoopInbox::take_all() {
    std::vector<FinishedCall> taken;
    std::lock_guard lock(mutex_);
    // Cleared under the lock: a call pushed after this signals again.
    clear_descriptor(fd_.get());
    taken.swap(calls_);
    return taken;
}

bool LoopInbox::holds_calls() {
    std::lock_guard lock(mutex_);
    return !calls_.empty();
}

bool LoopInbox::held_longer_than(std::chrono::steady_clock::duration limit) {
    std::lock_guard lock(mutex_);
    return !calls_.empty() && std::chrono::steady_clock::now() - first_waiting_since_ > limit;
}

bool LoopInbox::loop_gone() const {
    if (loop_ref_ == nullptr) {
        return true;
    }
    PyObject* loop = PyWeakref_GetObject(loop_ref_);
    if (loop == nullptr || loop == Py_None) {
        PyErr_Clear();
        return true;
    }
    PyObject* closed = PyObject_CallMethod(loop, "is_closed", nullptr);
    const bool gone = closed != nullptr && PyObject_IsTrue(closed) == 1;
    Py_XDECREF(closed);
    PyErr_Clear();
    return gone;
}

std::uint64_t open_inbox(PyObject* loop) {
    start_watch();
    return registry().add(std::make_shared<LoopInbox>(loop));
}

void close_inbox(std::uint64_t number) {
    if (auto inbox = registry().remove(number)) {
        inbox->release_loop();
    }
}

std::shared_ptr<LoopInbox> find_inbox(std::uint64_t number) {
    return registry().find(number);
}

}  // namespace kiv::python
