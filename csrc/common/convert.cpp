#include "common/convert.h"

#include "common/errors.h"

namespace ondrel {

namespace {
py::object steal_checked(PyObject* obj) {
  if (obj == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}
}  // namespace

py::object py_int(py::handle value) { return steal_checked(PyNumber_Long(value.ptr())); }
py::object py_float(py::handle value) { return steal_checked(PyNumber_Float(value.ptr())); }
py::str py_str(py::handle value) { return py::reinterpret_steal<py::str>(steal_checked(PyObject_Str(value.ptr())).release()); }
py::str py_repr(py::handle value) { return py::reinterpret_steal<py::str>(steal_checked(PyObject_Repr(value.ptr())).release()); }

bool py_truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  throw_if_error(r < 0);
  return r != 0;
}

int64_t to_int64(py::handle value) {
  py::object as_int = py_int(value);
  long long v = PyLong_AsLongLong(as_int.ptr());
  throw_if_error(v == -1 && PyErr_Occurred());
  return static_cast<int64_t>(v);
}

double to_double(py::handle value) {
  py::object as_float = py_float(value);
  return PyFloat_AS_DOUBLE(as_float.ptr());
}

std::string to_text(py::handle value) { return py_str(value).cast<std::string>(); }
std::string repr_text(py::handle value) { return py_repr(value).cast<std::string>(); }

bool py_equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  throw_if_error(r < 0);
  return r != 0;
}

}  // namespace ondrel
