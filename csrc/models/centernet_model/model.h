#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet_model {

// The model class `QuilorCenterNet`.
void bind_model(pybind11::module_& m);

}  // namespace ondrel::centernet_model
