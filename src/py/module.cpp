// The module entry: `import kiv_canopen` builds the module object once per process and
// registers KivCO and NmtCmd on it. Importing starts nothing: no thread, runtime or socket.
#include "base/abort.hpp"
#include "py/exit_gate.hpp"
#include "py/kiv_co.hpp"
#include "py/panic.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc = "CANopen master on SocketCAN for asyncio programs";

PyObject* g_module = nullptr;

void build(py::module_& module) {
#ifdef PYPY_VERSION
    // PyPy may make its GIL only when the first Python thread starts (its i386 build does); the
    // library's own threads take it (the loop inbox's watch, recv_blocking's return), and a take
    // before it exists aborts the process. This only makes the lock: no thread starts.
    PyEval_InitThreads();
#endif
    kiv::python::register_abort_translator();
    kiv::python::register_classes(module);
    kiv::python::install_exit_guard();
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_kiv_canopen() {
    // A second init in the same process hands back the module already built.
    if (g_module != nullptr) {
        Py_INCREF(g_module);
        return g_module;
    }
    static PyModuleDef definition{};
    try {
        // Docstrings are the text signatures and texts written by hand below, nothing generated.
        static py::options options;
        options.disable_function_signatures();
        py::module_ module =
            py::module_::create_extension_module("kiv_canopen", kModuleDoc, &definition);
        build(module);
        g_module = module.inc_ref().ptr();
        return module.release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const kiv::Abort& abort) {
        kiv::python::set_panic(abort.message());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
}
