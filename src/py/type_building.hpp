#pragma once
// How every Python type of the module is made: a heap type from a spec, named
// "builtins.<name>", which cannot be constructed from Python (TypeError "No constructor defined
// for <name>"), derived from, or given attributes of its own. PyPy lets a class statement derive
// from any type, so there each type refuses subclasses itself, with CPython's text.
#include <pybind11/pybind11.h>

#include <cstddef>

namespace kiv::python {

namespace py = pybind11;

// The Py_tp_new slot of every type: refuses construction.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*);

// Instances carry no attributes of their own: every assignment or deletion is refused, with
// the texts the interpreter uses for a read-only attribute and for an unknown one.
int refuse_setattr(PyObject* self, PyObject* name, PyObject*);

// Makes a type object under "builtins.<name>". A failure is raised as RuntimeError "An error
// occurred while initializing class <name>", caused by the underlying error.
py::object make_type(const char* name, std::size_t size, PyType_Slot* slots);

// The Py_tp_dealloc slot of a type whose instances hold nothing to release.
void free_instance(PyObject* self);

// A new instance of `type` (a reference owned by the caller), its fields zeroed.
template <typename Object>
Object* allocate(py::handle type) {
    PyObject* raw = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.ptr()), 0);
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    return reinterpret_cast<Object*>(raw);
}

// Sets a class attribute (through the type, which instances cannot reach).
void set_type_attr(py::handle type, const char* name, py::handle value);

// Appends `name` to the module's __all__ (made when missing), then sets the attribute.
void add_class(py::module_& module, const char* name, py::handle type);

}  // namespace kiv::python
