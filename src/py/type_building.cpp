/*
 * Shared building blocks for the module's heap types. make_type creates a type from a slot table,
 * and the slot functions refuse construction and instance attribute assignment, with messages
 * shaped like the interpreter's. free_instance releases an instance along with, on CPython, the
 * type reference it holds, while add_class and set_type_attr publish types and class attributes
 * through the module or the type rather than through an instance.
 */
#include "py/type_building.hpp"

#include "base/abort.hpp"
#include "py/args.hpp"

#include <string>

namespace kiv::python {
namespace {

std::string name_of(PyTypeObject* type) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(type)).attr("__name__"));
}

#ifdef PYPY_VERSION
// PyPy lets a class statement derive from a type that does not allow it; refuse it here, with
// the text CPython gives.
py::object refuse_subclass(py::handle cls) {
    // __init_subclass__ receives the new subclass; for `class X(Msg)` the MRO is (X, Msg, object),
    // so index 1 is Msg and the text reads "type 'builtins.Msg' is not an acceptable base type".
    // Raising here aborts the class statement.
    PyObject* base = PyTuple_GetItem(cls.attr("__mro__").ptr(), 1);
    raise(PyExc_TypeError, "type 'builtins." + name_of(reinterpret_cast<PyTypeObject*>(base)) +
                               "' is not an acceptable base type");
}
#endif

}  // namespace

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    try {
        // name_of calls into Python and can fail; that error is restored instead, so either way
        // the function returns null with an exception pending.
        PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + name_of(type)).c_str());
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return nullptr;
}

int refuse_setattr(PyObject* self, PyObject* name, PyObject*) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    // Decides the message: on Msg, `m.data = b""` says "not writable", while `m.x = 1` says "no
    // attribute". A deletion arrives with a null value and gets the same texts.
    const int known = PyObject_HasAttr(type, name);
    PyObject* type_name = PyObject_GetAttrString(type, "__name__");
    if (type_name == nullptr) {
        return -1;
    }
    if (known) {
        PyErr_Format(PyExc_AttributeError, "attribute '%U' of '%U' objects is not writable", name,
                     type_name);
    } else {
        PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'", type_name, name);
    }
    Py_DECREF(type_name);
    return -1;
}

py::object make_type(const char* name, std::size_t size, PyType_Slot* slots) {
    std::string full_name = std::string("builtins.") + name;
    // PyType_FromSpec keeps the pointer: the name must live as long as the type.
    auto* stored_name = new std::string(std::move(full_name));
    // The instance size is the whole struct and the item size is 0. Without Py_TPFLAGS_BASETYPE,
    // CPython itself refuses subclasses.
    PyType_Spec spec{stored_name->c_str(), static_cast<int>(size), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* type = PyType_FromSpec(&spec);
    try {
        if (type == nullptr) {
            throw py::error_already_set();
        }
        py::object result = py::reinterpret_steal<py::object>(type);
#ifdef PYPY_VERSION
        result.attr("__init_subclass__") = py::reinterpret_steal<py::object>(PyClassMethod_New(
            py::cpp_function(&refuse_subclass, py::name("__init_subclass__")).ptr()));
#endif
        return result;
    } catch (py::error_already_set& cause) {
        py::object error = py::handle(PyExc_RuntimeError)(
            std::string("An error occurred while initializing class ") + name);
        // PyException_SetCause steals a reference, hence the inc_ref; the RuntimeError is then
        // made pending, and error_already_set picks it up.
        PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_RuntimeError, error.ptr());
        throw py::error_already_set();
    }
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
#ifndef PYPY_VERSION
    // On CPython, allocating a heap-type instance took a reference to its type; without this
    // release the type would never be freed.
    Py_DECREF(type);  // heap-type instances hold a reference to their type
#endif
}

void set_type_attr(py::handle type, const char* name, py::handle value) {
    if (PyObject_SetAttrString(type.ptr(), name, value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void add_class(py::module_& module, const char* name, py::handle type) {
    if (!py::hasattr(module, "__all__")) {
        module.attr("__all__") = py::list();
    }
    py::object all = module.attr("__all__");
    // A module whose __all__ is not a list, such as a tuple, fails here; the failed append's error
    // is cleared and replaced by an Abort.
    if (!py::isinstance<py::list>(all) || PyList_Append(all.ptr(), py::str(name).ptr()) < 0) {
        PyErr_Clear();
        throw Abort("could not append __name__ to __all__");
    }
    module.attr(name) = type;
}

}  // namespace kiv::python
