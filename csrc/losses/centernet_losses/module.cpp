#include <torch/extension.h>

#include "functions.h"
#include "loss_module.h"

namespace py = pybind11;

PYBIND11_MODULE(centernet_losses, m) {
  m.attr("Any") = py::module_::import("typing").attr("Any");
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("Tensor") = torch.attr("Tensor");
  m.attr("nn") = torch.attr("nn");
  m.attr("LabelSpace") = py::module_::import("ondrel_quilor.labelspace").attr("LabelSpace");
  m.attr("reverse_padded_points") = py::module_::import("ondrel_quilor.losses.matcher").attr("reverse_padded_points");
  m.attr("masked_point_l1") = py::module_::import("ondrel_quilor.losses.vertex_losses").attr("masked_point_l1");

  ondrel::centernet_losses::bind_loss_module(m);
  ondrel::centernet_losses::bind_functions(m);
  py::list all;
  for (const char* name : {"DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints", "build_dense_targets",
                           "centernet_focal_loss", "gaussian_radius"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
