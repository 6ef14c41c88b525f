#pragma once
// A timer as an event: ready once the runtime's clock (rt/clock.hpp) has reached its deadline.
// The deadline is fixed when the Sleep is made, so a Sleep made for one wait measures from that
// moment.
#include "rt/duration.hpp"
#include "rt/event.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace kiv::rt {

class Sleep final : public Event {
  public:
    explicit Sleep(Clock::duration d) : Sleep(saturating_add(Clock::now(), d), 0) {}
    explicit Sleep(Duration d) : Sleep(saturating_add(Clock::now(), d), 0) {}
    static Sleep until(Clock::time_point deadline) { return Sleep(deadline, 0); }

    Clock::time_point deadline() const { return deadline_; }

    bool poll() override { return Clock::now() >= deadline_; }
    void arm(const std::shared_ptr<Waker>& waker) override;
    void disarm() override;
    // A wait armed on a test's clock that has gone since goes on with a steady timer.
    void rearm(const std::shared_ptr<Waker>& waker) override;

  private:
    Sleep(Clock::time_point deadline, int);

    Clock::time_point deadline_;
    // Its place among the runtime's armed deadlines, which share one timer: arming and
    // disarming a wait costs no timer operation of the reactor and no system call.
    std::optional<std::uint64_t> armed_;
    // Armed instead while a test's clock is installed.
    std::optional<ManualTimer> manual_;
};

// Sleeps for `d` (never returns early); honours cancellation.
asio::awaitable<void> sleep_for(Clock::duration d);

}  // namespace kiv::rt
