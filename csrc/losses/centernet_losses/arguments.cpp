/*
 * Converts Python arguments into the doubles, scalars and tensors that the loss kernels take,
 * raising a Python error for an exponent of an unsupported type. The radius factors are computed
 * by Python's number protocol first and narrowed to double only afterwards.
 */
#include "arguments.h"

#include <string>

#include "common/convert.h"
#include "common/errors.h"
#include "common/owned.h"

namespace ondrel::centernet_losses {

namespace {

double left(PyObject* (*op)(PyObject*, PyObject*), const py::object& a, const py::object& b) {
  return to_double(owned(op(a.ptr(), b.ptr())));
}

}  // namespace

RadiusFactors radius_factors(const py::object& o) {
  RadiusFactors f;
  // For o = 0.5 the five factors are 0.5, 1.5, -1.0, -0.5 and 8.0.
  f.one_minus = left(PyNumber_Subtract, py::int_(1), o);
  f.one_plus = left(PyNumber_Add, py::int_(1), o);
  f.minus_two_o = left(PyNumber_Multiply, py::float_(-2.0), o);
  f.o_minus_one = left(PyNumber_Subtract, o, py::int_(1));
  f.sixteen_o = left(PyNumber_Multiply, py::float_(16.0), o);
  return f;
}

bool is_tensor(const py::handle& value) { return THPVariable_Check(value.ptr()); }

Exponent exponent_of(const py::object& value) {
  Exponent e;
  if (is_tensor(value)) {
    e.tensor = py::cast<at::Tensor>(value);
  } else if (PyBool_Check(value.ptr())) {
    // Python's bool is a subclass of int, so this test has to precede PyLong_Check, or True would
    // become an integer scalar.
    e.scalar = at::Scalar(py_truth(value));
  } else if (PyLong_Check(value.ptr())) {
    e.scalar = at::Scalar(to_int64(value));
  } else if (PyNumber_Check(value.ptr())) {
    e.scalar = at::Scalar(to_double(value));
  } else {
    raise_type_error("exponent must be a number or a tensor, got " +
                     py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  return e;
}

void unpack_dims(const at::Tensor& t, int64_t expected) {
  check_unpack_count(t.dim(), expected);
}

at::Tensor float_of(const py::object& value) { return py::cast<at::Tensor>(value.attr("float")()); }

}  // namespace ondrel::centernet_losses
