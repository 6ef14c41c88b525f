#pragma once
// Notification with at most one stored permit: notify() before anyone waits is kept, and several
// notices before a wait count as one. Only a wait that wins its select takes the permit.
#include "rt/event.hpp"
#include "rt/wakers.hpp"

#include <memory>
#include <mutex>

namespace kiv::rt {

class Notify {
  public:
    void notify_one();

    // Event: ready when a permit is stored; taking it clears it.
    class Notified final : public Event {
      public:
        explicit Notified(Notify& notify) : notify_(notify) {}
        bool poll() override { return notify_.take_permit(); }
        void arm(const std::shared_ptr<Waker>& w) override;
        void disarm() override;

      private:
        Notify& notify_;
        std::shared_ptr<Waker> waker_;
    };

    Notified notified() { return Notified(*this); }

  private:
    bool take_permit();

    std::mutex mutex_;
    bool permit_ = false;
    WakerList wakers_;
};

}  // namespace kiv::rt
