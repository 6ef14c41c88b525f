#pragma once
// The two exceptions an abort becomes in Python. Neither is a module attribute: both belong to
// the pseudo-module "kiv_canopen_runtime", and both are created on first use.
//  - PanicException (a BaseException subclass): an abort in a call's synchronous part, raised
//    on the calling thread with the abort message as its text.
//  - TaskAborted (an Exception subclass): an abort in an awaitable's body; the awaitable fails
//    with it, its text "task aborted: " followed by the abort message.
#include <pybind11/pybind11.h>

#include <string>

namespace kiv::python {

namespace py = pybind11;

inline constexpr const char* kTaskAbortedPrefix = "task aborted: ";

// Borrowed references to the exception types; the interpreter lock must be held.
PyObject* panic_exception_type();
PyObject* task_aborted_type();

// Sets PanicException with `message` as the pending Python error.
void set_panic(const std::string& message);

// A new TaskAborted instance for `message` (prefix added).
py::object task_aborted(const std::string& message);

// Makes pybind11 raise every kiv::Abort that leaves a call as PanicException.
void register_abort_translator();

}  // namespace kiv::python
