#pragma once
// Vertex arrays built from the nested lists a JSON reader yields.

#include <pybind11/pybind11.h>

namespace ondrel::quilor_json {

namespace py = pybind11;

// np.asarray(value, dtype=np.float64).reshape(-1, 2), with plain lists of
// numbers read directly; `np` is the numpy module.
py::object points_array(py::handle value, py::handle np);

// value as a float64 (N, 2) array: itself when it already is one, else
// np.asarray(value, dtype=np.float64).reshape(-1, 2).
py::object points_as_array(py::handle value, py::handle np);

}  // namespace ondrel::quilor_json
