#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet_model {

// Optimiser groups: (backbone | main) x (decay | no_decay), in first-seen order.
pybind11::list param_groups(const pybind11::object& self, const pybind11::object& lr,
                            const pybind11::object& lr_backbone_mult, const pybind11::object& lr_offsets_mult,
                            const pybind11::object& weight_decay);

// Element count of the parameters, or only of those that require gradients.
pybind11::object num_params(const pybind11::object& self, const pybind11::object& trainable_only);

}  // namespace ondrel::centernet_model
