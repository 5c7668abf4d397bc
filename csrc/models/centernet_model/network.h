#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet_model {

// Buffers, normaliser, backbone, neck, trunk and heads, registered on `self`
// in the order their parameter and state names rely on.
void build_network(const pybind11::object& self, const pybind11::object& labelspace, const pybind11::dict& cfg);

}  // namespace ondrel::centernet_model
