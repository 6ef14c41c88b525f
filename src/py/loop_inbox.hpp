#pragma once
// The way finished calls reach their asyncio event loop. Each event loop that awaits the library
// has one inbox: an eventfd the loop watches (loop.add_reader) and a list of finished calls. The
// runtime worker that finishes a call only appends it, and writes the eventfd when the list was
// empty: no interpreter lock and no other thread on the way. The loop's reader takes the whole
// list at once, on the loop's own thread, where completing the futures needs no hand-off.
//
// A loop that has been closed no longer reads its inbox. Calls that finish for it would wait
// for ever, so while any inbox holds calls a watch thread looks every second for calls that have
// waited longer than a second (while none does, it sleeps); when their loop is closed or gone,
// each one whose future was not cancelled is reported on stderr as undelivered, and all are
// dropped. A loop that is merely not running keeps them.
#include "platform/fd.hpp"
#include "py/bridge.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv::python {

// A call whose body has finished. Owns one reference to the future (taken under the lock, given
// back by whoever takes the call out of the inbox, under the lock).
struct FinishedCall {
    PyObject* future;
    std::exception_ptr error;
    Outcome outcome;
};

class LoopInbox {
  public:
    // Under the interpreter lock. Keeps a weak reference to `loop`.
    explicit LoopInbox(PyObject* loop);
    LoopInbox(const LoopInbox&) = delete;
    LoopInbox& operator=(const LoopInbox&) = delete;

    // The descriptor the loop watches: readable while finished calls wait.
    int descriptor() const { return fd_.get(); }

    // From any thread, without the interpreter lock.
    void push(FinishedCall call);

    // Everything waiting, oldest first; the descriptor is no longer readable afterwards.
    std::vector<FinishedCall> take_all();

    bool holds_calls();

    // Whether calls have waited longer than `limit` without being taken.
    bool held_longer_than(std::chrono::steady_clock::duration limit);

    // Under the interpreter lock: whether the loop has been closed or collected.
    bool loop_gone() const;

    // Under the interpreter lock: drops the weak reference (the inbox is being closed).
    void release_loop();

  private:
    platform::Fd fd_;
    PyObject* loop_ref_;  // a weak reference
    std::mutex mutex_;
    std::vector<FinishedCall> calls_;
    std::chrono::steady_clock::time_point first_waiting_since_{};
};

// The inboxes by number (the number is what the Python side holds). open_inbox and close_inbox
// under the interpreter lock (close_inbox when the loop has been collected); find_inbox from any
// thread.
std::uint64_t open_inbox(PyObject* loop);
void close_inbox(std::uint64_t number);
std::shared_ptr<LoopInbox> find_inbox(std::uint64_t number);

}  // namespace kiv::python
