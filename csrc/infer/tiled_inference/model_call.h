#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::tiled_inference {

// _to_tensor, _run and predict_whole (under no_grad).
void bind_model_call(pybind11::module_& m);

// preds_to_lines.
void bind_preds_to_lines(pybind11::module_& m);

// The evaluation settings of one post-processing call, converted in this order.
struct EvalSettings {
  pybind11::object score_thresh, max_det, nms_chamfer_px;
};
EvalSettings read_eval(const pybind11::object& eval_cfg);
// bool(eval_cfg.get("straighten_2pt", True))
pybind11::bool_ straighten_2pt(const pybind11::object& eval_cfg);

}  // namespace ondrel::tiled_inference
