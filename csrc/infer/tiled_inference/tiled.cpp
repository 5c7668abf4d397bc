/*
 * Predicts on large images by sliding a square window over them. The grid of window origins is
 * processed in batches: pixels are read, run through the model and post-processed in window
 * coordinates, then the records are shifted to image pixels and gathered as fragments. Once the
 * last batch is done, the fragments are stitched together and clipped to the image. The fragment
 * list is the one piece of state that grows from batch to batch.
 */
#include "tiled.h"

#include "common/callables.h"
#include "common/convert.h"
#include "common/names.h"
#include "common/errors.h"
#include "model_call.h"
#include "namespace.h"

namespace ondrel::tiled_inference {

namespace {

py::object column(const py::object& pts, int col) {
  // Equivalent to `pts[:, col]`.
  return py_item(pts, py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(col)));
}

void set_column(const py::object& pts, int col, const py::object& values) {
  py::tuple index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(col));
  throw_if_error(PyObject_SetItem(pts.ptr(), index.ptr(), values.ptr()) < 0);
}

// The window records of one batch, moved to image pixels, appended as fragments.
void add_fragments(const py::object& origins, const py::object& preds, const py::object& start,
                   const py::object& source, const py::object& chip, const py::object& stitch_params,
                   py::list& fragments) {
  // strict makes a mismatch between windows and predictions raise ValueError instead of silently
  // dropping the surplus. The check comes when the shorter side runs out, after the earlier pairs
  // have been added.
  py::object pairs = builtin("zip")(origins, preds, py::arg("strict") = true);
  for (py::handle pair : pairs) {
    py::object origin = py_item(pair, py::int_(0));
    py::object records = py_item(pair, py::int_(1));
    std::vector<py::object> xy = unpack_exact(origin, 2);
    py::object idx = start + py::int_(py::len(fragments));
    for (py::handle rec : records) {
      py::object np = global("np");
      py::object local = np.attr("asarray")(py_item(rec, py::str("points")), py::arg("dtype") = np.attr("float64"));
      py::object cut_flags = global("cut_flags");
      py::object img_w = source.attr("width");
      py::object img_h = source.attr("height");
      py::object eps = stitch_params.attr("edge_eps");
      // Takes the points while they are still in window coordinates, together with the window
      // origin and the image size, so it belongs before the shift below. Windows are square, hence
      // chip twice.
      py::object cuts = cut_flags(local, xy[0], xy[1], chip, chip, img_w, img_h, py::arg("eps") = eps);
      py::object transform_points = global("transform_points");
      py::object shift = global("affine_translate")(xy[0], xy[1]);
      // A local point (10, 20) in the window at (768, 0) becomes (778, 20) in the image.
      py::object points = transform_points(local, shift);
      py::object category_id = py_int(py_item(rec, py::str("category_id")));
      py::object score = py_float(py_item(rec, py::str("score")));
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
    py::object pts = np.attr("asarray")(py_item(rec, py::str("points")), py::arg("dtype") = np.attr("float64"));
    py::object clip = np.attr("clip");
    // The upper limit is the width itself, not width - 1: with a width of 640, x = 652.3 becomes
    // 640. asarray does not copy a float64 array, so the assignment can write into the record's
    // own points.
    set_column(pts, 0, clip(column(pts, 0), py::int_(0), source.attr("width")));
    set_column(pts, 1, clip(column(pts, 1), py::int_(0), source.attr("height")));
    // Clipping moves vertices but never removes them, so this drops just the records that arrived
    // with fewer than two.
    if (py::len(pts) < 2) continue;
    // The record is updated in place, so the returned list holds the same objects as the stitched
    // results.
    throw_if_error(PyObject_SetItem(rec.ptr(), py::str("points").ptr(), pts.ptr()) < 0);
    out.append(rec);
  }
  return out;
}

py::object predict_tiled(py::object source, py::object model_fn, py::object labelspace, py::object chip,
                         py::object overlap, py::object eval_cfg, py::object device, py::object amp,
                         py::object batch_size, py::object stitch_params, py::object pad_value,
                         py::object progress) {
  py::object postprocess = ondrel::import_from("ondrel_quilor.infer.postprocess", "postprocess");
  // Filled in before the loop because both add_fragments and the final stitch use it.
  if (!py_truth(stitch_params)) stitch_params = global("StitchParams")();
  py::object make_grid = global("make_grid");
  py::object width = source.attr("width");
  py::object height = source.attr("height");
  py::object grid = make_grid(width, height, chip, overlap);
  py::list fragments;
  py::int_ total(py::len(grid));
  // With 20 windows and a batch size of 8 the starts are 0, 8 and 16. An empty grid skips the
  // loop, so the model is not called and stitch receives an empty list. A batch size of 0 makes
  // range raise.
  py::object starts = builtin("range")(py::int_(0), total, batch_size);
  for (py::handle start_h : starts) {
    py::object start = py::reinterpret_borrow<py::object>(start_h);
    py::object stop = start + batch_size;
    // Slicing past the end is allowed in Python, so the last batch is simply shorter: 16 to 24 of
    // 20 gives four origins.
    py::object origins = py_item(grid, py::slice(start, stop, py::none()));
    py::list chips;
    for (py::handle origin : origins) {
      std::vector<py::object> xy = unpack_exact(origin, 2);
      // Windows at the border are requested at full size as well, since `_to_tensor` stacks the
      // chips and needs equal shapes.
      chips.append(source.attr("window")(xy[0], xy[1], chip, chip, pad_value));
    }
    py::object images = global("_to_tensor")(chips, device);
    py::object outputs = global("_run")(model_fn, images, device, amp);
    py::tuple size = py::make_tuple(chip, chip);
    // Read again for each batch, so a change made to eval_cfg between batches takes effect.
    EvalSettings s = read_eval(eval_cfg);
    // Without a matrix the predictions stay in window pixels, which add_fragments relies on.
    // Straightening is off here and left to stitch, because a line may still be split across
    // windows.
    py::object preds = postprocess(outputs, labelspace, size, py::arg("to_image_px") = py::none(),
                                   py::arg("score_thresh") = s.score_thresh, py::arg("max_det") = s.max_det,
                                   py::arg("nms_chamfer_px") = s.nms_chamfer_px, py::arg("straighten_2pt") = false);
    add_fragments(origins, preds, start, source, chip, stitch_params, fragments);
    // The count is capped at the total, so 20 windows in batches of 8 report 8, 16 and 20.
    if (!progress.is_none()) progress(builtin("min")(start + batch_size, total), total);
  }
  py::bool_ straighten = straighten_2pt(eval_cfg);
  py::object results = global("stitch")(fragments, stitch_params, py::arg("labelspace") = labelspace,
                                        py::arg("straighten_2pt") = straighten);
  return clip_results(results, source);
}

}  // namespace

void bind_tiled(py::module_& m) {
  def_function(m, "predict_tiled", &predict_tiled,
               {Param("source").type("ImageSource"), Param("model_fn").type("ModelFn"),
                Param("labelspace").type("LabelSpace"), Param("chip").type("int"), Param("overlap").type("int"),
                Param("eval_cfg").type("dict"), Param("device").type("torch.device"), Param("amp", "bf16").type("str"),
                Param("batch_size", 8).type("int"), Param("stitch_params", py::none()).type("StitchParams | None"),
                Param("pad_value", 114).type("int"),
                Param("progress", py::none()).type("Callable[[int, int], None] | None")},
               {"Sliding-window inference + stitching. Returns predictions in image pixels.", "list[dict]"});
  // Has to follow def_function, since it finds the function by its name in the module.
  wrap_no_grad(m, "predict_tiled");
}

}  // namespace ondrel::tiled_inference
