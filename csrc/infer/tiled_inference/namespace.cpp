/*
 * Looks up, imports, unpacks and subscripts Python objects through the C API with the semantics of
 * the matching Python statements. Failures leave as C++ exceptions, and new references are owned
 * or released before anything can throw.
 */
#include "namespace.h"

#include <string>

#include "common/convert.h"
#include "common/errors.h"

namespace ondrel::tiled {

py::object global(const char* name) {
  return py::module_::import(kModuleName).attr(name);
}

py::object import_from(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* found = PyObject_GetAttrString(mod.ptr(), name);
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  // Only a missing attribute leads to the fallback; other errors from the lookup are passed on
  // unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  std::string full = std::string(module) + "." + name;
  // During a circular import a submodule can already be in sys.modules before it is set as an
  // attribute of its package.
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains(full.c_str())) return modules[full.c_str()];
  py::object file = py::getattr(mod, "__file__", py::none());
  std::string where = file.is_none() ? "unknown location" : to_text(file);
  std::string message = "cannot import name " + repr_text(py::str(name)) + " from " +
                        repr_text(py::str(module)) + " (" + where + ")";
  PyErr_SetImportError(py::str(message).ptr(), py::str(module).ptr(), file.ptr());
  throw py::error_already_set();
}

std::vector<py::object> unpack_exact(py::handle value, std::size_t count) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                       " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  out.reserve(count);
  while (out.size() < count) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      throw_if_error(PyErr_Occurred() != nullptr);
      raise_unpack_short(static_cast<int64_t>(count), static_cast<int64_t>(out.size()));
    }
    out.push_back(py::reinterpret_steal<py::object>(next));
  }
  // One extra item is requested to detect surplus input. With a count of 2, three items fail here,
  // while a single item fails in the loop above with 1 as the number received. An endless iterator
  // is thus left after count + 1 items.
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    raise_unpack_long(static_cast<int64_t>(count));
  }
  throw_if_error(PyErr_Occurred() != nullptr);
  return out;
}

py::object item(py::handle value, py::handle index) {
  PyObject* got = PyObject_GetItem(value.ptr(), index.ptr());
  throw_if_error(got == nullptr);
  return py::reinterpret_steal<py::object>(got);
}

}  // namespace ondrel::tiled
