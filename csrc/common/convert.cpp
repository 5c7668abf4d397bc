/*
 * Applies the interpreter's own conversions and operators through the C API and turns its error
 * returns into C++ exceptions. The C++ number and text forms first build an interpreter object
 * with the matching conversion, then read the value out of it, so subclasses and user-defined
 * conversions behave as they do in interpreted code.
 */
#include "common/convert.h"

#include "common/errors.h"
#include "common/owned.h"

namespace ondrel {

py::object py_int(py::handle value) { return owned(PyNumber_Long(value.ptr())); }
py::object py_float(py::handle value) { return owned(PyNumber_Float(value.ptr())); }
py::str py_str(py::handle value) { return py::reinterpret_steal<py::str>(owned(PyObject_Str(value.ptr())).release()); }
py::str py_repr(py::handle value) { return py::reinterpret_steal<py::str>(owned(PyObject_Repr(value.ptr())).release()); }

bool py_truth(py::handle value) {
  // The call answers 1, 0 or -1, and -1 means the object's own truth test raised.
  int r = PyObject_IsTrue(value.ptr());
  throw_if_error(r < 0);
  return r != 0;
}

int64_t to_int64(py::handle value) {
  py::object as_int = py_int(value);
  long long v = PyLong_AsLongLong(as_int.ptr());
  // -1 is both a valid result and the failure mark, so only a pending error tells them apart.
  throw_if_error(v == -1 && PyErr_Occurred());
  return static_cast<int64_t>(v);
}

double to_double(py::handle value) {
  py::object as_float = py_float(value);
  return PyFloat_AS_DOUBLE(as_float.ptr());
}

std::string to_text(py::handle value) { return py_str(value).cast<std::string>(); }
std::string repr_text(py::handle value) { return py_repr(value).cast<std::string>(); }

bool py_compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  throw_if_error(r < 0);
  return r != 0;
}

py::object py_item(py::handle value, py::handle key) { return owned(PyObject_GetItem(value.ptr(), key.ptr())); }

py::object py_len(py::handle value) {
  Py_ssize_t n = PyObject_Length(value.ptr());
  throw_if_error(n < 0);
  return owned(PyLong_FromSsize_t(n));
}

bool py_contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  throw_if_error(r < 0);
  return r != 0;
}

std::vector<py::object> unpack_exact(py::handle value, std::size_t count) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    // Only a TypeError is reworded as an unpacking error; another exception raised while making
    // the iterator passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  out.reserve(count);
  while (out.size() < count) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      // A null item means either exhaustion or an error, so the pending error goes first. With
      // count 3 and two items, the message says expected 3, got 2.
      throw_if_error(PyErr_Occurred() != nullptr);
      raise_unpack_short(static_cast<int64_t>(count), static_cast<int64_t>(out.size()));
    }
    out.push_back(py::reinterpret_steal<py::object>(next));
  }
  // One extra step separates an exact fit from a surplus, so even an endless iterator is read just
  // count + 1 times.
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise_unpack_long(static_cast<int64_t>(count));
  }
  throw_if_error(PyErr_Occurred() != nullptr);
  return out;
}

}  // namespace ondrel
