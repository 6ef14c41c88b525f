#pragma once
// KivCO, the Python class of one running CANopen network: what an instance holds, its type
// (made on first need, as type_building.hpp makes every type; methods in kiv_co_methods.hpp),
// and the registration of the module's classes.
#include "link/interface.hpp"
#include "link/join_handles.hpp"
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

// The KivCO type, made on first need.
py::handle kivco_type();

// Registers KivCO, then NmtCmd, on `module`: each name appended to __all__, then set.
void register_classes(py::module_ module);

// A new Python KivCO owning `fields`.
py::object make_kivco(std::unique_ptr<KivCoFields> fields);

}  // namespace kiv::python
