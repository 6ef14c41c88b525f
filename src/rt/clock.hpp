#pragma once
// The runtime's time: what every timer of the library measures (rt::Sleep, the blocking pauses
// of the blocking pool). It reads the steady clock, unless a test has installed a ManualClock:
// then time stands still until the test advances it, and each timer fires exactly when the
// clock reaches its deadline. Time points of this clock are a type of their own, so a deadline
// on it is never handed by mistake to a wait that measures real time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kiv::rt {

struct Clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;

    // Any thread. Costs one relaxed load more than the steady clock.
    static time_point now() noexcept;
    // Whether a ManualClock is installed. Any thread.
    static bool manual() noexcept;
    // The steady clock's time point for `t`, for waits that only the steady clock can time
    // (the two share their epoch).
    static std::chrono::steady_clock::time_point to_steady(time_point t) noexcept {
        return std::chrono::steady_clock::time_point(t.time_since_epoch());
    }
};

namespace clock_detail {
extern std::atomic<bool> g_manual;
Clock::time_point manual_now() noexcept;
}  // namespace clock_detail

inline bool Clock::manual() noexcept {
    return clock_detail::g_manual.load(std::memory_order_relaxed);
}

inline Clock::time_point Clock::now() noexcept {
    if (manual()) [[unlikely]] {
        return clock_detail::manual_now();
    }
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

// A time that a test owns. While one exists, Clock::now() gives its time, which moves only by
// advance(); every timer armed meanwhile fires in advance(), on the test's thread, once its
// deadline is reached. One at a time per process; made and dropped by the test's thread. Timers
// still armed when it goes are woken, and go on in the steady clock's time.
class ManualClock {
  public:
    // Starts at the steady clock's present.
    ManualClock();
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Clock::time_point now() const;
    // Moves time on by `d` and fires every timer due by then, earliest deadline first.
    void advance(Clock::duration d);
    // Moves time on to the earliest armed deadline and fires what is due then; false (and time
    // unchanged) when no timer is armed that is ever due.
    bool advance_to_next();

    // The deadlines of the timers armed now, earliest first; a wait that is never due shows
    // as Clock::time_point::max().
    std::vector<Clock::time_point> deadlines() const;
    // Block the calling thread until `count` timers are armed at once, or until the armed
    // deadlines are exactly `expected` (in any order), or `limit` of real time has passed
    // (false then): the way a test knows that its tasks have reached their next wait.
    bool wait_for_timers(std::size_t count, std::chrono::steady_clock::duration limit =
                                                std::chrono::seconds(10)) const;
    bool wait_for_deadlines(
        std::vector<Clock::time_point> expected,
        std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) const;
};

// A timer's place on the installed ManualClock (RAII: dropping it takes the timer off).
// `on_due` runs at most once, on the thread that advances the clock, and never once the timer
// has been dropped (dropping waits for a run in progress): it must not take a lock that the
// dropping thread may hold. For the runtime's timers only, and only while Clock::manual().
class ManualTimer {
  public:
    ManualTimer(Clock::time_point deadline, std::function<void()> on_due);
    ~ManualTimer();
    ManualTimer(const ManualTimer&) = delete;
    ManualTimer& operator=(const ManualTimer&) = delete;

  private:
    std::uint64_t id_;
};

// Waits on `cv` with `lock` held until `ready()` or the runtime's clock reaches `deadline`;
// gives ready() then. For threads of the blocking pool, as a condition variable's wait_until.
template <typename Ready>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                Clock::time_point deadline, Ready ready) {
    if (!Clock::manual()) {
        return cv.wait_until(lock, Clock::to_steady(deadline), ready);
    }
    // The clock's advance notifies without the caller's lock (it must not take it), so a
    // notification may slip between a look and the wait: short slices bound that delay.
    ManualTimer timer(deadline, [&cv] { cv.notify_all(); });
    while (!ready()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kiv::rt
