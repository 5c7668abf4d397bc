/*
 * Exposes the four loss helpers to Python. The bindings convert their Python arguments while the
 * interpreter lock is held, then run the tensor work through without_gil, apart from an early
 * return for paths without segments. They hand back a tensor or a dict of tensors, and
 * bind_functions registers them with parameter names and defaults.
 */
#include "functions.h"

#include <optional>

#include "arguments.h"
#include "dense_targets.h"
#include "common/callables.h"
#include "common/convert.h"
#include "common/tensor_arg.h"
#include "common/without_gil.h"
#include "focal_loss.h"

namespace ondrel::centernet_losses {

namespace {

// The entries wrap the same tensors, with no copy of their data. Needs the interpreter lock.
py::dict targets_dict(const DenseTargets& t) {
  py::dict d;
  d["heatmap"] = t.heatmap;
  d["center"] = t.center;
  d["ci"] = t.ci;
  d["cj"] = t.cj;
  d["subpixel"] = t.subpixel;
  d["offsets"] = t.offsets;
  d["radius"] = t.radius;
  return d;
}

at::Tensor arclength_binding(const at::Tensor& points, const py::object& valid, const py::object& scale_xy) {
  unpack_dims(points, 3);
  // Without a segment to walk, neither the mask nor the scale is read.
  if (points.size(0) == 0 || points.size(1) < 2) return arclength_midpoints(points, at::Tensor(), at::Tensor());
  // scale_xy is converted before valid, so when both are bad the error raised is the one for
  // scale_xy.
  at::Tensor scale;
  if (!scale_xy.is_none()) {
    // Anything but a tensor fails on the missing tensor method, as the interpreter reports it.
    scale = is_tensor(scale_xy) ? py::cast<at::Tensor>(scale_xy) : py::cast<at::Tensor>(scale_xy.attr("to"));
  }
  at::Tensor mask = tensor_arg(valid, "arclength_midpoints", "valid", 2);
  return without_gil([&] { return arclength_midpoints(points, mask, scale); });
}

at::Tensor radius_binding(const py::object& height, const py::object& width, const py::object& min_overlap) {
  at::Tensor h = float_of(height);
  at::Tensor w = float_of(width);
  const RadiusFactors factors = radius_factors(min_overlap);
  return without_gil([&] { return gaussian_radius(h, w, factors); });
}

py::dict dense_targets_binding(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& labels,
                               const at::Tensor& batch_index, const py::object& batch_size,
                               const py::object& num_classes, const py::object& hc, const py::object& wc,
                               const py::object& min_overlap, const py::object& min_radius) {
  unpack_dims(points, 3);
  GridSize grid{to_int64(batch_size), to_int64(num_classes), to_int64(hc), to_int64(wc), to_double(hc),
                to_double(wc)};
  // Converted ahead of the lambda, because Python objects must not be touched once the lock is
  // released.
  const RadiusFactors factors = radius_factors(min_overlap);
  const int64_t radius_floor = to_int64(min_radius);
  // The lambda returns plain tensors; the dict is built after it, when the lock is held again.
  return targets_dict(
      without_gil([&] { return build_dense_targets(points, valid, labels, batch_index, grid, factors, radius_floor); }));
}

at::Tensor focal_binding(const at::Tensor& logits, const at::Tensor& gt, const py::object& alpha,
                         const py::object& beta, const py::object& num_pos) {
  std::optional<double> n;
  // None leaves n unset, so the loss counts positive cells. An explicit 0 counts as set and is
  // raised to 1 by the loss's floor.
  if (!num_pos.is_none()) n = to_double(num_pos);
  const Exponent a = exponent_of(alpha);
  const Exponent b = exponent_of(beta);
  return without_gil([&] { return centernet_focal_loss(logits, gt, a, b, n); });
}

}  // namespace

// The defaults for min_overlap, min_radius, alpha and beta are repeated in the constructor of
// CenterNetPolylineLoss; a change here does not reach that class.
void bind_functions(py::module_& m) {
  def_function(m, "arclength_midpoints", &arclength_binding,
               {Param("points"), Param("valid"), Param("scale_xy", py::none())});
  def_function(m, "gaussian_radius", &radius_binding, {Param("height"), Param("width"), Param("min_overlap", 0.7)});
  def_function(m, "build_dense_targets", &dense_targets_binding,
               {Param("points"), Param("valid"), Param("labels"), Param("batch_index"), Param("batch_size"),
                Param("num_classes"), Param("hc"), Param("wc"), Param("min_overlap", 0.7), Param("min_radius", 1)});
  def_function(m, "centernet_focal_loss", &focal_binding,
               {Param("logits"), Param("gt"), Param("alpha", 2.0), Param("beta", 4.0), Param("num_pos", py::none())});
}

}  // namespace ondrel::centernet_losses
