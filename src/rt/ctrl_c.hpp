#pragma once
// Ctrl-C listener. The first listener installs a SIGINT handler for the process; the handler
// passes every signal on to the handler that was in place before it (normally the Python
// interpreter's), so the program still sees its KeyboardInterrupt. It is installed without
// SA_RESTART, like the interpreter's, so blocking calls still end with EINTR. When a listener
// finds another handler function in place of ours (the interpreter put its own back), ours goes
// in again and passes signals on to that one. A listener reports only a SIGINT delivered after
// it was made; when the handler could not be installed, every listener reports at once.
#include "rt/duration.hpp"
#include "rt/event.hpp"

#include <cstdint>
#include <memory>

namespace kiv::rt {

class CtrlC final : public Event {
  public:
    CtrlC();

    // From now on reports only the signals delivered after this call, as a listener made now
    // would, but without looking at the handler in place (a system call). For a task that
    // listens anew at every turn of its loop: the listeners made meanwhile (each SDO attempt,
    // each pause of the link) keep putting ours back in.
    void renew();

    bool poll() override;
    void arm(const std::shared_ptr<Waker>& waker) override;
    void disarm() override;

    // Blocks the calling thread until the listener reports or `deadline` has passed, and gives
    // poll()'s answer then. For a thread of the blocking pool: a worker would stall every task.
    bool wait_blocking_until(Clock::time_point deadline);

  private:
    std::uint64_t seen_;
    std::shared_ptr<Waker> waker_;
};

// Waits for the next SIGINT.
asio::awaitable<void> ctrl_c();

}  // namespace kiv::rt
