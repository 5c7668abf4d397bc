#pragma once
// The entry point of every extension module, in place of PYBIND11_MODULE:
//
//   ONDREL_MODULE(quilor_json, m) {
//     m.doc() = "...";
//     bind_records(m);
//   }
//
// The module initialises in two phases, as the interpreter's own modules do:
// the import system makes the module object (so the module is in sys.modules,
// with its __file__, while the body runs), then exec_module fills it. A
// module's file loads once per process and in the main interpreter only: a
// second load under another name, or an import in a subinterpreter, raises
// ImportError before anything is imported or initialised. importlib.reload
// leaves a loaded module as it is.

#include <pybind11/pybind11.h>

namespace ondrel {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_&);

// The exec step of every module: the load guard, then pybind11's shared state,
// the module namespace (init_module_namespace) and body(module). Returns 0, or
// -1 with ImportError set.
int exec_module(PyObject* module, ModuleBody body);

}  // namespace ondrel

#define ONDREL_MODULE(name, variable)                                                                      \
  static void ondrel_module_body_##name(::pybind11::module_&);                                             \
  static int ondrel_module_exec_##name(PyObject* module) {                                                 \
    return ::ondrel::exec_module(module, &ondrel_module_body_##name);                                      \
  }                                                                                                        \
  static PyModuleDef_Slot ondrel_module_slots_##name[] = {                                                 \
      {Py_mod_exec, reinterpret_cast<void*>(&ondrel_module_exec_##name)}, {0, nullptr}};                   \
  static PyModuleDef ondrel_module_def_##name = {                                                          \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, ondrel_module_slots_##name, nullptr, nullptr,     \
      nullptr};                                                                                            \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                                   \
    PYBIND11_CHECK_PYTHON_VERSION                                                                          \
    return PyModuleDef_Init(&ondrel_module_def_##name);                                                    \
  }                                                                                                        \
  void ondrel_module_body_##name(::pybind11::module_& (variable))
