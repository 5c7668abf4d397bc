#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::tiled_inference {

// The module's import-time names and the ModelFn alias.
void bind_imports(pybind11::module_& m);

}  // namespace ondrel::tiled_inference
