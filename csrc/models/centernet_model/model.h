#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet {

// The model class `QuilorCenterNet`.
void bind_model(pybind11::module_& m);

}  // namespace ondrel::centernet
