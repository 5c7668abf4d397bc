/*
 * Builds the model's buffers and submodules and attaches them to the Python instance. Label-space
 * tables become buffers, the backbone's reported channels and strides size what follows it, and a
 * shared trunk leads into three heads. Classes are fetched from the module's globals during the
 * build, so a replaced global takes effect for models built later. Attribute names become prefixes
 * of the state-dict keys, so renaming one breaks loading of saved weights.
 */
#include "network.h"

#include "common/callables.h"
#include "common/convert.h"
#include "namespace.h"

namespace ondrel::centernet_model {

namespace {

py::object table_tensor(const py::object& table, const char* dtype) {
  py::object torch = global("torch");
  py::object array = global("np").attr("asarray")(table);
  return torch.attr("as_tensor")(array, py::arg("dtype") = torch.attr(dtype));
}

// The label space's slot mask, widened with false columns to `p_max` slots.
py::object slot_mask(const py::object& labelspace, const py::object& p_max) {
  py::object torch = global("torch");
  py::object mask = table_tensor(labelspace.attr("valid_slot_mask"), "bool");
  py::object shape = mask.attr("shape");
  py::object width = shape[py::int_(1)];
  // A mask 12 wide with p_max 20 gains 8 false columns; one already as wide as p_max, or wider,
  // passes through unchanged.
  if (width < p_max) {
    py::object pad = torch.attr("zeros")(py::make_tuple(shape[py::int_(0)], p_max - width),
                                         py::arg("dtype") = torch.attr("bool"));
    mask = torch.attr("cat")(py::make_tuple(mask, pad), py::arg("dim") = 1);
  }
  return mask;
}

}  // namespace

void build_network(const py::object& self, const py::object& labelspace, const py::dict& cfg) {
  py::object nn = global("nn");
  py::object init = global("init");

  py::object n_points_table = table_tensor(labelspace.attr("n_points_table"), "int64");
  py::object valid_slot_mask = slot_mask(labelspace, self.attr("p_max"));
  // As buffers the tables follow the module across devices and are saved with it, but optimisers
  // do not see them as parameters.
  self.attr("register_buffer")("n_points_table", n_points_table);
  self.attr("register_buffer")("valid_slot_mask", valid_slot_mask);

  py::setattr(self, "normalizer", global("ImageNormalizer")());
  py::object name = py_str(cfg["backbone"]);
  py::bool_ pretrained(py_truth(cfg["pretrained"]));
  py::list out_indices = builtin("list")(cfg["out_indices"]);  // a new list, never the caller's
  py::bool_ grad_checkpointing(py_truth(cfg["grad_checkpointing"]));
  py::bool_ freeze_bn(py_truth(cfg["freeze_bn"]));
  py::object frozen_stages = py_int(cfg["frozen_stages"]);
  py::object backbone =
      global("TimmBackbone")(name, py::arg("pretrained") = pretrained, py::arg("out_indices") = out_indices,
                                    py::arg("grad_checkpointing") = grad_checkpointing,
                                    py::arg("freeze_bn") = freeze_bn, py::arg("frozen_stages") = frozen_stages);
  py::setattr(self, "backbone", backbone);
  // The first level's stride is the one kept, matching forward, which uses the neck's first
  // output.
  py::setattr(self, "stride", py_int(backbone.attr("strides")[py::int_(0)]));

  py::object channels = backbone.attr("channels");
  py::size_t num_outs = py::len(backbone.attr("channels"));
  py::setattr(self, "neck", global("LightFPN")(channels, self.attr("d_model"), py::arg("num_outs") = num_outs));

  py::object d = self.attr("d_model");
  py::object conv = nn.attr("Conv2d")(d, d, 3, py::arg("padding") = 1, py::arg("bias") = false);
  py::setattr(self, "trunk",
              nn.attr("Sequential")(conv, global("_gn")(d), nn.attr("ReLU")(py::arg("inplace") = true)));
  // Initialisation draws from torch's global generator, so reordering the construction steps
  // changes the weights a given seed produces.
  init.attr("kaiming_normal_")(conv.attr("weight"), py::arg("mode") = "fan_out", py::arg("nonlinearity") = "relu");

  py::object head = global("_Head");
  py::object two_p = py::int_(2) * self.attr("p_max");
  py::setattr(self, "center_head",
              head(d, d, self.attr("num_classes"), py::arg("bias_init") = global("CENTER_PRIOR_BIAS"),
                   py::arg("out_std") = 0.01));
  // Without out_std the head zeroes its output weights, so the initial offsets are 0 everywhere
  // and every vertex starts on its centre.
  py::setattr(self, "offset_head", head(d, d, two_p, py::arg("bias_init") = 0.0, py::arg("out_std") = py::none()));
  // Zero weights with bias 0.5 make the initial prediction the middle of each cell, since decoding
  // adds this value to the cell's column and row.
  py::setattr(self, "subpixel_head", head(d, d, 2, py::arg("bias_init") = 0.5, py::arg("out_std") = py::none()));
}

}  // namespace ondrel::centernet_model
