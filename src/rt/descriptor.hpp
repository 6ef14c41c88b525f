#pragma once
// Readiness of a file descriptor that someone else owns (a CAN socket), through the runtime's
// reactor. The descriptor is never closed here.
#include "rt/event.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <memory>

namespace kiv::rt {

class Descriptor {
  public:
    explicit Descriptor(int fd);
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // Event: ready when a read would not block (data, an error or a hang-up is pending), as
    // last seen by the reactor or, when it has not reported, by a poll. Taking it takes nothing:
    // the caller reads afterwards (and may find nothing, so it must not block).
    class Readable final : public Event {
      public:
        explicit Readable(Descriptor& descriptor) : descriptor_(descriptor) {}
        bool poll() override;
        void arm(const std::shared_ptr<Waker>& waker) override;
        void disarm() override;
        // A readiness wait ends with its first report: one that found nothing watches again.
        void rearm(const std::shared_ptr<Waker>& waker) override;

      private:
        Descriptor& descriptor_;
        // What the readiness wait reported (set by its handler, which may outlive the event).
        std::shared_ptr<std::atomic<int>> reported_;
    };

    Readable readable() { return Readable(*this); }

    // Waits until a write would not block; honours cancellation.
    asio::awaitable<void> wait_writable();

  private:
    int fd_;
    asio::posix::stream_descriptor stream_;
};

}  // namespace kiv::rt
