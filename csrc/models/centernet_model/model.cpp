/*
 * Defines the detector's Python class and its forward pass. Construction applies the configuration
 * section and then builds the submodules; forward runs normaliser, backbone, neck and trunk in
 * turn and feeds the trunk's output to three heads. In evaluation mode the head outputs also go
 * through decode, and both sets of tensors share one result dict.
 */
#include "model.h"

#include "common/base_init.h"
#include "common/callables.h"
#include "common/convert.h"
#include "config_rules.h"
#include "decode.h"
#include "namespace.h"
#include "network.h"
#include "param_groups.h"

namespace ondrel::centernet_model {

namespace {

void model_init(const py::object& self, const py::object& labelspace, const py::object& cfg_model) {
  // Must come first: build_network reads p_max, d_model and num_classes from self without setting
  // them.
  py::dict cfg = apply_model_section(self, labelspace, cfg_model);
  build_network(self, labelspace, cfg);
}

py::dict model_forward(const py::object& self, const py::object& images, const py::object& /*targets*/) {
  py::object x = self.attr("normalizer")(images);
  py::object feats = self.attr("backbone")(x);
  py::object pyr = self.attr("neck")(feats);
  // Only the neck's first level feeds the trunk and heads.
  x = self.attr("trunk")(pyr[py::int_(0)]);
  py::dict out;
  out["center_logits"] = self.attr("center_head")(x);
  out["offsets"] = self.attr("offset_head")(x);
  out["subpixel"] = self.attr("subpixel_head")(x);
  if (!py_truth(self.attr("training"))) {
    // Looked up on self, so a subclass's decode is honoured; num_instances is left out and comes
    // from the instance.
    py::dict decoded = self.attr("decode")(out["center_logits"], out["offsets"], out["subpixel"]);
    for (auto item : decoded) out[item.first] = item.second;
  }
  return out;
}

}  // namespace

void bind_model(py::module_& m) {
  py::object cls = make_class(m, "QuilorCenterNet", py::make_tuple(nn_module_class()));
  py::setattr(cls, "__doc__",
              py::str("Dense polyline detector: centre heatmap, vertex offsets and subpixel maps on the "
                      "stride-4 level, decoded into per-slot logits and vertices."));
  // The wrapper is for the base initialiser: torch.nn.Module refuses submodule assignment before
  // its own __init__ has run.
  def_method(cls, "__init__", after_base_init(cls, &model_init), {Param("labelspace"), Param("cfg_model")},
             "Build the network for a label space and a model configuration section.");
  def_method(cls, "num_params", &num_params, {Param("trainable_only", false)},
             "Element count of the parameters (only those requiring gradients if trainable_only).");
  def_decode(cls);
  def_method(cls, "forward", &model_forward, {Param("images"), Param("targets", py::none())},
             "Dense maps of a (B, 3, H, W) [0, 1] RGB batch; in evaluation mode also decoded.");
  def_method(cls, "param_groups", &param_groups,
             {Param("lr"), Param("lr_backbone_mult", 0.1), Param("lr_offsets_mult", 0.1), Param("weight_decay", 0.0001)},
             "Optimiser parameter groups: backbone/main x decay/no_decay.");
  m.attr("QuilorCenterNet") = cls;
}

}  // namespace ondrel::centernet_model
