/*
 * Matches a Python call's arguments to a fixed parameter list and converts the values to C++
 * integers, strings and bytes, raising Python errors whose texts follow the interpreter's own
 * wording. match_arguments fills slots by position, then by keyword, then reports missing required
 * ones. Every integer converter first goes through as_index; a failed interpreter conversion goes
 * through raise_prefixed, and a range failure goes through raise. Each raising path sets the
 * Python error indicator and then throws py::error_already_set.
 */
#include "py/args.hpp"

#include <climits>
#include <limits>

namespace kiv::python {
namespace {

// Shared by to_small_unsigned and to_u32, so an integer above the type's maximum gets the same
// text from either path.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Uses a serial comma only from three names on: ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and
// ["a","b","c"] gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        }
        text += "'" + names[i] + "'";
    }
    return text;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

[[noreturn]] void too_many_positional(std::string_view method,
                                      std::initializer_list<Parameter> parameters,
                                      std::size_t given) {
    // With three parameters, one of them required, and four given, the text reads "m() takes from
    // 1 to 3 positional arguments but 4 were given". When all three are required, it reads "takes
    // 3 positional arguments".
    std::size_t required = 0;
    for (const auto& p : parameters) {
        required += p.required ? 1 : 0;
    }
    const std::size_t total = parameters.size();
    std::string takes = required == total
                            ? std::to_string(total)
                            : "from " + std::to_string(required) + " to " + std::to_string(total);
    raise(PyExc_TypeError, std::string(method) + "() takes " + takes + " positional " +
                               plural(total, "argument", "arguments") + " but " +
                               std::to_string(given) + " " + plural(given, "was", "were") +
                               " given");
}

// A failed interpreter conversion: a TypeError gets the parameter's name in front and keeps
// the cause; other errors (OverflowError) go on unchanged.
[[noreturn]] void raise_prefixed(const char* parameter) {
    // Constructing the pybind11 object fetches the pending Python error and clears the indicator,
    // so it must come before any other Python call here.
    py::error_already_set error;
    if (error.type().ptr() != PyExc_TypeError) {
        throw error;
    }
    // PyException_GetCause returns a new reference, or null when there is no cause; stealing a
    // null gives an empty object, which is tested just below.
    py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(error.value().ptr()));
    py::object replacement = py::handle(PyExc_TypeError)(
        "argument '" + std::string(parameter) + "': " + std::string(py::str(error.value())));
    if (cause) {
        // PyException_SetCause steals the reference it is given, so ownership is released rather
        // than shared.
        PyException_SetCause(replacement.ptr(), cause.release().ptr());
    }
    // The replacement becomes the pending error, and the new error_already_set fetches it back to
    // carry it up.
    PyErr_SetObject(PyExc_TypeError, replacement.ptr());
    throw py::error_already_set();
}

py::object as_index(py::handle value, const char* parameter) {
    // PyNumber_Index accepts an int or any object with __index__. A float or str fails with
    // TypeError, so 1.5 gives "argument 'x': ..." with the interpreter's text after it.
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        raise_prefixed(parameter);
    }
    return py::reinterpret_steal<py::object>(index);
}

// Values that fit a signed 64-bit integer are range-checked here with one text; beyond it, the
// interpreter's own overflow text stands.
template <typename T>
T to_small_unsigned(py::handle value, const char* parameter) {
    py::object index = as_index(value, parameter);
    // -1 is also a valid value, so only a pending error marks failure. Above 2^63-1 the
    // interpreter raises OverflowError, which raise_prefixed passes on unchanged.
    const long long v = PyLong_AsLongLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) {
        raise_prefixed(parameter);
    }
    // For uint8, both 256 and -1 get kOutOfRange. The cast follows the sign test, so a negative
    // value never turns into a huge unsigned one.
    if (v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) {
        raise(PyExc_OverflowError, kOutOfRange);
    }
    return static_cast<T>(v);
}

}  // namespace

