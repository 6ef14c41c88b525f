/*
 * Builds the NmtCmd type with one instance per command stored as class attributes, and turns those
 * instances back into NmtCmd values for calls. kMembers pairs each name with its command:
 * make_nmt_cmd_type allocates one member per entry, and nmt_repr finds the name again by value.
 * Members compare equal by value to one another and to integers, refuse hashing, and convert with
 * int(). The type is made on the first call of nmt_cmd_type and kept for the process.
 */
#include "py/nmt_cmd.hpp"

#include "py/args.hpp"
#include "py/docstrings.hpp"
#include "py/type_building.hpp"

#include <array>
#include <cstdint>

namespace kiv::python {
namespace {

struct NmtCmdObject {
    PyObject_HEAD std::uint8_t value;
};

struct Member {
    const char* name;
    NmtCmd cmd;
};

constexpr std::array<Member, 5> kMembers{{
    {"StartRemoteNode", NmtCmd::StartRemoteNode},
    {"StopRemoteNode", NmtCmd::StopRemoteNode},
    {"EnterPreOperational", NmtCmd::EnterPreOperational},
    {"ResetNode", NmtCmd::ResetNode},
    {"ResetCommunication", NmtCmd::ResetCommunication},
}};

PyObject* g_nmt_cmd_type = nullptr;

// No type check here: the slot functions only receive NmtCmd instances as `self`, and nmt_compare
// checks `other` before it calls this.
std::uint8_t value_of(PyObject* member) {
    return reinterpret_cast<NmtCmdObject*>(member)->value;
}

PyObject* nmt_repr(PyObject* self) {
    for (const auto& m : kMembers) {
        if (static_cast<std::uint8_t>(m.cmd) == value_of(self)) {
            return PyUnicode_FromFormat("NmtCmd.%s", m.name);
        }
    }
    // A fallback for a value that matches no entry in kMembers.
    return PyUnicode_FromString("NmtCmd.?");
}

PyObject* nmt_int(PyObject* self) {
    return PyLong_FromLong(value_of(self));
}

// A member equals another member of the same value and any object that converts to that value
// as a 64-bit integer; everything else, and every ordering, is left to the interpreter.
PyObject* nmt_compare(PyObject* self, PyObject* other, int op) {
    long long other_value = 0;
    if (PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(g_nmt_cmd_type))) {
        other_value = value_of(other);
    } else {
        // Accepts ints and any object with __index__. A float fails here, so NmtCmd.ResetNode ==
        // 1.0 returns NotImplemented on both sides and ends as False.
        PyObject* index = PyNumber_Index(other);
        if (index == nullptr) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        other_value = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // A result of -1 is only an error when one is pending, as with 2**70, which overflows 64
        // bits; a genuine -1 compares normally and is unequal.
        if (other_value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    if (op == Py_EQ) {
        return PyBool_FromLong(value_of(self) == other_value);
    }
    if (op == Py_NE) {
        return PyBool_FromLong(value_of(self) != other_value);
    }
    // For <, > and the other orderings both sides give NotImplemented, so the interpreter raises
    // TypeError.
    Py_RETURN_NOTIMPLEMENTED;
}

py::object make_nmt_cmd_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kNmtCmdDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&free_instance)},
        {Py_tp_setattro, reinterpret_cast<void*>(&refuse_setattr)},
        {Py_tp_repr, reinterpret_cast<void*>(&nmt_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&nmt_compare)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
        {Py_nb_int, reinterpret_cast<void*>(&nmt_int)},
        {0, nullptr},
    };
    py::object type = make_type("NmtCmd", sizeof(NmtCmdObject), slots);
    for (const auto& m : kMembers) {
        // allocate returns an owned reference. Setting the attribute takes a reference of its own,
        // so the Py_DECREF calls below leave the type as the only holder of each member.
        auto* member = allocate<NmtCmdObject>(type);
        member->value = static_cast<std::uint8_t>(m.cmd);
        // Class attributes go through type.__setattr__, which instances cannot reach.
        if (PyObject_SetAttrString(type.ptr(), m.name, reinterpret_cast<PyObject*>(member)) < 0) {
            Py_DECREF(member);
            throw py::error_already_set();
        }
        Py_DECREF(member);
    }
    return type;
}

}  // namespace

py::handle nmt_cmd_type() {
    if (g_nmt_cmd_type == nullptr) {
        // There is no catch here: a failure propagates as the RuntimeError from make_type, and the
        // pointer stays null so the next call retries.
        g_nmt_cmd_type = make_nmt_cmd_type().release().ptr();
    }
    return g_nmt_cmd_type;
}

NmtCmd to_nmt_cmd(py::handle value, const char* parameter) {
    // Only members pass. The integer 1 is refused even though it compares equal to a member.
    if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(nmt_cmd_type().ptr()))) {
        raise_not_convertible(value, parameter, "NmtCmd");
    }
    return static_cast<NmtCmd>(value_of(value.ptr()));
}

}  // namespace kiv::python
