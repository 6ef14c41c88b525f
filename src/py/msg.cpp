/*
 * Builds the Python Msg objects that carry received frames: make_msg allocates an instance of the
 * Msg type, made on first use, and copies the COB id, the length and the data bytes into it. The
 * type refuses construction from Python and any attribute assignment on an instance; its `data`
 * and `cob` properties read the stored fields back through msg_of, which checks the object's type
 * before it casts.
 */
#include "py/msg.hpp"

#include "base/abort.hpp"
#include "py/args.hpp"
#include "py/docstrings.hpp"
#include "py/type_building.hpp"

#include <algorithm>
#include <cstdint>

namespace kiv::python {
namespace {

// The fields follow the object header; `len` counts the valid bytes at the front of `data`, and
// make_msg never stores more than 8.
struct MsgObject {
    PyObject_HEAD std::uint16_t cob;
    std::uint8_t len;
    std::uint8_t data[8];
};

PyObject* g_msg_type = nullptr;

// A property getter can be called on any object (Msg.data.fget(5)), so the type is checked before
// the cast, and the text follows the interpreter's own descriptor message.
MsgObject& msg_of(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_msg_type))) {
        raise(PyExc_TypeError,
              "descriptor requires a 'Msg' object but received a '" + type_name(self) + "'");
    }
    return *reinterpret_cast<MsgObject*>(self.ptr());
}

// With neither setter nor deleter, the property is read-only. It is set through the type object,
// which refuse_setattr does not govern because that applies to instances only.
void add_getter(py::handle type, const char* name, const char* doc, py::object (*get)(py::handle)) {
    py::object getter = py::cpp_function(get, py::name(name));
    py::object property =
        py::module_::import("builtins").attr("property")(getter, py::none(), py::none(), doc);
    if (PyObject_SetAttrString(type.ptr(), name, property.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object msg_data(py::handle self) {
    const MsgObject& msg = msg_of(self);
    // Only the first `len` bytes are returned: a frame of length 3 gives a 3-byte bytes object.
    return py::bytes(reinterpret_cast<const char*>(msg.data), msg.len);
}

py::object msg_cob(py::handle self) {
    return py::int_(msg_of(self).cob);
}

py::object make_msg_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kMsgDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&free_instance)},
        {Py_tp_setattro, reinterpret_cast<void*>(&refuse_setattr)},
        {0, nullptr},
    };
    py::object type = make_type("Msg", sizeof(MsgObject), slots);
    add_getter(type, "data", kMsgDataDoc, &msg_data);
    add_getter(type, "cob", kMsgCobDoc, &msg_cob);
    return type;
}

// Made when the first message is returned: no Msg type exists before one is needed.
py::handle msg_type() {
    // A failure prints the pending Python error and becomes an Abort; g_msg_type stays null, so a
    // later call tries again.
    if (g_msg_type == nullptr) {
        try {
            g_msg_type = make_msg_type().release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_Print();
            throw Abort("failed to create type object for Msg");
        }
    }
    return g_msg_type;
}

}  // namespace

py::object make_msg(const RxMessage& message) {
    auto* object = allocate<MsgObject>(msg_type());
    object->cob = message.cob_id;
    // A length above 8 is clamped (12 is stored as 8), so msg_data never reads past the end of
    // `data`.
    object->len = message.len <= 8 ? message.len : 8;
    std::copy(message.data.begin(), message.data.end(), object->data);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}

}  // namespace kiv::python
