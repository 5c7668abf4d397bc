#pragma once
// The interpreter's round(x, ndigits) for floats.

#include <pybind11/pybind11.h>

namespace ondrel {

namespace py = pybind11;

// round(x, ndigits) with an integer ndigits: the exact value of x rounded to
// ndigits decimal places (ties to even), as the nearest double.
double round_digits(double x, Py_ssize_t ndigits);

// The ndigits of round(): None stays None, anything else through
// PyNumber_AsSsize_t like the builtin does.
struct RoundDigits {
  bool to_int = false;
  Py_ssize_t ndigits = 0;
};
RoundDigits round_digits_arg(py::handle ndigits);

// round(x, ndigits) as an interpreter object: a float, or an int for None.
py::object round_float(double x, const RoundDigits& digits);

}  // namespace ondrel
