#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::json_shapes {

namespace py = pybind11;

// write_json_shapes(doc, out_dir, image_root=None, version="5.5.0", ndigits=3)
void bind_json_shapes(py::module_& m);

}  // namespace ondrel::json_shapes