void raise(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle value) {
    // Reads __name__ of the value's type, so 1.5 gives "float".
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

std::vector<py::handle> match_arguments(std::string_view method,
                                        std::initializer_list<Parameter> parameters,
                                        const py::args& args, const py::kwargs& kwargs) {
    const std::size_t given = args.size();
    // Too many positional arguments are reported before any keyword is looked at.
    if (given > parameters.size()) {
        too_many_positional(method, parameters, given);
    }
    // Handles start null; a null slot is how a parameter that was not given is marked.
    std::vector<py::handle> matched(parameters.size());
    for (std::size_t i = 0; i < given; ++i) {
        matched[i] = args[i];
    }
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first);
        // The search leaves i equal to the parameter count when no name matches.
        std::size_t i = 0;
        for (const auto& p : parameters) {
            if (key == p.name) {
                break;
            }
            ++i;
        }
        if (i == parameters.size()) {
            raise(PyExc_TypeError,
                  std::string(method) + "() got an unexpected keyword argument '" + key + "'");
        }
        // A keyword dict holds each key once, so this clash can only be with a slot already filled
        // by position.
        if (matched[i]) {
            raise(PyExc_TypeError,
                  std::string(method) + "() got multiple values for argument '" + key + "'");
        }
        matched[i] = item.second;
    }
    // Names are collected in parameter order. With index and subindex missing, the text is "m()
    // missing 2 required positional arguments: 'index' and 'subindex'".
    std::vector<std::string> missing;
    std::size_t i = 0;
    for (const auto& p : parameters) {
        if (p.required && !matched[i]) {
            missing.emplace_back(p.name);
        }
        ++i;
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, std::string(method) + "() missing " +
                                   std::to_string(missing.size()) + " required positional " +
                                   plural(missing.size(), "argument", "arguments") + ": " +
                                   quoted_list(missing));
    }
    return matched;
}

void expect_no_arguments(std::string_view method, const py::args& args, const py::kwargs& kwargs) {
    // Positional arguments are tested first, so a call with both kinds reports the positional
    // count.
    if (!args.empty()) {
        raise(PyExc_TypeError, std::string(method) + "() takes no arguments (" +
                                   std::to_string(args.size()) + " given)");
    }
    if (!kwargs.empty()) {
        raise(PyExc_TypeError, std::string(method) + "() takes no keyword arguments");
    }
}

bool absent(py::handle value) {
    // A null handle from match_arguments and an explicit None are treated alike.
    return !value || value.is_none();
}

std::uint8_t to_u8(py::handle value, const char* parameter) {
    return to_small_unsigned<std::uint8_t>(value, parameter);
}

std::uint16_t to_u16(py::handle value, const char* parameter) {
    return to_small_unsigned<std::uint16_t>(value, parameter);
}

std::uint32_t to_u32(py::handle value, const char* parameter) {
    py::object index = as_index(value, parameter);
    // 64 bits wide on every target (unsigned long is 32 on i386): values just past 32 bits get
    // the range text, only negatives and values past 64 bits the interpreter's own.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        raise_prefixed(parameter);
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) {
        raise(PyExc_OverflowError, kOutOfRange);
    }
    return static_cast<std::uint32_t>(v);
}

std::uint64_t to_u64(py::handle value, const char* parameter) {
    py::object index = as_index(value, parameter);
    // The interpreter's unsigned conversion covers exactly 0 to 2^64-1, so no range test of its
    // own follows. Its OverflowError for a negative value passes through unchanged.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        raise_prefixed(parameter);
    }
    return v;
}

void raise_not_convertible(py::handle value, const char* parameter, const char* target) {
    raise(PyExc_TypeError, "argument '" + std::string(parameter) + "': '" + type_name(value) +
                               "' object cannot be converted to '" + target + "'");
}

std::string to_text(py::handle value, const char* parameter) {
    // PyUnicode_Check accepts subclasses too.
    if (!PyUnicode_Check(value.ptr())) {
        raise_not_convertible(value, parameter, "PyString");
    }
    Py_ssize_t size = 0;
    // A str holding lone surrogates cannot be encoded; the resulting UnicodeEncodeError is not a
    // TypeError, so raise_prefixed passes it on unchanged.
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {
        raise_prefixed(parameter);
    }
    // The explicit size keeps embedded NUL characters.
    return std::string(text, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> to_bytes(py::handle value, const char* parameter) {
    if (!PyBytes_Check(value.ptr())) {
        raise_not_convertible(value, parameter, "PyBytes");
    }
    // The unchecked macros rely on the type test above; the bytes are copied out.
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr()));
    return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(value.ptr()));
}

}  // namespace kiv::python
