#pragma once

#include <torch/extension.h>

namespace ondrel::centernet_losses {

// DEFAULT_WEIGHTS, _CFG_KEY, EPS and the CenterNetPolylineLoss class.
void bind_loss_module(pybind11::module_& m);

}  // namespace ondrel::centernet_losses
