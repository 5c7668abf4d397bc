#include "tiled.h"

#include "common/classes.h"
#include "common/convert.h"
#include "common/errors.h"
#include "model_call.h"
#include "namespace.h"

namespace ondrel::tiled {

namespace {

py::object column(const py::object& pts, int col) {
  return item(pts, py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(col)));
}

void set_column(const py::object& pts, int col, const py::object& values) {
  py::tuple index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(col));
  throw_if_error(PyObject_SetItem(pts.ptr(), index.ptr(), values.ptr()) < 0);
}

// The window records of one batch, moved to image pixels, appended as fragments.
void add_fragments(const py::object& origins, const py::object& preds, const py::object& start,
                   const py::object& source, const py::object& chip, const py::object& stitch_params,
                   py::list& fragments) {
  py::object pairs = builtin("zip")(origins, preds, py::arg("strict") = true);
  for (py::handle pair : pairs) {
    py::object origin = item(pair, py::int_(0));
    py::object records = item(pair, py::int_(1));
    std::vector<py::object> xy = unpack_exact(origin, 2);
    py::object idx = start + py::int_(py::len(fragments));
    for (py::handle rec : records) {
      py::object np = global("np");
      py::object local = np.attr("asarray")(item(rec, py::str("points")), py::arg("dtype") = np.attr("float64"));
      py::object cut_flags = global("cut_flags");
      py::object img_w = source.attr("width");
      py::object img_h = source.attr("height");
      py::object eps = stitch_params.attr("edge_eps");
      py::object cuts = cut_flags(local, xy[0], xy[1], chip, chip, img_w, img_h, py::arg("eps") = eps);
      py::object transform_points = global("transform_points");
      py::object shift = global("affine_translate")(xy[0], xy[1]);
      py::object points = transform_points(local, shift);
      py::object category_id = py_int(item(rec, py::str("category_id")));
      py::object score = py_float(item(rec, py::str("score")));
      fragments.append(global("Fragment")(py::arg("points") = points, py::arg("category_id") = category_id,
                                          py::arg("score") = score, py::arg("chip_idx") = idx,
                                          py::arg("cut_ends") = cuts));
    }
  }
}

// Stitched records clipped to the image; those under two vertices dropped.
py::list clip_results(const py::object& results, const py::object& source) {
  py::list out;
  for (py::handle rec : results) {
    py::object np = global("np");
    py::object pts = np.attr("asarray")(item(rec, py::str("points")), py::arg("dtype") = np.attr("float64"));
    py::object clip = np.attr("clip");
    set_column(pts, 0, clip(column(pts, 0), py::int_(0), source.attr("width")));
    set_column(pts, 1, clip(column(pts, 1), py::int_(0), source.attr("height")));
    if (py::len(pts) < 2) continue;
    throw_if_error(PyObject_SetItem(rec.ptr(), py::str("points").ptr(), pts.ptr()) < 0);
    out.append(rec);
  }
  return out;
}

py::object predict_tiled(py::object source, py::object model_fn, py::object labelspace, py::object chip,
                         py::object overlap, py::object eval_cfg, py::object device, py::object amp,
                         py::object batch_size, py::object stitch_params, py::object pad_value,
                         py::object progress) {
  py::object postprocess = import_from("ondrel_quilor.infer.postprocess", "postprocess");
  if (!py_truth(stitch_params)) stitch_params = global("StitchParams")();
  py::object make_grid = global("make_grid");
  py::object width = source.attr("width");
  py::object height = source.attr("height");
  py::object grid = make_grid(width, height, chip, overlap);
  py::list fragments;
  py::int_ total(py::len(grid));
  py::object starts = builtin("range")(py::int_(0), total, batch_size);
  for (py::handle start_h : starts) {
    py::object start = py::reinterpret_borrow<py::object>(start_h);
    py::object stop = start + batch_size;
    py::object origins = item(grid, py::slice(start, stop, py::none()));
    py::list chips;
    for (py::handle origin : origins) {
      std::vector<py::object> xy = unpack_exact(origin, 2);
      chips.append(source.attr("window")(xy[0], xy[1], chip, chip, pad_value));
    }
    py::object images = global("_to_tensor")(chips, device);
    py::object outputs = global("_run")(model_fn, images, device, amp);
    py::tuple size = py::make_tuple(chip, chip);
    py::object score_thresh = py_float(item(eval_cfg, py::str("score_thresh")));
    py::object max_det = py_int(item(eval_cfg, py::str("max_det")));
    py::object nms = py_float(eval_cfg.attr("get")("nms_chamfer_px", 20.0));
    py::object preds = postprocess(outputs, labelspace, size, py::arg("to_image_px") = py::none(),
                                   py::arg("score_thresh") = score_thresh, py::arg("max_det") = max_det,
                                   py::arg("nms_chamfer_px") = nms, py::arg("straighten_2pt") = false);
    add_fragments(origins, preds, start, source, chip, stitch_params, fragments);
    if (!progress.is_none()) progress(builtin("min")(start + batch_size, total), total);
  }
  py::bool_ straighten(py_truth(eval_cfg.attr("get")("straighten_2pt", true)));
  py::object results = global("stitch")(fragments, stitch_params, py::arg("labelspace") = labelspace,
                                        py::arg("straighten_2pt") = straighten);
  return clip_results(results, source);
}

py::dict annotations() {
  static const char* const kTable[][2] = {
      {"source", "ImageSource"},   {"model_fn", "ModelFn"},  {"labelspace", "LabelSpace"},
      {"chip", "int"},             {"overlap", "int"},       {"eval_cfg", "dict"},
      {"device", "torch.device"},  {"amp", "str"},           {"batch_size", "int"},
      {"stitch_params", "StitchParams | None"},              {"pad_value", "int"},
      {"progress", "Callable[[int, int], None] | None"},     {"return", "list[dict]"},
  };
  py::dict out;
  for (const auto& row : kTable) out[row[0]] = py::str(row[1]);
  return out;
}

}  // namespace

void bind_tiled(py::module_& m) {
  m.def("predict_tiled", &predict_tiled,
        "predict_tiled(source, model_fn, labelspace, chip, overlap, eval_cfg, device, amp='bf16', batch_size=8, "
        "stitch_params=None, pad_value=114, progress=None)\n--\n\n"
        "Sliding-window inference + stitching. Returns predictions in image pixels.",
        py::arg("source"),
        py::arg("model_fn"), py::arg("labelspace"), py::arg("chip"), py::arg("overlap"), py::arg("eval_cfg"),
        py::arg("device"), py::arg("amp") = py::str("bf16"), py::arg("batch_size") = py::int_(8),
        py::arg("stitch_params") = py::none(), py::arg("pad_value") = py::int_(114),
        py::arg("progress") = py::none());
  wrap_no_grad(m, "predict_tiled");
  m.attr("predict_tiled").attr("__annotations__") = annotations();
}

}  // namespace ondrel::tiled
