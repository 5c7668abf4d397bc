/*
 * Implements the CenterNetPolylineLoss module. Construction turns the labelspace and config into
 * attributes and component weights. forward checks the map shapes, picks the real instances out of
 * the padded targets, builds dense targets, computes the centre, offsets and subpixel components,
 * rejects non-finite ones and adds up the weighted total. Target building, the focal loss and the
 * component reductions run with the interpreter lock released; the Python helpers for reversing
 * and L1 run between those stretches with it held.
 */
#include "loss_module.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "common/base_init.h"
#include "common/callables.h"
#include "common/checked_size.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/names.h"
#include "common/owned.h"
#include "common/without_gil.h"
#include "dense_targets.h"
#include "focal_loss.h"
#include "polyline_loss.h"

namespace ondrel::centernet_losses {

namespace {

// This order is shared by parts in forward and the flags from non_finite. The names must also be
// keys of the weights dict.
constexpr std::array<const char*, 3> kComponents = {"loss_center", "loss_offsets", "loss_subpixel"};

std::vector<int64_t> sizes_of(const at::Tensor& t) { return t.sizes().vec(); }

void init(py::object self, py::object labelspace, py::object cfg_loss, py::object focal_alpha,
          py::object focal_beta, py::object min_overlap, py::object min_radius) {
  // Works on a copy, so the caller's dict is left alone. None and an empty dict both give an empty
  // config.
  py::object cfg = builtin("dict")(py_truth(cfg_loss) ? cfg_loss : py::dict());
  py::setattr(self, "num_classes", py_int(labelspace.attr("num_classes")));
  py::setattr(self, "p_max", py_int(labelspace.attr("p_max")));
  py::setattr(self, "focal_alpha", py_float(focal_alpha));
  py::setattr(self, "focal_beta", py_float(focal_beta));
  py::setattr(self, "min_overlap", py_float(min_overlap));
  py::setattr(self, "min_radius", py_int(min_radius));

  py::object defaults = module_global(kModuleName, "DEFAULT_WEIGHTS");
  py::object cfg_key = module_global(kModuleName, "_CFG_KEY");
  py::dict weights;
  // Each default is replaced only if its short key is in the config: {"center": 2} gives 2.0 for
  // loss_center and leaves 1.0 and 0.1 for the others. Config keys that _CFG_KEY does not map to
  // are ignored.
  for (py::handle entry : defaults.attr("items")()) {
    py::object key = entry[py::int_(0)];
    py::object section_key = py_item(cfg_key, key);
    weights[key] = py_float(py_contains(cfg, section_key) ? py_item(cfg, section_key) : py::object(entry[py::int_(1)]));
  }
  py::setattr(self, "weights", weights);
}

// The slot count comes from the offsets channels and may exceed p_max. *p_out is written only when
// all three maps pass.
void check_maps(const at::Tensor& center, const at::Tensor& offsets, const at::Tensor& subpixel,
                int64_t num_classes, int64_t p_max, int64_t* p_out) {
  if (center.dim() != 4 || center.size(1) != num_classes) {
    raise_value_error("center_logits must be (B, " + std::to_string(num_classes) + ", Hc, Wc), got " +
                      format_shape(sizes_of(center)));
  }
  const int64_t b = center.size(0), hc = center.size(2), wc = center.size(3);
  // size(1) is read next, so a tensor with fewer than two dimensions has to stop here.
  if (offsets.dim() < 2) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    throw py::error_already_set();
  }
  // The division drops an odd channel: 41 gives p = 20, and the comparison with 2 * 20 = 40 then
  // rejects the map.
  const int64_t p = offsets.size(1) / 2;
  if (sizes_of(offsets) != std::vector<int64_t>{b, 2 * p, hc, wc} || p < p_max) {
    raise_value_error("offsets must be (B, 2 * P >= " + wide_text(wide_mul(2, p_max)) + ", " + std::to_string(hc) +
                      ", " + std::to_string(wc) + "), got " + format_shape(sizes_of(offsets)));
  }
  if (sizes_of(subpixel) != std::vector<int64_t>{b, 2, hc, wc}) {
    raise_value_error("subpixel must be (B, 2, " + std::to_string(hc) + ", " + std::to_string(wc) + "), got " +
                      format_shape(sizes_of(subpixel)));
  }
  *p_out = p;
}

// The two index vectors are paired, so a (B, G, ...) target becomes (M, ...) with one row per real
// instance. Moving the target first puts it on the device of the indices.
at::Tensor target_at(const py::object& targets, const char* key, const c10::Device& device,
                     const Instances& inst) {
  return py::cast<at::Tensor>(py_item(targets, key)).to(device).index({inst.bidx, inst.gidx});
}

// Asks for unreduced values because offsets_component picks the smaller vertex order per instance
// before it sums.
at::Tensor call_l1(const py::object& l1, const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  return py::cast<at::Tensor>(l1(pred, gt, valid, py::arg("reduction") = "none"));
}

py::dict forward(py::object self, py::object outputs, py::object targets) {
  at::Tensor center = float_of(py_item(outputs, "center_logits"));
  at::Tensor offsets = float_of(py_item(outputs, "offsets"));
  at::Tensor subpixel = float_of(py_item(outputs, "subpixel"));
  int64_t p = 0;
  check_maps(center, offsets, subpixel, to_int64(self.attr("num_classes")), to_int64(self.attr("p_max")), &p);
  const int64_t b = center.size(0), k = center.size(1), hc = center.size(2), wc = center.size(3);
  const c10::Device device = center.device();

  // Without an inst_mask entry, a label above 0 marks a real slot and 0 marks padding.
  at::Tensor inst_mask = py_contains(targets, py::str("inst_mask"))
                             ? py::cast<at::Tensor>(py_item(targets, "inst_mask")).to(device).to(at::kBool)
                             : py::cast<at::Tensor>(py_item(targets, "labels")).to(device).gt(0);
  Instances inst = real_instances(inst_mask);
  const int64_t m = inst.count;
  at::Tensor pts = target_at(targets, "points", device, inst).to(at::kFloat);
  at::Tensor valid = target_at(targets, "valid", device, inst).to(at::kBool);
  at::Tensor labels = target_at(targets, "labels", device, inst).to(at::kLong);
  // The m > 0 test must come first, since aminmax raises on an empty tensor.
  if (m > 0 && labels_out_of_range(labels, k)) {
    raise_value_error("targets['labels'] must be category ids in 1..K for real instances");
  }
  // The ground truth needs p slots to line up with the (m, p, 2) predictions below.
  pad_slots(pts, valid, p);

  GridSize grid{b, k, hc, wc, static_cast<double>(hc), static_cast<double>(wc)};
  const RadiusFactors factors = radius_factors(self.attr("min_overlap"));
  const int64_t min_radius = to_int64(self.attr("min_radius"));
  DenseTargets dense =
      without_gil([&] { return build_dense_targets(pts, valid, labels, inst.bidx, grid, factors, min_radius); });

  const Exponent alpha = exponent_of(self.attr("focal_alpha"));
  const Exponent beta = exponent_of(self.attr("focal_beta"));
  std::array<at::Tensor, 3> parts;
  at::Tensor pred_off, pred_sub;
  without_gil([&] {
    // Normalises by instances, not by positive cells: two instances that share a centre cell count
    // as two.
    parts[0] = centernet_focal_loss(center, dense.heatmap, alpha, beta, static_cast<double>(m));
    if (m > 0) {
      // The maps store rows before columns, hence cj ahead of ci. Channels 2j and 2j + 1 become
      // the pair of slot j.
      pred_off = read_at_centres(offsets, inst.bidx, dense.cj, dense.ci).reshape({m, p, 2});
      pred_sub = read_at_centres(subpixel, inst.bidx, dense.cj, dense.ci);
    } else {
      // Zeros tied to the maps let the backward pass reach both maps even when the batch has no
      // instances.
      parts[1] = zero_of(offsets);
      parts[2] = zero_of(subpixel);
    }
  });
  at::Tensor l1_fwd, l1_rev;
  if (m > 0) {
    // The helpers are Python callables, so this stretch keeps the lock. Subtracting the centre
    // turns the reversed points into offsets, comparable with pred_off.
    at::Tensor reversed = py::cast<at::Tensor>(module_global(kModuleName, "reverse_padded_points")(pts, valid));
    at::Tensor gt_rev = reversed - dense.center.unsqueeze(1);
    py::object l1 = module_global(kModuleName, "masked_point_l1");
    l1_fwd = call_l1(l1, pred_off, dense.offsets, valid);
    l1_rev = call_l1(l1, pred_off, gt_rev, valid);
  }
  std::vector<bool> bad = without_gil([&] {
    if (m > 0) {
      parts[1] = offsets_component(l1_fwd, l1_rev, valid);
      parts[2] = subpixel_component(pred_sub, dense.subpixel, m);
    }
    return non_finite(parts);
  });
  // A non-empty result holds three flags. The test comes before the weighting, so a component
  // whose weight is 0 still raises.
  if (!bad.empty()) {
    std::string names;
    for (size_t i = 0; i < kComponents.size(); ++i) {
      if (!bad[i]) continue;
      if (!names.empty()) names += ", ";
      names += kComponents[i];
    }
    raise_value_error("non-finite loss component(s): " + names);
  }

  py::dict result;
  py::object weights = self.attr("weights");
  py::object total = py::cast(at::zeros({}, center.options().dtype(at::kFloat)));
  // result keeps the unweighted components; only the total is weighted. With the default weights,
  // components 2.0, 3.0 and 5.0 give 2.0 + 3.0 + 0.5 = 5.5.
  for (size_t i = 0; i < kComponents.size(); ++i) {
    py::object component = py::cast(parts[i]);
    result[kComponents[i]] = component;
    // Multiplying through Python also accepts a weight that has been replaced by a tensor. The
    // call returns a new reference, which owned takes over.
    py::object weighted = owned(PyNumber_Multiply(py_item(weights, kComponents[i]).ptr(), component.ptr()));
    total = owned(PyNumber_Add(total.ptr(), weighted.ptr()));
  }
  result["loss_total"] = total;
  return result;
}

}  // namespace

