#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet_model {

// Imports, constants and the export list.
void bind_constants(pybind11::module_& m);

}  // namespace ondrel::centernet_model
