#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::centernet_model {

// Checks the model section against the module's key tables and sets the
// plain attributes on `self`. Returns the section's copy for the network.
pybind11::dict apply_model_section(const pybind11::object& self, const pybind11::object& labelspace,
                                   const pybind11::object& cfg_model);

}  // namespace ondrel::centernet_model
