#pragma once
// The Python classes of kiv_canopen: KivCO (one running CANopen network), NmtCmd (the five NMT
// command specifiers) and Msg (one received frame). Their type objects are made here, on first
// need, under the full names "builtins.<name>": no constructor, no subclasses, no attributes
// beyond their own.
#include "link/interface.hpp"
#include "link/join_handles.hpp"
#include "link/message.hpp"
#include "nmt_sync/nmt.hpp"
#include "nmt_sync/sync.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

namespace kiv::python {

namespace py = pybind11;

// What a KivCO holds. The fields are released in this order when the object goes: the
// interface, then the link tasks' handles (detached), then the producers' control channels.
struct KivCoFields {
    KivCoFields() = default;
    KivCoFields(KivCoFields&&) = default;

    std::optional<CanOpenInterface> interface;
    std::optional<JoinHandles> handles;
    std::optional<sync::Server> sync_server;
    std::optional<nmt::Server> nmt_server;

    ~KivCoFields();
};

// Registers KivCO, then NmtCmd, on `module`: each name appended to __all__, then set.
void register_classes(py::module_ module);

// A new Python KivCO owning `fields`.
py::object make_kivco(std::unique_ptr<KivCoFields> fields);

// A new Msg for `message`.
py::object make_msg(const RxMessage& message);

}  // namespace kiv::python
