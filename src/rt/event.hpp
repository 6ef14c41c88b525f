#pragma once
// An event source that a select can wait on without taking anything from it unless it wins.
#include "rt/waker.hpp"

#include <memory>

namespace kiv::rt {

class Event {
  public:
    virtual ~Event() = default;
    // Checks without waiting. When the event is ready, takes it (a packet, a permit, a seen
    // version...) and returns true; otherwise changes nothing and returns false.
    virtual bool poll() = 0;
    // Asks the source to wake `waker` whenever poll() may have become true. Called once per
    // select, before its second look; disarm() follows before the event is destroyed or polled
    // for another select.
    virtual void arm(const std::shared_ptr<Waker>& waker) = 0;
    virtual void disarm() = 0;
    // Called after every wake-up, before the next look: a source whose wake-up is one-shot and
    // has been spent watches again. Sources that stay registered need nothing.
    virtual void rearm(const std::shared_ptr<Waker>& /*waker*/) {}
    // True when the source itself took the event while the select waited (a queue that took a
    // waiting sender's value): it then wins whatever else is ready, since a losing branch must
    // not have taken anything.
    virtual bool taken() const { return false; }

    // Whether this event won the last select it took part in, and so was taken; false while
    // that select waits, and for a losing branch. Callers ask each event by name.
    bool won() const { return won_; }

  private:
    friend struct Winner;  // the select, which alone sets it
    bool won_ = false;
};

}  // namespace kiv::rt
