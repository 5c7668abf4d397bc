#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::tiled_inference {

// predict_tiled (under no_grad, with its annotations).
void bind_tiled(pybind11::module_& m);

}  // namespace ondrel::tiled_inference
