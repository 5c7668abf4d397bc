/*
 * Resolves names at call time as Python code does, from the modules' current state. A global
 * look-up falls back from the module to the builtins, while a from-import falls back from an
 * attribute to an already loaded submodule. Failures leave as error_already_set, carrying a
 * NameError, an ImportError or whatever error the look-up itself raised.
 */
#include "common/names.h"

#include <string>

#include "common/convert.h"
#include "common/owned.h"

namespace ondrel {

py::object module_global(const char* module_name, const char* name) {
  py::str key(name);
  // PyImport_GetModule returns null both for a module absent from sys.modules and for a failed
  // look-up, so the pending error decides between importing and raising.
  py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(module_name).ptr()));
  if (!module) {
    if (PyErr_Occurred()) throw py::error_already_set();
    module = py::module_::import(module_name);
  }
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), key.ptr());
  if (found == nullptr && !PyErr_Occurred()) found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object error = owned(PyObject_CallOneArg(PyExc_NameError, py::str("name '" + std::string(name) + "' is not defined").ptr()));
  if (PyObject_SetAttrString(error.ptr(), "name", key.ptr()) < 0) throw py::error_already_set();
  PyErr_SetObject(PyExc_NameError, error.ptr());
  throw py::error_already_set();
}

void init_module_namespace(py::module_& m) {
  py::object builtins = owned(PyImport_ImportModule("builtins"));
  if (PyDict_SetItemString(PyModule_GetDict(m.ptr()), "__builtins__", PyModule_GetDict(builtins.ptr())) < 0)
    throw py::error_already_set();
}

py::object import_from(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* found = PyObject_GetAttrString(mod.ptr(), name);
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  // Only a missing attribute leads on to sys.modules; another error, say from a module's own
  // __getattr__, reaches the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  // During a circular import a submodule can be in sys.modules before its parent has the
  // attribute: for module a.b and name c the key is a.b.c.
  std::string full = std::string(module) + "." + name;
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains(full.c_str())) return modules[full.c_str()];
  py::object file = py::getattr(mod, "__file__", py::none());
  std::string where = file.is_none() ? "unknown location" : to_text(file);
  std::string message = "cannot import name " + repr_text(py::str(name)) + " from " + repr_text(py::str(module)) +
                        " (" + where + ")";
  PyErr_SetImportError(py::str(message).ptr(), py::str(module).ptr(), file.ptr());
  throw py::error_already_set();
}

void import_names(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  for (const char* name : names) m.attr(name) = import_from(module, name);
}

}  // namespace ondrel
