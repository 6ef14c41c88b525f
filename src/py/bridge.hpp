#pragma once
// The bridge from the runtime's tasks to asyncio: an awaitable method's body runs as a task on
// the runtime and its outcome is delivered to an asyncio future on the caller's event loop.
//
// The future comes from the running loop's create_future(); the body is spawned at once (it
// runs whether or not anyone awaits the future). Its outcome is delivered by the bridge's
// delivery thread (never a runtime worker: waiting for the interpreter lock must not hold up the
// tasks) under the interpreter lock with loop.call_soon_threadsafe, in a copy of the caller's
// context, unless the future has been cancelled. Cancelling the future cancels the body at its next
// wait: the runtime's waits then throw, unwinding what the body holds (mutex guards release). An
// abort (kiv::Abort) in the body fails the future with TaskAborted. A delivery that fails (the loop
// has been closed) is printed on stderr.
#include <pybind11/pybind11.h>

#include <asio/awaitable.hpp>

#include <functional>

namespace kiv::python {

namespace py = pybind11;

// What a body finishes with. `make` runs on a worker thread under the interpreter lock and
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

// Returns the future for `body` and spawns it. Without a running event loop the Python error
// (asyncio's RuntimeError) is raised as py::error_already_set and the body never runs.
py::object future_into_py(Body body);

}  // namespace kiv::python
