#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::tiled {

// _to_tensor, _run and predict_whole (under no_grad).
void bind_model_call(pybind11::module_& m);

// preds_to_lines.
void bind_preds_to_lines(pybind11::module_& m);

// Rebinds m.<name> to torch.no_grad()(m.<name>), one no_grad object per function.
void wrap_no_grad(pybind11::module_& m, const char* name);

}  // namespace ondrel::tiled
