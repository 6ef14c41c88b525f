#pragma once
// Helpers for the runtime tests: waits on the futures of coroutines started on the pool,
// coroutines that a test can cancel, and the scale of the stress tests.
#include "rt/runtime.hpp"
#include "support/run.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kiv::test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// ThreadSanitizer slows everything down by an order of magnitude; stress tests shrink with it.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kStressDivisor = 4;
#else
inline constexpr int kStressDivisor = 1;
#endif

template <typename T>
bool ready_within(std::future<T>& future, SteadyClock::duration limit) {
    return future.wait_for(limit) == std::future_status::ready;
}

// How long a stress test may go without progress before it counts as hung.
inline constexpr SteadyClock::duration kStallLimit = 10s;

// Tells a stress test that has stopped making progress from one that is only slow: a loaded
// machine or a sanitizer stretches the run, but a lost wake-up stops `progress()` (a count the
// test's work keeps raising) for good, and `stalled()` turns true `kStallLimit` after it last
// changed.
template <typename Progress>
class StallWatch {
  public:
    explicit StallWatch(Progress progress)
        : progress_(std::move(progress)), last_(progress_()), since_(SteadyClock::now()) {}

    bool stalled() {
        const auto now = progress_();
        if (now != last_) {
            last_ = now;
            since_ = SteadyClock::now();
        }
        return SteadyClock::now() - since_ > kStallLimit;
    }

  private:
    Progress progress_;
    decltype(progress_()) last_;
    SteadyClock::time_point since_;
};

// Waits for `future` for as long as `progress()` keeps changing (see StallWatch).
template <typename T, typename Progress>
bool ready_while_progressing(std::future<T>& future, Progress progress) {
    StallWatch watch(std::move(progress));
    while (future.wait_for(20ms) != std::future_status::ready) {
        if (watch.stalled()) {
            return false;
        }
    }
    return true;
}

// How a coroutine ended. Worked out where it ended: an exception_ptr handed to another thread
// is released there through libstdc++'s uninstrumented atomics, which ThreadSanitizer takes
// for a race.
enum class Ending { Returned, Aborted, Threw };

inline Ending ending_of(const std::exception_ptr& error) {
    if (!error) {
        return Ending::Returned;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted ? Ending::Aborted : Ending::Threw;
    } catch (...) {
        return Ending::Threw;
    }
}

inline std::ostream& operator<<(std::ostream& out, Ending e) {
    return out << (e == Ending::Returned ? "Returned" : e == Ending::Aborted ? "Aborted" : "Threw");
}

// A coroutine on a strand of its own that the test can cancel. asio::cancellation_signal is not
// thread-safe, so everything that touches the signal runs on that strand.
class Cancellable {
  public:
    explicit Cancellable(asio::awaitable<void> task)
        : strand_(asio::make_strand(rt::executor())), state_(std::make_shared<State>()) {
        ended_ = state_->ended.get_future();
        // The completion handler keeps the state (and so the signal) alive as long as the
        // coroutine may use the signal's slot.
        asio::co_spawn(strand_, std::move(task),
                       asio::bind_cancellation_slot(state_->signal.slot(),
                                                    [state = state_](std::exception_ptr e) {
                                                        state->ended.set_value(ending_of(e));
                                                    }));
    }
    Cancellable(const Cancellable&) = delete;
    Cancellable& operator=(const Cancellable&) = delete;
    ~Cancellable() {
        if (ended_.valid() && !ready_within(ended_, 0s)) {
            cancel();
            ready_within(ended_, 10s);
        }
    }

    // Runs `f` on the coroutine's strand and waits for it. Since the coroutine started on the
    // strand, it has run up to its first real suspension once this returns.
    template <typename F>
    void on_strand(F f) {
        std::promise<void> done;
        asio::post(strand_, [&] {
            f(*this);
            done.set_value();
        });
        if (done.get_future().wait_for(10s) != std::future_status::ready) {
            throw std::runtime_error("strand did not run the handler in time");
        }
    }
    void settle() {
        on_strand([](Cancellable&) {});
    }

    // Only on the strand (inside on_strand, or posted there by cancel()).
    void emit_cancel() { state_->signal.emit(asio::cancellation_type::terminal); }
    void cancel() {
        asio::post(strand_,
                   [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
    }

    bool ended_within(SteadyClock::duration limit) { return ready_within(ended_, limit); }
    Ending result(SteadyClock::duration limit = 10s) {
        if (!ready_within(ended_, limit)) {
            throw std::runtime_error("coroutine did not end in time");
        }
        return ended_.get();
    }

  private:
    struct State {
        asio::cancellation_signal signal;
        std::promise<Ending> ended;
    };

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<State> state_;
    std::future<Ending> ended_;
};

}  // namespace kiv::test
