#pragma once
// NmtCmd: the five NMT command specifiers as class attributes (NmtCmd.StartRemoteNode ...). A
// member shows as "NmtCmd.<name>", converts with int(), equals a member or integer of the same
// value, and is not hashable.
#include "nmt_sync/nmt.hpp"

#include <pybind11/pybind11.h>

namespace kiv::python {

namespace py = pybind11;

// The NmtCmd type, made with its members on first need.
py::handle nmt_cmd_type();

// The command a member stands for; anything else raises the conversion TypeError for
// `parameter`.
NmtCmd to_nmt_cmd(py::handle value, const char* parameter);

}  // namespace kiv::python
