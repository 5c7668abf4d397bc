#pragma once
// Vertex arrays: reading a float64 (N, 2) array in place, and building one
// from the nested lists a JSON reader yields.

#include <pybind11/pybind11.h>

namespace ondrel::quilor_json {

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
  double at(Py_ssize_t i, int j) const {
    return *reinterpret_cast<const double*>(static_cast<const char*>(buf_.buf) + i * row_stride_ + j * col_stride_);
  }
  Py_buffer buf_{};
  bool held_ = false;
  Py_ssize_t rows_ = 0, row_stride_ = 0, col_stride_ = 0;
};

// np.asarray(value, dtype=np.float64).reshape(-1, 2), with plain lists of
// numbers read directly; `np` is the numpy module.
py::object points_array(py::handle value, py::handle np);

// value as a float64 (N, 2) array: itself when it already is one, else
// np.asarray(value, dtype=np.float64).reshape(-1, 2).
py::object points_as_array(py::handle value, py::handle np);

}  // namespace ondrel::quilor_json
