#pragma once
// Ownership of a new reference returned by a C API call.

#include <pybind11/pybind11.h>

namespace ondrel {

namespace py = pybind11;

// Owns `obj`; nullptr (a failed call) raises the pending interpreter error.
inline py::object owned(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

}  // namespace ondrel
