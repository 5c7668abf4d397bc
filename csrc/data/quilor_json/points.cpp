/*
 * Turns vertex data into float64 arrays with two columns. points_array tries a direct read of
 * plain nested lists and falls back to numpy for anything it cannot take, so numpy decides the
 * result or the error in unusual cases. points_as_array instead hands back a suitable array
 * unchanged.
 */
#include "points.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "common/point_rows.h"
#include "py_access.h"

namespace ondrel::quilor_json {

namespace {

// An exact float or an int that fits a C long long, as a double.
bool plain_number(PyObject* v, double* out) {
  // Exact type checks leave booleans and numpy scalars to the numpy path.
  if (PyFloat_CheckExact(v)) {
    *out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
      // The error is cleared because false only means that numpy should try; a pending exception
      // would otherwise surface in a later call.
      PyErr_Clear();
      return false;
    }
    *out = PyLong_AsDouble(v);
    return true;
  }
  return false;
}

// A list of numbers, or a list of equally long lists of numbers.
bool read_plain(PyObject* value, std::vector<double>& flat) {
  // On false, flat may hold a partial read, and the caller must ignore it.
  if (!PyList_CheckExact(value)) return false;
  Py_ssize_t n = PyList_GET_SIZE(value);
  if (n == 0) return true;
  PyObject* first = PyList_GET_ITEM(value, 0);
  double v;
  if (PyList_CheckExact(first)) {
    Py_ssize_t width = PyList_GET_SIZE(first);
    // Rows of zero width and rows of uneven length are left to numpy.
    if (width == 0) return false;
    flat.reserve(static_cast<size_t>(n * width));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* row = PyList_GET_ITEM(value, i);
      if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != width) return false;
      for (Py_ssize_t j = 0; j < width; ++j) {
        if (!plain_number(PyList_GET_ITEM(row, j), &v)) return false;
        flat.push_back(v);
      }
    }
    return true;
  }
  flat.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!plain_number(PyList_GET_ITEM(value, i), &v)) return false;
    flat.push_back(v);
  }
  return true;
}

}  // namespace

py::object points_array(py::handle value, py::handle np) {
  std::vector<double> flat;
  // Only the total count must be even: [1, 2, 3, 4] and [[1, 2, 3, 4]] both give two rows, just as
  // reshape does. Three numbers go to numpy, whose reshape raises.
  if (read_plain(value.ptr(), flat) && flat.size() % 2 == 0) {
    py::ssize_t rows = static_cast<py::ssize_t>(flat.size() / 2);
    py::array_t<double> arr({rows, py::ssize_t(2)});
    // An empty list yields a (0, 2) array with nothing to copy.
    if (rows > 0) std::memcpy(arr.mutable_data(), flat.data(), flat.size() * sizeof(double));
    return std::move(arr);
  }
  py::object arr = np.attr("asarray")(value, py::arg("dtype") = np.attr("float64"));
  return arr.attr("reshape")(-1, 2);
}

py::object points_as_array(py::handle value, py::handle np) {
  {
    PointView view;
    // The same object is returned, so a caller that writes to the result changes the original.
    if (view.open(value)) return py::reinterpret_borrow<py::object>(value);
  }
  py::object arr = np.attr("asarray")(value, py::arg("dtype") = np.attr("float64"));
  return arr.attr("reshape")(-1, 2);
}

}  // namespace ondrel::quilor_json
