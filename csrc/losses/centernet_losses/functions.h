#pragma once

#include <torch/extension.h>

namespace ondrel::centernet_losses {

// arclength_midpoints, gaussian_radius, build_dense_targets, centernet_focal_loss
void bind_functions(pybind11::module_& m);

}  // namespace ondrel::centernet_losses
