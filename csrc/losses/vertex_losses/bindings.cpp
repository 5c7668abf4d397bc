#include "bindings.h"

#include "common/convert.h"
#include "common/errors.h"
#include "point_losses.h"

namespace ondrel::losses {

namespace py = pybind11;

namespace {

// "sum" -> 0-d sum, "none" -> per_instance itself, anything else ValueError.
py::object reduce(const py::object& per_instance, const py::object& reduction) {
  if (py_equal(reduction, py::str("sum"))) return per_instance.attr("sum")();
  if (py_equal(reduction, py::str("none"))) return per_instance;
  raise_value_error("unknown reduction " + repr_text(reduction));
}

py::object reduce_tensor(const at::Tensor& per_instance, const py::object& reduction) {
  return reduce(py::cast(per_instance), reduction);
}

}  // namespace

void bind_vertex_losses(py::module_& m) {
  m.def("_reduce", &reduce, py::arg("per_instance"), py::arg("reduction"));
  m.def(
      "masked_point_l1",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, const py::object& reduction) {
        return reduce_tensor(masked_point_l1_per_instance(pred, gt, valid), reduction);
      },
      py::arg("pred"), py::arg("gt"), py::arg("valid"), py::arg("reduction") = "sum");
  m.def(
      "segment_mask",
      [](const at::Tensor& gt, const at::Tensor& valid, const py::object& eps) {
        return segment_mask(gt, valid, to_double(eps));
      },
      py::arg("gt"), py::arg("valid"), py::arg("eps") = 1e-06);
  m.def(
      "edge_direction_loss",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, const py::object& eps,
         const py::object& reduction) {
        return reduce_tensor(edge_direction_per_instance(pred, gt, valid, to_double(eps)), reduction);
      },
      py::arg("pred"), py::arg("gt"), py::arg("valid"), py::arg("eps") = 1e-06, py::arg("reduction") = "sum");
  m.def(
      "last_valid_vertex", [](const at::Tensor& gt, const at::Tensor& valid) { return last_valid_vertex(gt, valid); },
      py::arg("gt"), py::arg("valid"));
  m.def(
      "pad_slot_loss",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, const py::object& reduction) {
        return reduce_tensor(pad_slot_per_instance(pred, gt, valid), reduction);
      },
      py::arg("pred"), py::arg("gt"), py::arg("valid"), py::arg("reduction") = "sum");
}

}  // namespace ondrel::losses
