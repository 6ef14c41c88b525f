#pragma once
// KivCO's methods, as Python calls them: on the calling thread, under the interpreter lock. Each
// matches and converts its arguments and takes what it needs from the object while it has the
// object to itself (a call made meanwhile, from a conversion's Python code, raises RuntimeError
// "Already borrowed"); an awaitable method then hands the rest to its body on the runtime and
// returns the future. A method called on anything but a KivCO raises TypeError.
#include <pybind11/pybind11.h>

namespace kiv::python {

namespace py = pybind11;

struct KivCoFields;

struct KivCoObject {
    PyObject_HEAD KivCoFields* fields;
    bool borrowed;   // a call's synchronous part is using the object
    bool receiving;  // a recv_blocking is waiting on the object's subscription
};

// KivCO.start(name, bitrate=None): the awaitable KivCO, on the network the environment names.
py::object start(py::args args, py::kwargs kwargs);

py::object sdo_upload(py::handle self, py::args args, py::kwargs kwargs);
py::object sdo_download(py::handle self, py::args args, py::kwargs kwargs);
py::object send(py::handle self, py::args args, py::kwargs kwargs);
py::object recv_blocking(py::handle self, py::args args, py::kwargs kwargs);
py::object nmt_send(py::handle self, py::args args, py::kwargs kwargs);
py::object sync_send(py::handle self, py::args args, py::kwargs kwargs);
py::object sync_set_period(py::handle self, py::args args, py::kwargs kwargs);
py::object nmt_set_period(py::handle self, py::args args, py::kwargs kwargs);

}  // namespace kiv::python
