#pragma once
// Ctrl-C listener. The first listener installs a SIGINT handler for the process, once; the
// handler passes every signal on to the handler that was installed before it (normally the
// Python interpreter's), so the program still sees its KeyboardInterrupt. A listener reports
// only a SIGINT delivered after it was made; when the handler could not be installed, every
// listener reports at once.
#include "rt/event.hpp"

#include <cstdint>
#include <memory>

namespace kiv::rt {

class CtrlC final : public Event {
  public:
    CtrlC();

    bool poll() override;
    void arm(const std::shared_ptr<Waker>& waker) override;
    void disarm() override;

  private:
    std::uint64_t seen_;
    std::shared_ptr<Waker> waker_;
};

// Waits for the next SIGINT.
asio::awaitable<void> ctrl_c();

}  // namespace kiv::rt
