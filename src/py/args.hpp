#pragma once
// Argument matching and conversion shared by every method of KivCO. Failures are raised as
// Python errors (py::error_already_set): TypeError for a bad argument list or a value of the
// wrong type (its text prefixed "argument '<name>': "), OverflowError for an integer outside
// its parameter's range.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::python {

namespace py = pybind11;

struct Parameter {
    const char* name;
    bool required;
};

// Matches the call's arguments to `parameters`, by position and then by keyword. The result
// holds one handle per parameter, null where it was not given. `method` names the method in
// the errors, e.g. "KivCO.send".
std::vector<py::handle> match_arguments(std::string_view method,
                                        std::initializer_list<Parameter> parameters,
                                        const py::args& args, const py::kwargs& kwargs);

// For methods without parameters.
void expect_no_arguments(std::string_view method, const py::args& args, const py::kwargs& kwargs);

// Not given, or None.
bool absent(py::handle value);

// Unsigned integer conversions: an int or anything the interpreter takes as an index.
std::uint8_t to_u8(py::handle value, const char* parameter);
std::uint16_t to_u16(py::handle value, const char* parameter);
std::uint32_t to_u32(py::handle value, const char* parameter);
std::uint64_t to_u64(py::handle value, const char* parameter);

// A str (or subclass), as UTF-8.
std::string to_text(py::handle value, const char* parameter);

// A bytes object (or subclass), copied.
std::vector<std::uint8_t> to_bytes(py::handle value, const char* parameter);

// Raises TypeError "argument '<parameter>': '<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_not_convertible(py::handle value, const char* parameter,
                                        const char* target);

// The name of the value's type, as error texts show it.
std::string type_name(py::handle value);

// Raises RuntimeError or another Python error with `text`.
[[noreturn]] void raise(PyObject* type, const std::string& text);

}  // namespace kiv::python
