/*
 * Builds the centernet_losses extension module: it imports the Python names the losses use, then
 * binds the loss class and the functions, and last sets the export list.
 */
#include <torch/extension.h>

#include "common/module_init.h"
#include "common/names.h"
#include "functions.h"
#include "loss_module.h"

namespace py = pybind11;

ONDREL_MODULE(centernet_losses, m) {
  ondrel::import_names(m, "typing", {"Any"});
  m.attr("torch") = py::module_::import("torch");
  ondrel::import_names(m, "torch", {"Tensor", "nn"});
  ondrel::import_names(m, "ondrel_quilor.labelspace", {"LabelSpace"});
  // forward fetches this helper and masked_point_l1 by name when it runs.
  ondrel::import_names(m, "ondrel_quilor.losses.matcher", {"reverse_padded_points"});
  ondrel::import_names(m, "ondrel_quilor.losses.vertex_losses", {"masked_point_l1"});

  ondrel::centernet_losses::bind_loss_module(m);
  ondrel::centernet_losses::bind_functions(m);
  // _CFG_KEY and EPS are left out, so a star import does not bring them in.
  py::list all;
  for (const char* name : {"DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints", "build_dense_targets",
                           "centernet_focal_loss", "gaussian_radius"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}
