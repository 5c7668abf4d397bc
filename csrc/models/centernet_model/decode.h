#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet_model {

// Attaches `decode(center_logits, offsets, subpixel, num_instances=None)` to the model class.
void def_decode(const pybind11::object& cls);

}  // namespace ondrel::centernet_model