void bind_loss_module(py::module_& m) {
  // Each key needs an entry in cfg_key below, since init looks up every default there.
  py::dict weights;
  weights["loss_center"] = 1.0;
  weights["loss_offsets"] = 1.0;
  weights["loss_subpixel"] = 0.1;
  m.attr("DEFAULT_WEIGHTS") = weights;
  py::dict cfg_key;
  cfg_key["loss_center"] = "center";
  cfg_key["loss_offsets"] = "offsets";
  cfg_key["loss_subpixel"] = "subpixel";
  m.attr("_CFG_KEY") = cfg_key;
  m.attr("EPS") = kEps;

  py::object cls = make_class(m, "CenterNetPolylineLoss", py::make_tuple(nn_module_class()));
  def_method(cls, "__init__", after_base_init(cls, &init),
             {Param("labelspace").type("LabelSpace"), Param("cfg_loss", py::none()).type("dict[str, Any] | None"),
              Param("focal_alpha", 2.0).type("float"), Param("focal_beta", 4.0).type("float"),
              Param("min_overlap", 0.7).type("float"), Param("min_radius", 1).type("int")});
  def_method(cls, "forward", &forward, {Param("outputs"), Param("targets")});
  m.attr("CenterNetPolylineLoss") = cls;
}

}  // namespace ondrel::centernet_losses
