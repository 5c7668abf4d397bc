#pragma once
// The interpreter's own conversions and operations, applied to interpreter objects.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ondrel {

namespace py = pybind11;

py::object py_int(py::handle value);    // int(value)
py::object py_float(py::handle value);  // float(value)
py::str py_str(py::handle value);       // str(value)
py::str py_repr(py::handle value);      // repr(value)
bool py_truth(py::handle value);        // bool(value)

int64_t to_int64(py::handle value);     // int(value), then to a C++ integer (OverflowError if too large)
double to_double(py::handle value);     // float(value) as a double
std::string to_text(py::handle value);  // str(value) as UTF-8
std::string repr_text(py::handle value);

// `a <op> b` as a truth value (Py_EQ, Py_LT, ...), raising what the comparison raises.
bool py_compare(py::handle a, py::handle b, int op);
// Python equality (`a == b`).
inline bool py_equal(py::handle a, py::handle b) { return py_compare(a, b, Py_EQ); }

// value[key], with the container's own error.
py::object py_item(py::handle value, py::handle key);
inline py::object py_item(py::handle value, const char* key) { return py_item(value, py::str(key)); }
// len(value), as an interpreter int.
py::object py_len(py::handle value);
// `item in container`.
bool py_contains(py::handle container, py::handle item);

// `a, b, ... = value` with exactly `count` targets, with the interpreter's errors.
std::vector<py::object> unpack_exact(py::handle value, std::size_t count);

}  // namespace ondrel
