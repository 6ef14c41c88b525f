#include "py/panic.hpp"

#include "base/abort.hpp"

namespace kiv::python {
namespace {

// Created once and kept for the process: the types must outlive every module object, and a
// static py::object would be released after the interpreter has gone.
PyObject* make_type(const char* name, const char* doc, PyObject* base) {
    PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    return type;
}

}  // namespace

PyObject* panic_exception_type() {
    static PyObject* type = make_type(
        "kiv_canopen_runtime.PanicException",
        "A call of kiv_canopen aborted; the text is the abort message.", PyExc_BaseException);
    return type;
}

PyObject* task_aborted_type() {
    static PyObject* type = make_type(
        "kiv_canopen_runtime.TaskAborted",
        "The body of a kiv_canopen awaitable aborted; the text says why.", PyExc_Exception);
    return type;
}

void set_panic(const std::string& message) {
    PyErr_SetString(panic_exception_type(), message.c_str());
}

py::object task_aborted(const std::string& message) {
    return py::handle(task_aborted_type())(kTaskAbortedPrefix + message);
}

void register_abort_translator() {
    py::register_exception_translator([](std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const Abort& abort) {
            set_panic(abort.message());
        }
    });
}

}  // namespace kiv::python
