#include "common/module_init.h"

#include <exception>
#include <string>

#include "common/names.h"

namespace ondrel {

namespace {

// The name this file was first loaded under, from the start of that load on;
// empty before, and again after a load that failed. Each extension module
// links its own copy of this library, so each file has its own.
std::string& loaded_as() {
  static std::string name;
  return name;
}

// ImportError(message), its name and path those of `module`; steals `message`.
int refuse(PyObject* module, PyObject* name, PyObject* message) {
  if (message == nullptr) return -1;
  PyObject* file = PyObject_GetAttrString(module, "__file__");
  if (file == nullptr) PyErr_Clear();
  PyErr_SetImportError(message, name, file);
  Py_DECREF(message);
  Py_XDECREF(file);
  return -1;
}

// Before pybind11 or anything else runs: the GIL-state calls pybind11 makes
// block for ever in a subinterpreter, and a second copy of the module's
// objects would share this file's static state with the first.
int check_first_load(PyObject* module, PyObject* name) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    return refuse(module, name, PyUnicode_FromFormat("module %U does not support loading in subinterpreters", name));
  if (!loaded_as().empty()) {
    return refuse(module, name,
                  PyUnicode_FromFormat("module %U does not support loading a second time: its file is loaded as %s",
                                       name, loaded_as().c_str()));
  }
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) return -1;
  loaded_as() = text;
  return 0;
}

}  // namespace

int exec_module(PyObject* module, ModuleBody body) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  const int checked = check_first_load(module, name);
  Py_DECREF(name);
  if (checked < 0) return -1;
  try {
    py::detail::get_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    init_module_namespace(m);
    body(m);
    return 0;
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  loaded_as().clear();
  return -1;
}

}  // namespace ondrel
