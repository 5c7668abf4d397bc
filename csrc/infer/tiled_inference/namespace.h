#pragma once
// The module's globals, read at each use, and its context-manager helper.

#include <pybind11/pybind11.h>

#include "common/convert.h"
#include "common/names.h"

namespace ondrel::tiled_inference {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.infer.tiled_inference";

// The module's current binding of `name`; rebinding it in the module shows here.
inline py::object global(const char* name) { return module_global(kModuleName, name); }

// `with manager: return body()`.
template <typename Body>
py::object with_context(const py::object& manager, Body&& body) {
  py::object exit = manager.attr("__exit__");
  manager.attr("__enter__")();
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set& e) {
    py::object suppress = exit(e.type(), e.value(), e.trace());
    if (!py_truth(suppress)) throw;
    return py::none();
  }
  exit(py::none(), py::none(), py::none());
  return result;
}

}  // namespace ondrel::tiled_inference
