#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::quilor {

namespace py = pybind11;

// write_quilor(doc, out_path, indent=None)
void bind_quilor_writer(py::module_& m);

}  // namespace ondrel::quilor
