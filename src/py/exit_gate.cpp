#include "py/exit_gate.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace kiv::python {
namespace {

namespace py = pybind11;

// A thread announces itself in g_inside before it looks at g_closed; the hook sets g_closed
// before it looks at g_inside. So either the thread sees the gate closed and keeps off Python,
// or the hook sees the thread and waits for it.
std::atomic<bool> g_closed{false};
std::atomic<int> g_inside{0};

void close_and_wait() {
    g_closed.store(true);
    py::gil_scoped_release nogil;  // the threads inside need the lock to get out
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_inside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

[[noreturn]] void sleep_until_exit() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

bool enter_python() {
    g_inside.fetch_add(1);
    if (g_closed.load() || !Py_IsInitialized()) {
        g_inside.fetch_sub(1);
        return false;
    }
    return true;
}

void leave_python() {
    g_inside.fetch_sub(1);
}

void install_exit_guard() {
    static bool installed = false;
    if (installed) {
        return;
    }
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&close_and_wait, py::name("_kiv_canopen_exit")));
    installed = true;
}

void restore_thread(PyThreadState* state) {
    if (!enter_python()) {
        sleep_until_exit();
    }
    PyEval_RestoreThread(state);
    leave_python();
}

}  // namespace kiv::python
