/*
 * Holds the shared table of interned names, plus a dictionary lookup with a fallback and a
 * KeyError helper for the rest of the document code.
 */
#include "py_access.h"

namespace ondrel::quilor_json {

namespace {
PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }
}  // namespace

const Names& names() {
  // Values are matched to the struct's members by position, so both orders must change together.
  // The references are kept for the life of the process.
  static const Names n = {
      intern("id"), intern("file_name"), intern("width"), intern("height"), intern("source"), intern("group"),
      intern("parent"), intern("geo"), intern("extra"), intern("image_id"), intern("category_id"),
      intern("points"), intern("iscrowd"), intern("occluded"), intern("attributes"),
      intern("parent_annotation_id"), intern("cut_ends"), intern("score"), intern("categories"),
      intern("images"), intern("annotations"), intern("info"), intern("name"), intern("n_points"),
      intern("format"), intern("version"), intern("generator"), intern("labelspace"), intern("to_dict"),
      intern("get")};
  return n;
}

py::object get_or(py::handle d, PyObject* key, py::handle fallback) {
  // A dict subclass may override get, so only an exact dict is read directly.
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (v == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_borrow<py::object>(v);
  }
  return get_attr(d, names().get)(py::handle(key), fallback);
}

void raise_key(py::handle key) {
  // The tuple wrapper keeps a tuple key whole: for (1, 2) the exception gets one argument, not
  // two.
  PyObject* args = PyTuple_Pack(1, key.ptr());
  if (args == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_KeyError, args);
  Py_DECREF(args);
  throw py::error_already_set();
}

}  // namespace ondrel::quilor_json
