#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet_model {

// `_gn(channels, groups=32)` and the head module class `_Head`.
void bind_layers(pybind11::module_& m);

}  // namespace ondrel::centernet_model
