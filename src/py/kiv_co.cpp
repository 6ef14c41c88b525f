/*
 * Makes the KivCO Python type on first need and keeps it in a global, registers it with NmtCmd on
 * the module, and wraps a started network's fields in a new instance. The type refuses
 * construction and attribute assignment from Python, so make_kivco is the way an instance gets its
 * fields. The dealloc slot deletes those fields.
 */
#include "py/kiv_co.hpp"

#include "py/docstrings.hpp"
#include "py/kiv_co_methods.hpp"
#include "py/nmt_cmd.hpp"
#include "py/type_building.hpp"

namespace kiv::python {
namespace {

// Holds the reference taken by release(), so the type is not freed after kivco_type returns.
PyObject* g_kivco_type = nullptr;

void kivco_dealloc(PyObject* self) {
    delete reinterpret_cast<KivCoObject*>(self)->fields;
    free_instance(self);
}

struct MethodDef {
    const char* name;
    py::object (*function)(py::handle, py::args, py::kwargs);
    const char* doc;
};

const MethodDef kMethods[] = {
    {"sdo_upload", &sdo_upload, kSdoUploadDoc},
    {"sdo_download", &sdo_download, kSdoDownloadDoc},
    {"send", &send, kSendDoc},
    {"recv_blocking", &recv_blocking, kRecvBlockingDoc},
    {"nmt_send", &nmt_send, kNmtSendDoc},
    {"sync_send", &sync_send, kSyncSendDoc},
    {"sync_set_period", &sync_set_period, kSyncSetPeriodDoc},
    {"nmt_set_period", &nmt_set_period, kNmtSetPeriodDoc},
};

py::object make_kivco_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kKivCoDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&kivco_dealloc)},
        {Py_tp_setattro, reinterpret_cast<void*>(&refuse_setattr)},
        {0, nullptr},
    };
    py::object type = make_type("KivCO", sizeof(KivCoObject), slots);
    // A static method, because start makes a KivCO rather than acting on one.
    py::cpp_function start_function(&start, py::name("start"), py::scope(type), kStartDoc);
    set_type_attr(type, "start", py::staticmethod(start_function));
    for (const auto& m : kMethods) {
        py::cpp_function method(m.function, py::name(m.name), py::is_method(type), m.doc);
        set_type_attr(type, m.name, method);
    }
    return type;
}

}  // namespace

py::handle kivco_type() {
    if (g_kivco_type == nullptr) {
        g_kivco_type = make_kivco_type().release().ptr();
    }
    return g_kivco_type;
}

// Members are destroyed in reverse declaration order by default; the explicit resets run them in
// declaration order instead, interface first and nmt_server last.
KivCoFields::~KivCoFields() {
    interface.reset();
    handles.reset();
    sync_server.reset();
    nmt_server.reset();
}

void register_classes(py::module_ module) {
    add_class(module, "KivCO", kivco_type());
    add_class(module, "NmtCmd", nmt_cmd_type());
}

py::object make_kivco(std::unique_ptr<KivCoFields> fields) {
    auto* object = allocate<KivCoObject>(kivco_type());
    // The object takes ownership here; kivco_dealloc deletes it.
    object->fields = fields.release();
    // Both flags start clear, so the first method call can borrow the object and the first
    // recv_blocking can mark it.
    object->borrowed = false;
    object->receiving = false;
    // The allocation's single reference becomes the returned object's.
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}

}  // namespace kiv::python
