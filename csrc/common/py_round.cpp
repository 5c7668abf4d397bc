/*
 * Rounds doubles to decimal places as Python does, without calling into the interpreter for common
 * magnitudes. round_float picks integer or float output, round_digits tries fast_round, and what
 * that declines goes to float.__round__.
 */
#include "common/py_round.h"

#include <cfloat>
#include <cmath>

#include "common/owned.h"

namespace ondrel {

namespace {

// Powers of ten up to 1e22 are exact doubles, which sets the limit of 22 in fast_round: the final
// division or multiplication then rounds just once.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kTwo52 = 4503599627370496.0;

// Ties to even of p + e (e the exact error of p), p and e from an exact split.
double round_split(double p, double e) {
  // For x = 2.675 and n = 2, p is 267.5 but e is negative, as the stored double lies just below:
  // nearbyint gives 268, d is -0.5, and k drops to 267, hence 2.67.
  double k = std::nearbyint(p);
  double d = p - k;  // exact for |p| < 2^52
  if (d == 0.5 && e > 0) k += 1.0;
  else if (d == 0.5 && e < 0) { /* below the tie: k stays */ }
  else if (d == -0.5 && e < 0) k -= 1.0;
  return k;
}

bool fast_round(double x, Py_ssize_t n, double* result) {
  if (n >= 0 && n <= 22) {
    double s = kPow10[n];
    double p = x * s;
    if (!(std::fabs(p) < kTwo52)) return false;
    double e = std::fma(x, s, -p);
    double k = round_split(p, e);
    *result = std::copysign(k / s, x);
    return true;
  }
  if (n < 0 && n >= -22) {
    double s = kPow10[-n];
    double q = x / s;
    if (!(std::fabs(q) < kTwo52)) return false;
    double r = std::fma(-q, s, x);  // exact remainder: x = q*s + r
    double k = round_split(q, r);
    *result = std::copysign(k * s, x);
    return true;
  }
  return false;
}


}  // namespace

double round_digits(double x, Py_ssize_t ndigits) {
  if (x == 0.0 || !std::isfinite(x)) return x;
  double out;
  if (fast_round(x, ndigits, &out)) return out;
  // Everything else goes through float.__round__ itself.
  py::object value = owned(PyFloat_FromDouble(x));
  py::object digits = owned(PyLong_FromSsize_t(ndigits));
  py::object rounded = value.attr("__round__")(digits);
  return PyFloat_AsDouble(rounded.ptr());
}

RoundDigits round_digits_arg(py::handle ndigits) {
  RoundDigits out;
  if (ndigits.is_none()) {
    out.to_int = true;
    return out;
  }
  // The null exception type clips huge integers instead of raising OverflowError. As -1 is also a
  // valid result, only the pending error marks a failure.
  out.ndigits = PyNumber_AsSsize_t(ndigits.ptr(), nullptr);
  if (out.ndigits == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

py::object round_float(double x, const RoundDigits& digits) {
  if (digits.to_int) {
    if (std::isfinite(x)) return owned(PyLong_FromDouble(std::nearbyint(x)));
    py::object value = owned(PyFloat_FromDouble(x));
    return value.attr("__round__")();
  }
  return owned(PyFloat_FromDouble(round_digits(x, digits.ndigits)));
}

}  // namespace ondrel
