/*
 * Implements the manual time behind ManualClock: one process-wide record, never destroyed, holds
 * the manual time as an atomic tick count and a map of armed timers keyed by a rising id.
 * ManualClock's constructor seeds that time from the steady clock and raises g_manual, which
 * switches Clock::now() over. advance() and advance_to_next() move the time under the lock and
 * then call fire_due(), which runs the due callbacks one at a time outside the lock. ManualTimer
 * adds its entry when made and removes it when dropped, waiting out a callback of its own that is
 * running. Arming, dropping and firing a timer notify `changed`, which the test's waits block on.
 */
#include "rt/clock.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <utility>

namespace kiv::rt {
namespace clock_detail {

std::atomic<bool> g_manual{false};

}  // namespace clock_detail

namespace {

struct Timer {
    Clock::time_point deadline;
    std::function<void()> on_due;
};

// The installed manual time and its timers. Never destroyed: tasks detached from the runtime
// may drop their timers during static destruction.
struct ManualTime {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a timer came, went or fired
    std::atomic<Clock::rep> now{0};           // read without the lock by Clock::now()
    // Ids start at 1, so `firing == 0` never names a live timer.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Timer> timers;
    std::uint64_t firing = 0;  // the timer whose on_due runs now, if any

    Clock::time_point current() const {
        return Clock::time_point(Clock::duration(now.load(std::memory_order_acquire)));
    }

    // Fires, earliest first, every timer due at the current time (`all`: every timer). One at
    // a time, outside the lock, so an on_due may arm or drop timers.
    void fire_due(bool all = false) {
        std::unique_lock lock(mutex);
        // The map is searched anew each round because an on_due run outside the lock may have
        // armed or dropped timers. Example: deadlines 3 and 5 at time 4 fire only 3; with `all`, 3
        // fires and then 5.
        for (;;) {
            auto due = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it) {
                if ((all || it->second.deadline <= current()) &&
                    (due == timers.end() || it->second.deadline < due->second.deadline)) {
                    due = it;
                }
            }
            if (due == timers.end()) {
                break;
            }
            // The callback is moved out before its entry is erased, so it outlives the map slot it
            // came from.
            auto on_due = std::move(due->second.on_due);
            // While this id is marked as firing, the ManualTimer that owns it blocks in its
            // destructor.
            firing = due->first;
            timers.erase(due);
            lock.unlock();
            on_due();
            lock.lock();
            // Clearing the mark and notifying releases a destructor waiting for this callback to
            // end.
            firing = 0;
            changed.notify_all();
        }
    }
};

ManualTime& manual_time() {
    static ManualTime* time = new ManualTime();
    return *time;
}

}  // namespace

Clock::time_point clock_detail::manual_now() noexcept {
    return manual_time().current();
}

ManualClock::ManualClock() {
    ManualTime& time = manual_time();
    std::lock_guard lock(time.mutex);
    // Only one ManualClock may exist at a time.
    assert(!clock_detail::g_manual.load());
    // Seeded with the steady clock's present, so Clock::now() does not jump when it switches to
    // manual time.
    time.now.store(std::chrono::steady_clock::now().time_since_epoch().count());
    clock_detail::g_manual.store(true, std::memory_order_release);
}

ManualClock::~ManualClock() {
    ManualTime& time = manual_time();
    {
        std::lock_guard lock(time.mutex);
        clock_detail::g_manual.store(false, std::memory_order_release);
    }
    // The waits of the timers left look again, now in the steady clock's time.
    time.fire_due(true);
}

Clock::time_point ManualClock::now() const {
    return manual_time().current();
}

void ManualClock::advance(Clock::duration d) {
    ManualTime& time = manual_time();
    {
        std::lock_guard lock(time.mutex);
        // The read and the store happen under one lock, so two concurrent advances both count.
        time.now.store((time.current() + d).time_since_epoch().count(), std::memory_order_release);
    }
    time.fire_due();
}

bool ManualClock::advance_to_next() {
    ManualTime& time = manual_time();
    {
        std::lock_guard lock(time.mutex);
        // A deadline of max() is a wait that never comes due; if every timer has one, nothing
        // moves and false is returned.
        auto next = Clock::time_point::max();
        for (const auto& [id, timer] : time.timers) {
            next = std::min(next, timer.deadline);
        }
        if (next == Clock::time_point::max()) {
            return false;  // only waits that are never due
        }
        // Time only moves forward: a deadline already passed leaves it as it is, and fire_due()
        // fires that timer.
        if (next > time.current()) {
            time.now.store(next.time_since_epoch().count(), std::memory_order_release);
        }
    }
    time.fire_due();
    return true;
}

std::vector<Clock::time_point> ManualClock::deadlines() const {
    ManualTime& time = manual_time();
    std::vector<Clock::time_point> all;
    {
        std::lock_guard lock(time.mutex);
        for (const auto& [id, timer] : time.timers) {
            all.push_back(timer.deadline);
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

bool ManualClock::wait_for_timers(std::size_t count,
                                  std::chrono::steady_clock::duration limit) const {
    ManualTime& time = manual_time();
    std::unique_lock lock(time.mutex);
    // The predicate runs under the lock, and each notify from arming or firing re-checks it.
    return time.changed.wait_for(lock, limit, [&] { return time.timers.size() >= count; });
}

bool ManualClock::wait_for_deadlines(std::vector<Clock::time_point> expected,
                                     std::chrono::steady_clock::duration limit) const {
    // Both lists are sorted, so the order does not matter but each duplicate deadline must appear
    // as often on both.
    std::sort(expected.begin(), expected.end());
    ManualTime& time = manual_time();
    std::unique_lock lock(time.mutex);
    return time.changed.wait_for(lock, limit, [&] {
        std::vector<Clock::time_point> armed;
        for (const auto& [id, timer] : time.timers) {
            armed.push_back(timer.deadline);
        }
        std::sort(armed.begin(), armed.end());
        return armed == expected;
    });
}

ManualTimer::ManualTimer(Clock::time_point deadline, std::function<void()> on_due) {
    ManualTime& time = manual_time();
    std::lock_guard lock(time.mutex);
    id_ = time.next_id++;
    time.timers.emplace(id_, Timer{deadline, std::move(on_due)});
    time.changed.notify_all();
}

ManualTimer::~ManualTimer() {
    ManualTime& time = manual_time();
    std::unique_lock lock(time.mutex);
    // erase() gives 0 when fire_due() has already taken the entry, and only a real removal
    // notifies.
    if (time.timers.erase(id_) > 0) {
        time.changed.notify_all();
    }
    // The wait is over at once unless this timer's on_due is running on the advancing thread.
    time.changed.wait(lock, [&] { return time.firing != id_; });
}

}  // namespace kiv::rt
