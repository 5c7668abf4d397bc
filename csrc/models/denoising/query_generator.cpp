/*
 * Wraps the denoising query construction in a Python module class that owns the label and
 * indicator embeddings. The constructor stores the settings as attributes, and forward reads them
 * back on each call, so later changes take effect. Forward alternates between Python work under
 * the interpreter lock, such as attribute reads and embedding calls, and tensor work with the lock
 * released. It returns None when the batch has no real instances, which callers must handle.
 */
#include "query_generator.h"

#include <torch/extension.h>

#include <algorithm>
#include <climits>
#include <string>

#include "common/base_init.h"
#include "common/callables.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/owned.h"
#include "common/tensor_arg.h"
#include "common/without_gil.h"
#include "dn_queries.h"

namespace ondrel::denoising {

namespace {

int64_t attr_int(const py::object& self, const char* name) { return to_int64(self.attr(name)); }
double attr_float(const py::object& self, const char* name) { return to_double(self.attr(name)); }

// int(value) as an int64, saturating: only its clamp against small bounds matters.
int64_t saturated_int(const py::object& value) {
  py::object as_int = py_int(value);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  // -1 is a valid value and is also returned on overflow, which sets no Python error; only a
  // pending error means failure.
  throw_if_error(v == -1 && PyErr_Occurred());
  // A value such as 2**70 becomes LLONG_MAX, which the caller's minimum with max_instances then
  // cuts down.
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return v;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient with operands of opposite sign is
  // lowered by one: -7 / 2 gives -3, and this returns -4. b must not be zero.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void init(const py::object& self, const py::object& num_classes, const py::object& p_max, const py::object& d_model,
          const py::object& label_noise, const py::object& point_noise, const py::object& neg_scale,
          const py::object& max_instances, const py::object& max_groups) {
  // These three conversions precede the first assignment, so a bad size raises before any setting
  // is stored.
  py::object k = py_int(num_classes);
  py::object p = py_int(p_max);
  py::object d = py_int(d_model);
  py::setattr(self, "num_classes", k);
  py::setattr(self, "p_max", p);
  py::setattr(self, "d_model", d);
  py::setattr(self, "label_noise", py_float(label_noise));
  py::setattr(self, "point_noise", py_float(point_noise));
  py::setattr(self, "neg_scale", py_float(neg_scale));
  py::setattr(self, "max_instances", py_int(max_instances));
  py::setattr(self, "max_groups", py_int(max_groups));
  py::object embedding = py::module_::import("torch.nn").attr("Embedding");
  // One row more than the classes: make_dn_instances sends label 0 to row num_classes.
  py::object rows = owned(PyNumber_Add(num_classes.ptr(), py::int_(1).ptr()));
  // Creating an embedding draws its initial weights from torch's generator, so swapping these two
  // lines changes seeded initial values.
  py::setattr(self, "label_embed", embedding(rows, d_model));
  py::setattr(self, "dn_indicator", embedding(1, d_model));
}

py::int_ num_groups_for(const py::object& self, const py::object& max_gt) {
  const int64_t max_instances = attr_int(self, "max_instances");
  const int64_t n_gt = std::min(saturated_int(max_gt), max_instances);
  // The budget max_instances is shared among groups. With 40 and max_groups 5, max_gt 12 gives 3
  // groups, max_gt 3 gives 13 cut to 5, and max_gt 60 is first cut to 40 and gives 1. The inner
  // maximum avoids division by zero when max_gt is 0.
  const int64_t groups = std::min(attr_int(self, "max_groups"), std::max<int64_t>(1, floor_div(max_instances, std::max<int64_t>(1, n_gt))));
  return py::int_(groups);
}

// B, G = labels.shape
void check_two_dims(const at::Tensor& labels) {
  check_unpack_count(labels.dim(), 2);
}

// Builds the query tensors for one target batch; the batch size is taken from labels, and the
// argument of that name is ignored.
py::object forward(const py::object& self, const py::object& targets, const py::object& /*batch_size*/,
                   const py::object& pt_content, const py::object& pt_pos) {
  auto labels = py::object(targets["labels"]).cast<at::Tensor>();
  auto inst_mask = targets["inst_mask"].attr("bool")().cast<at::Tensor>();
  auto points = targets["points"].attr("float")().cast<at::Tensor>();
  auto n_points = targets["n_points"].attr("long")().cast<at::Tensor>();
  check_two_dims(labels);

  const int64_t p_max = attr_int(self, "p_max");
  const int64_t slots = points.size(2);
  // Extra slots are refused rather than cut, since dropping vertices would change the polyline;
  // fewer slots are padded just below.
  if (slots > p_max) {
    raise_value_error("targets carry " + std::to_string(slots) + " vertex slots but the model has p_max=" +
                      to_text(self.attr("p_max")));
  }
  points = pad_vertex_slots(points, p_max);

  const int64_t max_gt = max_real_slots(inst_mask);
  // Leaves before any random draw, so a batch without instances does not advance the generator.
  if (max_gt == 0) return py::none();
  // An image with more real instances than max_instances keeps the first ones in slot order.
  const int64_t n_gt = std::min(max_gt, attr_int(self, "max_instances"));
  // Called through the instance, so a subclass's num_groups_for decides the count.
  const int64_t num_groups = to_int64(self.attr("num_groups_for")(max_gt));

  // Settings are copied into plain numbers here because the lambda below runs without the
  // interpreter lock and must not touch Python objects.
  const NoiseConfig cfg{attr_int(self, "num_classes"), p_max, attr_float(self, "label_noise"),
                        attr_float(self, "point_noise"), attr_float(self, "neg_scale")};
  DnInstances dn =
      without_gil([&] { return make_dn_instances(labels, inst_mask, points, n_points, n_gt, num_groups, cfg); });

  // Calling the embedding module needs the interpreter lock, which is why this lookup sits between
  // two unlocked stretches; gradients reach the label table through it.
  auto label_rows = self.attr("label_embed")(dn.emb_idx).cast<at::Tensor>();
  auto indicator = self.attr("dn_indicator").attr("weight").cast<at::Tensor>();
  const int64_t d_model = attr_int(self, "d_model");
  const auto content_rows = tensor_arg(pt_content, "DNQueryGenerator.forward", "pt_content", 3);
  auto content = without_gil([&] { return assemble_content(label_rows, content_rows, indicator, p_max, d_model); });
  const auto pos_rows = tensor_arg(pt_pos, "DNQueryGenerator.forward", "pt_pos", 4);
  auto pos = without_gil([&] { return assemble_pos(pos_rows, labels.size(0), dn.n_dn, p_max, d_model); });

  py::dict meta;
  meta["num_groups"] = py::int_(num_groups);
  // Positives and negatives both count: n_gt 12 with 3 groups gives 24 per group and 72 instances,
  // the equality build_dn_attn_mask requires of its arguments.
  meta["dn_per_group"] = py::int_(2 * n_gt);
  meta["num_instances"] = py::int_(dn.n_dn);
  meta["gt_index"] = dn.gt_index;
  meta["is_negative"] = dn.is_negative;
  meta["reversed"] = dn.reversed;
  meta["noised_labels"] = dn.noised_labels;
  return py::make_tuple(content, pos, dn.ref, meta);
}

}  // namespace

void bind_query_generator(py::module_& m) {
  py::object cls = make_class(m, "DNQueryGenerator", py::make_tuple(nn_module_class()));
  cls.attr("__doc__") = py::str(
      "Noised positive and negative copies of every ground-truth polyline, in\n"
      "groups, as point queries for a DETR-style decoder.");
  // The base initialiser has to run before init, because torch.nn.Module rejects the embedding
  // assignments until its registries exist.
  def_method(cls, "__init__", after_base_init(cls, &init),
             {Param("num_classes").type("int"), Param("p_max").type("int"), Param("d_model").type("int"),
              Param("label_noise", 0.2).type("float"), Param("point_noise", 0.03).type("float"),
              Param("neg_scale", 2.0).type("float"), Param("max_instances", 40).type("int"),
              Param("max_groups", 5).type("int")},
             "__init__(self, num_classes: int, p_max: int, d_model: int, label_noise: float = 0.2, "
             "point_noise: float = 0.03, neg_scale: float = 2.0, max_instances: int = 40, max_groups: int = 5) "
             "-> None");
  def_method(cls, "num_groups_for", &num_groups_for, {Param("max_gt")},
             "num_groups_for(self, max_gt: int) -> int\n\n"
             "Number of DN groups for a batch whose busiest image has max_gt real slots.");
  def_method(cls, "forward", &forward, {Param("targets"), Param("batch_size"), Param("pt_content"), Param("pt_pos")},
             "(dn_content, dn_pos_static, dn_ref, dn_meta) for the target batch, or None\n"
             "when it holds no ground truth.");
  m.attr("DNQueryGenerator") = cls;
}

}  // namespace ondrel::denoising
