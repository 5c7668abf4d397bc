#include "bindings.h"

#include "common/callables.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/owned.h"
#include "common/without_gil.h"
#include "point_losses.h"

namespace ondrel::vertex_losses {

namespace py = pybind11;

namespace {

// "sum" -> 0-d sum, "none" -> per_instance itself, anything else ValueError.
py::object reduce(const py::object& per_instance, const py::object& reduction) {
  if (py_equal(reduction, py::str("sum"))) return per_instance.attr("sum")();
  if (py_equal(reduction, py::str("none"))) return per_instance;
  raise_value_error("unknown reduction " + repr_text(reduction));
}

// eps enters the length comparison `length > eps` as given: a value other than an
// int or float is first offered to the tensor library's comparison, which raises
// its TypeError for what it cannot compare. Fewer than 2 slots compare nothing.
double length_eps(const at::Tensor& gt, const py::object& eps) {
  if (PyFloat_Check(eps.ptr()) || PyLong_Check(eps.ptr())) return to_double(eps);
  if (gt.dim() < 2 || gt.size(1) < 2) return 0.0;
  py::object lengths = py::cast(at::empty({0}, gt.options().dtype(at::kFloat)));
  owned(PyObject_RichCompare(lengths.ptr(), eps.ptr(), Py_GT));
  return to_double(eps);
}

// The per-instance losses of `work`, computed without the lock, then reduced. A reduction that
// is exactly the text "sum" sums in the same released stretch; other values go through reduce.
template <class Work>
py::object reduced(Work&& work, const py::object& reduction) {
  const bool sum = PyUnicode_CheckExact(reduction.ptr()) && PyUnicode_CompareWithASCIIString(reduction.ptr(), "sum") == 0;
  at::Tensor result = without_gil([&] {
    at::Tensor per_instance = work();
    return sum ? per_instance.sum() : per_instance;
  });
  return sum ? py::cast(result) : reduce(py::cast(result), reduction);
}

}  // namespace

void bind_vertex_losses(py::module_& m) {
  def_function(m, "_reduce", &reduce, {Param("per_instance"), Param("reduction")});
  def_function(
      m, "masked_point_l1",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, const py::object& reduction) {
        return reduced([&] { return masked_point_l1_per_instance(pred, gt, valid); }, reduction);
      },
      {Param("pred"), Param("gt"), Param("valid"), Param("reduction", "sum")});
  def_function(
      m, "segment_mask",
      [](const at::Tensor& gt, const at::Tensor& valid, const py::object& eps) {
        const double e = length_eps(gt, eps);
        return without_gil([&] { return segment_mask(gt, valid, e); });
      },
      {Param("gt"), Param("valid"), Param("eps", 1e-06)});
  def_function(
      m, "edge_direction_loss",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, const py::object& eps,
         const py::object& reduction) {
        const double e = length_eps(gt, eps);
        return reduced([&] { return edge_direction_per_instance(pred, gt, valid, e); }, reduction);
      },
      {Param("pred"), Param("gt"), Param("valid"), Param("eps", 1e-06), Param("reduction", "sum")});
  def_function(
      m, "last_valid_vertex",
      [](const at::Tensor& gt, const at::Tensor& valid) { return without_gil([&] { return last_valid_vertex(gt, valid); }); },
      {Param("gt"), Param("valid")});
  def_function(
      m, "pad_slot_loss",
      [](const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid, const py::object& reduction) {
        return reduced([&] { return pad_slot_per_instance(pred, gt, valid); }, reduction);
      },
      {Param("pred"), Param("gt"), Param("valid"), Param("reduction", "sum")});
}

}  // namespace ondrel::vertex_losses
