#include "model_call.h"

#include <torch/extension.h>

#include "common/convert.h"
#include "common/errors.h"
#include "namespace.h"

namespace ondrel::tiled {

namespace {

py::object to_tensor(py::object chips, py::object device) {
  py::object np = global("np");
  py::object stacked = np.attr("stack")(chips);
  // uint8 goes to float32 exactly inside the copy; other types are made float32 first.
  if (!py_equal(stacked.attr("dtype"), np.attr("uint8"))) stacked = stacked.attr("astype")(np.attr("float32"));
  at::Tensor nhwc = py::cast<at::Tensor>(global("torch").attr("from_numpy")(stacked));
  at::Tensor nchw = nhwc.permute({0, 3, 1, 2});
  // One pass converts and lays out (N, 3, H, W) contiguously; the division is
  // the same float32 x / 255 as on the NumPy array.
  at::Tensor batch = at::empty(nchw.sizes(), nchw.options().dtype(at::kFloat));
  batch.copy_(nchw);
  batch.div_(255.0);
  return py::cast(batch).attr("to")(device);
}

py::object run(py::object model_fn, py::object images, py::object device, py::object amp) {
  bool cuda = py_equal(device.attr("type"), py::str("cuda"));
  if (cuda) {
    bool bf16 = py_equal(amp, py::str("bf16"));
    if (bf16 || py_equal(amp, py::str("fp16"))) {
      py::object torch = global("torch");
      py::object dtype = torch.attr(bf16 ? "bfloat16" : "float16");
      py::object autocast = torch.attr("autocast")(py::str("cuda"), py::arg("dtype") = dtype);
      return with_context(autocast, [&] { return model_fn(images); });
    }
  }
  return model_fn(images);
}

// The four evaluation settings, read and converted in this order.
struct EvalSettings {
  py::object score_thresh, max_det, nms_chamfer_px, straighten_2pt;
};

EvalSettings read_eval(const py::object& eval_cfg) {
  EvalSettings s;
  s.score_thresh = py_float(item(eval_cfg, py::str("score_thresh")));
  s.max_det = py_int(item(eval_cfg, py::str("max_det")));
  s.nms_chamfer_px = py_float(eval_cfg.attr("get")("nms_chamfer_px", 20.0));
  s.straighten_2pt = py::bool_(py_truth(eval_cfg.attr("get")("straighten_2pt", true)));
  return s;
}

py::object predict_whole(py::object source, py::object model_fn, py::object labelspace, py::object size_hw,
                         py::object eval_cfg, py::object device, py::object amp, py::object pad_value) {
  py::object postprocess = import_from("ondrel_quilor.infer.postprocess", "postprocess");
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
  to_image_px.append(sample.attr("M_src"));
  EvalSettings s = read_eval(eval_cfg);
  py::object preds = postprocess(outputs, labelspace, py::make_tuple(width, height),
                                 py::arg("to_image_px") = to_image_px, py::arg("score_thresh") = s.score_thresh,
                                 py::arg("max_det") = s.max_det, py::arg("nms_chamfer_px") = s.nms_chamfer_px,
                                 py::arg("straighten_2pt") = s.straighten_2pt);
  return item(preds, py::int_(0));
}

py::list preds_to_lines(py::object preds) {
  py::list out;
  for (py::handle rec : preds) {
    py::object points = item(rec, py::str("points"));
    py::object category_id = py_int(item(rec, py::str("category_id")));
    py::object get = py::reinterpret_borrow<py::object>(rec).attr("get");
    py::object score = py_float(get("score", 1.0));
    py::object cut_raw = get("cut_ends", py::make_tuple(false, false));
    PyObject* cut = PySequence_Tuple(cut_raw.ptr());
    throw_if_error(cut == nullptr);
    py::object cut_ends = py::reinterpret_steal<py::object>(cut);
    out.append(global("LineInst")(points, category_id, py::arg("score") = score,
                                  py::arg("cut_ends") = cut_ends));
  }
  return out;
}

}  // namespace

void wrap_no_grad(py::module_& m, const char* name) {
  py::object no_grad = m.attr("torch").attr("no_grad")();
  py::object wrapper = no_grad(m.attr(name));
  // The wrapper copies the builtin's "PyCapsule.<name>"; its own name lets pickle find it.
  wrapper.attr("__qualname__") = py::str(name);
  m.attr(name) = wrapper;
}

void bind_model_call(py::module_& m) {
  m.def("_to_tensor", &to_tensor, py::arg("chips"), py::arg("device"), "_to_tensor(chips, device)\n--\n\n");
  m.def("_run", &run, py::arg("model_fn"), py::arg("images"), py::arg("device"), py::arg("amp"),
        "_run(model_fn, images, device, amp)\n--\n\n");
  m.def("predict_whole", &predict_whole,
        "predict_whole(source, model_fn, labelspace, size_hw, eval_cfg, device, amp='bf16', pad_value=114)\n"
        "--\n\n"
        "Letterbox the full image to ``size_hw``, run once, map predictions back to image pixels.",
        py::arg("source"), py::arg("model_fn"), py::arg("labelspace"), py::arg("size_hw"), py::arg("eval_cfg"),
        py::arg("device"), py::arg("amp") = py::str("bf16"), py::arg("pad_value") = py::int_(114));
  wrap_no_grad(m, "predict_whole");
}

void bind_preds_to_lines(py::module_& m) {
  m.def("preds_to_lines", &preds_to_lines, py::arg("preds"), "preds_to_lines(preds)\n--\n\n");
}

}  // namespace ondrel::tiled
