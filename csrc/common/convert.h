#pragma once
// The interpreter's own conversions, applied to interpreter objects.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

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

// Python equality (`a == b`), raising what the comparison raises.
bool py_equal(py::handle a, py::handle b);

}  // namespace ondrel
