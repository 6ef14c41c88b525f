#pragma once
// The bridge from the runtime's tasks to asyncio: an awaitable method's body runs as a task on
// the runtime and its outcome is delivered to an asyncio future on the caller's event loop.
//
// The future comes from the running loop's create_future(); the body is spawned at once (it
// runs whether or not anyone awaits the future). Its outcome goes to the loop's inbox
// (py/loop_inbox.hpp), which the loop reads on its own thread: there the value is made under
// the interpreter lock and set on the future with set_result or set_exception, unless the future
// has been cancelled. No thread of the runtime ever waits for the interpreter lock. Cancelling
// the future cancels the body at its next wait (through the future's done callback, which runs
// in a context that the bridge keeps for the loop): the runtime's waits then throw, unwinding
// what the body holds (mutex guards release).
// An abort (kiv::Abort) in the body fails the future with TaskAborted. A result for a loop that
// has been closed is reported on stderr; a failure to set a result goes to the loop's exception
// handler.
#include <pybind11/pybind11.h>

#include <asio/awaitable.hpp>

#include <functional>

namespace kiv::python {

namespace py = pybind11;

// What a body finishes with. `make` runs on the loop's thread under the interpreter lock and
// builds the Python value: the result, or the exception instance to fail the future with when
// `failed`. It must capture C++ values only (it may be destroyed without the lock).
struct Outcome {
    bool failed = false;
    std::function<py::object()> make;

    static Outcome none();
    static Outcome value(std::function<py::object()> make);
    static Outcome error(std::function<py::object()> make);
};

using Body = asio::awaitable<Outcome>;

// One awaitable call: its future on the caller's running event loop, then either its body
// spawned on the runtime or, when the calling thread could do all of the body's work at once,
// its outcome. Either way the future completes on the loop, never before the call returns.
class Call {
  public:
    // Without a running event loop the Python error (asyncio's RuntimeError) is raised as
    // py::error_already_set: nothing has been done yet.
    static Call begin();

    // Each returns the future; a Call is used once.
    py::object spawn(Body body) &&;
    py::object finish(Outcome outcome) &&;

  private:
    struct Parts;
    explicit Call(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}
    std::shared_ptr<Parts> parts_;
};

// Call::begin().spawn(body).
py::object future_into_py(Body body);

}  // namespace kiv::python
