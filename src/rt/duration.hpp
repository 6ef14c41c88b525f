#pragma once
// Durations as the library holds them: whole seconds (64-bit) plus nanoseconds. Periods from
// Python reach 2^64-1 ms, far beyond std::chrono::nanoseconds, so deadlines saturate instead
// of overflowing: a deadline that cannot be represented means "never".
#include "rt/clock.hpp"

#include <chrono>
#include <cstdint>

namespace kiv::rt {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 to 999,999,999

    static constexpr Duration from_millis(std::uint64_t ms) {
        return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    }
    static constexpr Duration max() { return Duration{UINT64_MAX, 999'999'999u}; }

    friend bool operator==(const Duration&, const Duration&) = default;
};

// `from` + `d`, or Clock::time_point::max() when that cannot be represented.
Clock::time_point saturating_add(Clock::time_point from, Duration d);
Clock::time_point saturating_add(Clock::time_point from, Clock::duration d);

}  // namespace kiv::rt
