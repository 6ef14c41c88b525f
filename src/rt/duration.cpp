/*
 * Adds a Duration or a clock duration to a time point, giving Clock::time_point::max() where the
 * sum would overflow. The Duration form checks whole seconds against the room left, adds them, and
 * passes the nanoseconds on to the clock-duration form, which checks again.
 */
#include "rt/duration.hpp"

namespace kiv::rt {

Clock::time_point saturating_add(Clock::time_point from, Duration d) {
    using std::chrono::duration_cast;
    using Rep = Clock::duration::rep;
    const auto room = Clock::time_point::max() - from;  // non-negative for any real "now"
    const auto room_secs = duration_cast<std::chrono::seconds>(room).count();
    // The room is rounded down to whole seconds, so a d.secs equal to that count already
    // saturates, and the seconds added below always fit.
    if (d.secs >= static_cast<std::uint64_t>(room_secs)) {
        return Clock::time_point::max();
    }
    const auto secs =
        duration_cast<Clock::duration>(std::chrono::seconds(static_cast<Rep>(d.secs)));
    const auto nanos = duration_cast<Clock::duration>(std::chrono::nanoseconds(d.nanos));
    return saturating_add(from + secs, nanos);
}

Clock::time_point saturating_add(Clock::time_point from, Clock::duration d) {
    // Only a positive d can pass max(); zero or a negative d is added as it is.
    if (d.count() > 0 && d > Clock::time_point::max() - from) {
        return Clock::time_point::max();
    }
    return from + d;
}

}  // namespace kiv::rt
