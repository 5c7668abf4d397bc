/*
 * Runs the model on one batch and turns its output into records or line objects. Whole-image
 * prediction letterboxes the full image, makes a one-image batch, runs the model and has
 * postprocess map the result back through the letterbox matrix. The helpers are reached through
 * the module's Python names rather than called directly, so rebinding `_to_tensor` or `_run` in
 * the module changes what prediction uses. The readers of the evaluation settings are shared with
 * tiled prediction.
 */
#include "model_call.h"

#include <torch/extension.h>

#include "common/callables.h"
#include "common/convert.h"
#include "common/names.h"
#include "common/owned.h"
#include "common/errors.h"
#include "common/without_gil.h"
#include "namespace.h"

namespace ondrel::tiled_inference {

namespace {

py::object to_tensor(py::object chips, py::object device) {
  at::Tensor nhwc;
  {
    py::object np = global("np");
    // np.stack needs at least one chip and equal shapes throughout; an empty list or mixed sizes
    // raise here.
    py::object stacked = np.attr("stack")(chips);
    // uint8 goes to float32 exactly inside the copy; other types are made float32 first.
    if (!py_equal(stacked.attr("dtype"), np.attr("uint8"))) stacked = stacked.attr("astype")(np.attr("float32"));
    // from_numpy shares memory with the stacked array and the tensor keeps it alive, so the array
    // may go out of scope before the copy below.
    nhwc = py::cast<at::Tensor>(global("torch").attr("from_numpy")(stacked));
  }
  // One pass converts and lays out (N, 3, H, W) contiguously; the division is
  // the same float32 x / 255 as on the NumPy array.
  at::Tensor batch = without_gil([&] {
    // permute only changes the strides; copy_ into the fresh tensor is what puts the channels
    // first in memory. A pixel value of 114 ends up as about 0.447.
    at::Tensor nchw = nhwc.permute({0, 3, 1, 2});
    at::Tensor out = at::empty(nchw.sizes(), nchw.options().dtype(at::kFloat));
    out.copy_(nchw);
    return out.div_(255.0);
  });
  return py::cast(batch).attr("to")(device);
}

py::object run(py::object model_fn, py::object images, py::object device, py::object amp) {
  bool cuda = py_equal(device.attr("type"), py::str("cuda"));
  if (cuda) {
    bool bf16 = py_equal(amp, py::str("bf16"));
    // Mixed precision needs both a CUDA device and one of these two strings; another amp value, or
    // another device type, runs the model in its own precision without an error.
    if (bf16 || py_equal(amp, py::str("fp16"))) {
      py::object torch = global("torch");
      py::object dtype = torch.attr(bf16 ? "bfloat16" : "float16");
      py::object autocast = torch.attr("autocast")(py::str("cuda"), py::arg("dtype") = dtype);
      return with_context(autocast, [&] { return model_fn(images); });
    }
  }
  return model_fn(images);
}

py::object predict_whole(py::object source, py::object model_fn, py::object labelspace, py::object size_hw,
                         py::object eval_cfg, py::object device, py::object amp, py::object pad_value) {
  py::object postprocess = ondrel::import_from("ondrel_quilor.infer.postprocess", "postprocess");
  py::object img = source.attr("full")();
  py::object letterbox = global("Letterbox")(size_hw, pad_value);
  py::object raw = global("Sample")(py::arg("image") = img, py::arg("lines") = py::list());
  py::object sample = letterbox(raw, py::none());
  py::list one;
  one.append(sample.attr("image"));
  py::object images = global("_to_tensor")(one, device);
  py::object outputs = global("_run")(model_fn, images, device, amp);
  py::object width = sample.attr("width");
  py::object height = sample.attr("height");
  py::list to_image_px;
  // One matrix per image in the batch, hence a list of one here and item 0 of the predictions at
  // the end.
  to_image_px.append(sample.attr("M_src"));
  EvalSettings s = read_eval(eval_cfg);
  py::bool_ straighten = straighten_2pt(eval_cfg);
  // The size is passed as (width, height) of the letterboxed sample, the reverse of the order in
  // size_hw.
  py::object preds = postprocess(outputs, labelspace, py::make_tuple(width, height),
                                 py::arg("to_image_px") = to_image_px, py::arg("score_thresh") = s.score_thresh,
                                 py::arg("max_det") = s.max_det, py::arg("nms_chamfer_px") = s.nms_chamfer_px,
                                 py::arg("straighten_2pt") = straighten);
  return py_item(preds, py::int_(0));
}

py::list preds_to_lines(py::object preds) {
  py::list out;
  for (py::handle rec : preds) {
    py::object points = py_item(rec, "points");
    py::object category_id = py_int(py_item(rec, "category_id"));
    py::object get = py::reinterpret_borrow<py::object>(rec).attr("get");
    // Records without a score count as certain (1.0) and those without cut_ends as uncut at both
    // ends, whereas points and category_id must be present.
    py::object score = py_float(get("score", 1.0));
    py::object cut_raw = get("cut_ends", py::make_tuple(false, false));
    py::object cut_ends = owned(PySequence_Tuple(cut_raw.ptr()));
    out.append(global("LineInst")(points, category_id, py::arg("score") = score,
                                  py::arg("cut_ends") = cut_ends));
  }
  return out;
}

}  // namespace

EvalSettings read_eval(const py::object& eval_cfg) {
  EvalSettings s;
  // The first two settings are required keys; nms_chamfer_px alone falls back, to 20.0.
  s.score_thresh = py_float(py_item(eval_cfg, "score_thresh"));
  s.max_det = py_int(py_item(eval_cfg, "max_det"));
  s.nms_chamfer_px = py_float(eval_cfg.attr("get")("nms_chamfer_px", 20.0));
  return s;
}

py::bool_ straighten_2pt(const py::object& eval_cfg) {
  return py::bool_(py_truth(eval_cfg.attr("get")("straighten_2pt", true)));
}

void bind_model_call(py::module_& m) {
  def_function(m, "_to_tensor", &to_tensor,
               {Param("chips").type("list[np.ndarray]"), Param("device").type("torch.device")});
  def_function(m, "_run", &run,
               {Param("model_fn").type("ModelFn"), Param("images").type("torch.Tensor"),
                Param("device").type("torch.device"), Param("amp").type("str")},
               {nullptr, "dict[str, Any]"});
  def_function(m, "predict_whole", &predict_whole,
               {Param("source").type("ImageSource"), Param("model_fn").type("ModelFn"),
                Param("labelspace").type("LabelSpace"), Param("size_hw").type("tuple[int, int]"),
                Param("eval_cfg").type("dict"), Param("device").type("torch.device"), Param("amp", "bf16").type("str"),
                Param("pad_value", 114).type("int")},
               {"Letterbox the full image to ``size_hw``, run once, map predictions back to image pixels.",
                "list[dict]"});
  // Works on the name in the module, so the function has to be bound before this call.
  wrap_no_grad(m, "predict_whole");
}

void bind_preds_to_lines(py::module_& m) {
  def_function(m, "preds_to_lines", &preds_to_lines, {Param("preds").type("list[dict]")});
}

}  // namespace ondrel::tiled_inference
