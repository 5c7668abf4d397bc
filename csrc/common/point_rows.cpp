/*
 * Turns rows of coordinate pairs into nested Python lists of rounded numbers. rounded_rows first
 * offers its input to PointView, which reads a matching array straight from its buffer; other
 * input is iterated as Python objects, with each row split by unpack_pair. Both paths share one
 * lazily converted digits value and build their rows with pair_list.
 */
#include "common/point_rows.h"

#include <cstring>
#include <optional>
#include <vector>

#include "common/convert.h"
#include "common/owned.h"

namespace ondrel {

PointView::~PointView() {
  if (held_) PyBuffer_Release(&buf_);
}

// A refusal leaves no Python error pending, so the caller can go on to iterate the same object. A
// float32 array or one of shape (5, 3) is refused this way.
bool PointView::open(py::handle points) {
  if (std::strcmp(Py_TYPE(points.ptr())->tp_name, "numpy.ndarray") != 0) return false;
  if (PyObject_GetBuffer(points.ptr(), &buf_, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    return false;
  }
  held_ = true;
  const char* f = buf_.format ? buf_.format : "B";
  bool is_double = std::strcmp(f, "d") == 0 || std::strcmp(f, "<d") == 0 || std::strcmp(f, "=d") == 0 ||
                   std::strcmp(f, "@d") == 0;
  if (!is_double || buf_.ndim != 2 || buf_.shape[1] != 2 || buf_.itemsize != 8) {
    PyBuffer_Release(&buf_);
    held_ = false;
    return false;
  }
  rows_ = buf_.shape[0];
  row_stride_ = buf_.strides[0];
  col_stride_ = buf_.strides[1];
  return true;
}

void unpack_pair(py::handle row, py::object& x, py::object& y) {
  PyObject* r = row.ptr();
  // Exact types only: a subclass may define its own iteration, which reading the slots would
  // bypass. Another length also falls through, leaving the mismatch to unpack_exact.
  if (PyList_CheckExact(r) || PyTuple_CheckExact(r)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
    if (n == 2) {
      x = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(r, 0));
      y = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(r, 1));
      return;
    }
  }
  std::vector<py::object> items = unpack_exact(row, 2);
  x = items[0];
  y = items[1];
}

// [a, b] as a new list.
namespace {

PyObject* pair_list(PyObject* a, PyObject* b) {
  PyObject* list = PyList_New(2);
  if (list == nullptr) return nullptr;
  Py_INCREF(a);
  Py_INCREF(b);
  PyList_SET_ITEM(list, 0, a);
  PyList_SET_ITEM(list, 1, b);
  return list;
}

}  // namespace

py::object round_number(py::handle v, const RoundDigits& digits) {
  double d = PyFloat_CheckExact(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyFloat_AS_DOUBLE(owned(PyNumber_Float(v.ptr())).ptr());
  return round_float(d, digits);
}

py::object rounded_rows(py::handle points, py::handle ndigits) {
  std::optional<RoundDigits> digits;  // converted at the first coordinate, as round() would
  auto get_digits = [&]() -> const RoundDigits& {
    // With no rows this never runs, so an ndigits that cannot be converted raises nothing for
    // empty input.
    if (!digits) digits = round_digits_arg(ndigits);
    return *digits;
  };
  PointView view;
  if (view.open(points)) {
    Py_ssize_t n = view.rows();
    py::object out = owned(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const RoundDigits& dg = get_digits();
      py::object x = round_float(view.x(i), dg);
      py::object y = round_float(view.y(i), dg);
      // SET_ITEM steals the new pair. A null from a failed allocation is stored first and noticed
      // next; a list with empty slots can still be freed.
      PyList_SET_ITEM(out.ptr(), i, pair_list(x.ptr(), y.ptr()));
      if (PyList_GET_ITEM(out.ptr(), i) == nullptr) throw py::error_already_set();
    }
    return out;
  }
  py::object out = owned(PyList_New(0));
  py::object iter = owned(PyObject_GetIter(points.ptr()));
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object row = py::reinterpret_steal<py::object>(raw);
    py::object x, y;
    unpack_pair(row, x, y);
    py::object rx = round_number(x, get_digits());
    py::object ry = round_number(y, get_digits());
    if (PyList_Append(out.ptr(), owned(pair_list(rx.ptr(), ry.ptr())).ptr()) < 0) throw py::error_already_set();
  }
  // PyIter_Next returns null at the end and on failure alike; the pending error tells them apart.
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}


}  // namespace ondrel
