#include "rt/sleep.hpp"

#include "rt/select.hpp"

#include <asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv::rt {
namespace {

// Every armed Sleep of the process, woken by one reactor timer. The timer waits for the earliest
// deadline or an earlier one: a deadline armed later than the timer's adds nothing to the
// reactor, and a disarmed one leaves the timer as it is (when it fires with nothing due, it waits
// again for the earliest deadline left). A wait of the usual kind (armed, then disarmed when
// something else ends the select, the next one armed a little later) costs a map entry.
// Thread-safe; the timer is used under the lock only. Never destroyed: detached tasks may disarm
// during static destruction.
class Deadlines {
  public:
    static Deadlines& get() {
        static auto* deadlines = new Deadlines();
        return *deadlines;
    }

    std::uint64_t add(Clock::time_point deadline, std::shared_ptr<Waker> waker) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        armed_.emplace(Key{deadline, id}, std::move(waker));
        if (!timer_at_ || deadline < *timer_at_) {
            wait_locked(deadline);
        }
        return id;
    }

    void remove(Clock::time_point deadline, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        armed_.erase(Key{deadline, id});  // nothing when it fired already
    }

  private:
    struct Key {
        Clock::time_point deadline;
        std::uint64_t id;  // tells apart waits with one deadline
        bool operator<(const Key& other) const {
            return deadline != other.deadline ? deadline < other.deadline : id < other.id;
        }
    };

    Deadlines() : timer_(executor()) {}

    void wait_locked(Clock::time_point deadline) {
        timer_at_ = deadline;
        const std::uint64_t generation = ++generation_;
        // Setting the expiry ends a wait in progress (its handler sees an older generation).
        timer_.expires_at(Clock::to_steady(deadline));
        timer_.async_wait([this, generation](std::error_code) { fired(generation); });
    }

    void fired(std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) {
            return;  // a wait replaced by one for an earlier deadline
        }
        timer_at_.reset();
        const Clock::time_point now = Clock::now();
        while (!armed_.empty() && armed_.begin()->first.deadline <= now) {
            // Waker::wake takes only the waker's own lock.
            armed_.begin()->second->wake();
            armed_.erase(armed_.begin());
        }
        if (!armed_.empty()) {
            wait_locked(armed_.begin()->first.deadline);
        }
    }

    std::mutex mutex_;
    std::map<Key, std::shared_ptr<Waker>> armed_;
    asio::steady_timer timer_;
    std::optional<Clock::time_point> timer_at_;  // while the timer waits
    std::uint64_t generation_ = 0;
    std::uint64_t next_id_ = 0;
};

}  // namespace

Sleep::Sleep(Clock::time_point deadline, int) : deadline_(deadline) {}

void Sleep::arm(const std::shared_ptr<Waker>& waker) {
    if (Clock::manual()) {
        // Armed even when never due, so a test sees that the wait has begun.
        manual_.emplace(deadline_, [waker] { waker->wake(); });
        return;
    }
    if (deadline_ == Clock::time_point::max()) {
        return;  // never due: nothing to wake for
    }
    armed_ = Deadlines::get().add(deadline_, waker);
}

void Sleep::disarm() {
    manual_.reset();
    if (armed_) {
        Deadlines::get().remove(deadline_, *armed_);
        armed_.reset();
    }
}

void Sleep::rearm(const std::shared_ptr<Waker>& waker) {
    if (manual_ && !Clock::manual()) {
        manual_.reset();
        arm(waker);
    }
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    Sleep sleep(d);
    co_await wait_for(sleep);
}

}  // namespace kiv::rt
