#pragma once
// The gate that threads pass when they take the interpreter lock from C++: the loop inboxes'
// watch thread reporting results it could not deliver, and a recv_blocking taking its lock back
// after the wait.
//
// Once the interpreter has begun to finalise, CPython ends every thread that asks for the lock
// by unwinding it (pthread_exit); a C++ frame on the way with a noexcept destructor (pybind11's
// gil_scoped_release) turns that into std::terminate. So the exit hook, which atexit runs
// before finalisation begins, closes the gate and waits for the threads inside it; no thread
// asks for the lock after that, on either interpreter.
#include <pybind11/pybind11.h>

namespace kiv::python {

// True: the caller may take the lock and must call leave_python() when done with it. False:
// the interpreter is going away; the caller must keep off Python.
bool enter_python();
void leave_python();

// Installs the exit hook. Call once, at import, with the lock held.
void install_exit_guard();

// Takes back the lock given up with PyEval_SaveThread. Once the gate is closed it does not
// return: the thread sleeps until the process ends, as it would have stayed blocked on the
// lock without the library.
void restore_thread(PyThreadState* state);

// Runs `wait` with the interpreter lock released and returns its result. The lock is taken
// back by restore_thread, never from a destructor.
template <typename Wait>
auto without_interpreter_lock(Wait&& wait) -> decltype(wait()) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        auto result = wait();
        restore_thread(state);
        return result;
    } catch (...) {
        restore_thread(state);
        throw;
    }
}

}  // namespace kiv::python
