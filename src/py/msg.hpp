#pragma once
// Msg: one received CAN frame, with the read-only properties `data` (bytes) and `cob` (int). The
// Msg type is made when the first message is returned.
#include "link/message.hpp"

#include <pybind11/pybind11.h>

namespace kiv::python {

namespace py = pybind11;

// A new Msg for `message`.
py::object make_msg(const RxMessage& message);

}  // namespace kiv::python
