#pragma once
// Small attribute and item helpers on interpreter objects for the document code.

#include <pybind11/pybind11.h>

#include "common/convert.h"
#include "common/names.h"
#include "common/owned.h"

namespace ondrel::quilor_json {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.data.quilor_json";

// The module's global `name` as it stands now.
inline py::object global(const char* name) { return module_global(kModuleName, name); }

// Attribute and field names, interned once.
struct Names {
  PyObject *id, *file_name, *width, *height, *source, *group, *parent, *geo, *extra;
  PyObject *image_id, *category_id, *points, *iscrowd, *occluded, *attributes, *parent_annotation_id, *cut_ends,
      *score;
  PyObject *categories, *images, *annotations, *info, *name, *n_points, *format, *version, *generator,
      *labelspace, *to_dict, *get;
};
const Names& names();

inline py::object get_attr(py::handle obj, PyObject* name) { return owned(PyObject_GetAttr(obj.ptr(), name)); }
inline void set_attr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// d.get(key, fallback); a plain dict is read directly.
py::object get_or(py::handle d, PyObject* key, py::handle fallback);

// raise KeyError(key) with the key object as its argument.
[[noreturn]] void raise_key(py::handle key);

// Calls fn(item) for each element: a list is read in place, anything else iterated.
template <typename Fn>
void for_each(py::handle seq, Fn&& fn) {
  if (PyList_CheckExact(seq.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), i));
      fn(item);
    }
    return;
  }
  py::object it = owned(PyObject_GetIter(seq.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    fn(item);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

inline void list_append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}


}  // namespace ondrel::quilor_json
