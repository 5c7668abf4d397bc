#pragma once
// Rows of (x, y) vertices: a float64 (N, 2) array read in place, and the
// rounded list form [[round(float(x), n), round(float(y), n)] for x, y in rows].

#include <pybind11/pybind11.h>

#include <cstring>

#include "common/py_round.h"

namespace ondrel {

namespace py = pybind11;

// A read-only view of a numpy.ndarray of float64 with shape (N, 2).
class PointView {
 public:
  PointView() = default;
  PointView(const PointView&) = delete;
  PointView& operator=(const PointView&) = delete;
  ~PointView();
  // False (and nothing held) when `points` is not such an array.
  bool open(py::handle points);
  Py_ssize_t rows() const { return rows_; }
  double x(Py_ssize_t i) const { return at(i, 0); }
  double y(Py_ssize_t i) const { return at(i, 1); }

 private:
  // memcpy: a strided or offset view need not be aligned for a double.
  double at(Py_ssize_t i, int j) const {
    double v;
    std::memcpy(&v, static_cast<const char*>(buf_.buf) + i * row_stride_ + j * col_stride_, sizeof v);
    return v;
  }
  Py_buffer buf_{};
  bool held_ = false;
  Py_ssize_t rows_ = 0, row_stride_ = 0, col_stride_ = 0;
};

// x, y = row, with the interpreter's unpacking errors.
void unpack_pair(py::handle row, py::object& x, py::object& y);

// round(float(value), digits)
py::object round_number(py::handle value, const RoundDigits& digits);

// A new list of new [x, y] lists, each coordinate round(float(c), ndigits);
// ndigits is converted at the first coordinate, as round() would.
py::object rounded_rows(py::handle points, py::handle ndigits);

}  // namespace ondrel
